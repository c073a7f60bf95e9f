#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"
#include "unattended/console.h"

namespace unattended::console {
namespace {

common::Error os_error(int code) { return common::Error(common::os_error_text(code)); }

// The controlling terminal with echo off for as long as this lives.
class HiddenTerminal {
 public:
  ~HiddenTerminal() {
    if (restore_) ::tcsetattr(fd_, TCSANOW, &saved_);
    if (fd_ >= 0) ::close(fd_);
  }

  common::Status open() {
    fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return os_error(errno);
    if (::tcgetattr(fd_, &saved_) != 0) return os_error(errno);
    termios hidden = saved_;
    // ECHONL still shows the line break, so the next prompt starts on a fresh line.
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ECHONL;
    // TCSANOW, not TCSAFLUSH: what was typed ahead is kept.
    if (::tcsetattr(fd_, TCSANOW, &hidden) != 0) return os_error(errno);
    restore_ = true;
    return common::ok();
  }

  common::Status write_all(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
    return common::ok();
  }

  common::Status read_line(std::string& line) {
    while (true) {
      char c;
      ssize_t n = ::read(fd_, &c, 1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      if (n == 0) return common::Error("the input ended before the line was complete");
      if (c == '\n') return common::ok();
      line += c;
    }
  }

 private:
  int fd_ = -1;
  termios saved_{};
  bool restore_ = false;
};

}  // namespace

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

common::Result<std::string> read_hidden_line(std::string_view prompt) {
  HiddenTerminal tty;
  // Echo goes off before the prompt shows, so nothing typed after the prompt is ever displayed.
  if (auto opened = tty.open(); !opened) return std::move(opened).error();
  if (auto shown = tty.write_all(prompt); !shown) return std::move(shown).error();
  std::string line;
  if (auto read = tty.read_line(line); !read) {
    wipe(line);
    return std::move(read).error();
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();  // CR LF is one line break
  return line;
}

void wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

}  // namespace unattended::console
