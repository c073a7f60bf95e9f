// Linux ends of the page requests: commands through sh, addresses through xdg-open.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "chat/requests.h"
#include "common/os_error.h"

extern char** environ;

namespace chat {

common::Result<common::ChildOutput> run_system_command(const std::string& command) {
  common::ChildRequest request;
  request.program = "/bin/sh";
  request.args = {"-c", command};
  request.input = common::ChildInput::Empty;
  request.keep_bytes = kKeptCommandOutput;
  auto ran = common::run_child(request, std::nullopt, common::AtLimit::LeaveRunning);
  if (!ran) return std::move(ran).error();
  return std::move(**ran);
}

common::Status launch_url_with_system(const std::string& url) {
  // The address is the only argument; no shell. Its output goes nowhere: the browser it starts may
  // keep any stream it inherits open for as long as it runs.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string program = "xdg-open";
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int failed = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return common::Error(common::os_error_text(failed)).context("starting xdg-open");
  // Not waited for; reaped when it ends, and a failure is reported then.
  std::thread([pid, url] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      warn_could_not_open_url(url, common::Error("xdg-open exited with status " + std::to_string(code)));
    }
  }).detach();
  return common::ok();
}

}  // namespace chat
