#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace test_support {
namespace {

void stop_process(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {  // up to 10 s for a clean exit
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Some other server's lock or socket on `number`.
bool display_taken(int number) {
  const std::string n = std::to_string(number);
  return access(("/tmp/.X" + n + "-lock").c_str(), F_OK) == 0 || access(("/tmp/.X11-unix/X" + n).c_str(), F_OK) == 0;
}

}  // namespace

int unused_display_number() {
  // 59,000 numbers: two servers of a whole run, which starts about a hundred, rarely share one even
  // minutes apart.
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  std::uniform_int_distribution<int> pick(1000, 59999);
  for (;;)
    if (int n = pick(random); !display_taken(n)) return n;
}

std::unique_ptr<Xvfb> Xvfb::start(const std::string& screen, std::string* error, std::chrono::seconds wait) {
  // Another server can take the number between the look and the start: then another one is drawn.
  std::unique_ptr<Xvfb> server;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int number = unused_display_number();
    server = launch(number, screen, error, wait);
    if (server || !display_taken(number)) break;
  }
  return server;
}

std::unique_ptr<Xvfb> Xvfb::start_on(int number, const std::string& screen, std::string* error,
                                     std::chrono::seconds wait) {
  return launch(number, screen, error, wait);
}

std::unique_ptr<Xvfb> Xvfb::launch(int display_number, const std::string& screen, std::string* error,
                                   std::chrono::seconds wait) {
  const std::string requested = ":" + std::to_string(display_number);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // The write end must survive exec for -displayfd.
    const int wfd = dup(fds[1]);
    std::string fd_text = std::to_string(wfd);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    // With a number given, -displayfd still reports it once the server listens. Without auto-repeat
    // (-r): the server would repeat an injected key whose release comes later than its repeat delay
    // (660 ms), which a busy machine can make of any press and release, and the tests count keys.
    std::vector<const char*> argv = {"Xvfb", requested.c_str()};
    for (const char* a :
         {"-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset", "-r"})
      argv.push_back(a);
    argv.push_back(nullptr);
    execvp("Xvfb", const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fds[0], POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) break;
      continue;
    }
    char c;
    const ssize_t n = read(fds[0], &c, 1);
    if (n <= 0) break;
    if (c == '\n') done = true;
    else number += c;
  }
  close(fds[0]);
  if (!done || number.empty()) {
    stop_process(pid);
    *error = "Xvfb did not start on " + requested + " (is Xvfb installed? is that number taken?)";
    return nullptr;
  }
  std::unique_ptr<Xvfb> server(new Xvfb(pid, ":" + number));
  // The number is written once the server listens; one connection proves it.
  while (std::chrono::steady_clock::now() < deadline) {
    if (Display* d = XOpenDisplay(server->display_.c_str())) {
      XCloseDisplay(d);
      return server;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *error = "Xvfb did not accept connections on " + server->display_;
  return nullptr;
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::stop() {
  stop_process(pid_);
  pid_ = -1;
}

ScopedDisplay::ScopedDisplay(const std::string& display) {
  if (const char* d = std::getenv("DISPLAY")) previous_ = d;
  setenv("DISPLAY", display.c_str(), 1);
}

ScopedDisplay::~ScopedDisplay() {
  if (previous_) setenv("DISPLAY", previous_->c_str(), 1);
  else unsetenv("DISPLAY");
}

bool ask_window_to_close(unsigned long window, Display* display) {
  Display* d = display ? display : XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &e);
  XSync(d, False);
  if (!display) XCloseDisplay(d);
  return true;
}

}  // namespace test_support
