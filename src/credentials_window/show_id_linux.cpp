#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/text.h"
#include "credentials_window/show_id.h"
#include "service/log_dir.h"

namespace credentials_window {

std::string pipe_path() {
  auto runtime_dir = common::env("XDG_RUNTIME_DIR");
  std::string dir = runtime_dir && !runtime_dir->empty() ? *runtime_dir : "/tmp";
  return fmt::format("{}/VelkarionAIConnect.ShowId-{}", dir, ::getuid());
}

common::Status send_show_id_request() {
  std::string path = pipe_path();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Error(worker_unreachable_error(common::os_error_text(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    ::close(fd);
    return common::Error(worker_unreachable_error(common::os_error_text(ENAMETOOLONG)));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    return common::Error(worker_unreachable_error(common::os_error_text(err)));
  }
  const char request = '1';
  for (;;) {
    ssize_t n = ::send(fd, &request, 1, MSG_NOSIGNAL);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return common::Error(common::os_error_text(err));
  }
  ::close(fd);
  return common::ok();
}

// A console process on Linux has no message-box service of its own; the text goes to the system log,
// where a desktop's notification tooling or a person reading the journal finds it.
void show_message_box(const std::string& text) {
  ::openlog(service::kProductTitle, LOG_PID, LOG_USER);
  ::syslog(LOG_NOTICE, "%s", text.c_str());
  ::closelog();
}

void wait_for_message_boxes() {}

}  // namespace credentials_window
