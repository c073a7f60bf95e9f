#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/process.h"

using test_support::run_process;

namespace {
const std::string kAgent = VCA_AGENT_BINARY;
}

TEST(Binary, ServiceFromAShellIsRefusedWithStatusOne) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--service"},
                                        std::vector<std::string>{"--devices", "--service"}}) {
    test_support::TempDir dir;
    auto r = run_process(kAgent, args, {.env = {{"ProgramData", dir.path()}, {"INVOCATION_ID", std::nullopt}}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("Error: starting the service dispatcher; --service is only for the SCM to invoke\n", 0), 0u)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(Binary, ShowIdWithNoWorkerPrintsNothingAndSucceeds) {
  test_support::TempDir dir;
  auto r = run_process(kAgent, {"--show-id"}, {.env = {{"XDG_RUNTIME_DIR", dir.path()}, {"DISPLAY", std::nullopt}}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Binary, ShowIdWritesTheRequestByteToTheWorker) {
  test_support::TempDir dir;
  std::string path = dir.path() + "/VelkarionAIConnect.ShowId-" + std::to_string(getuid());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  std::string received;
  std::thread server([&] {
    int c = accept(fd, nullptr, nullptr);
    char buf[8];
    ssize_t n;
    while ((n = read(c, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
    close(c);
  });
  auto r = run_process(kAgent, {"--show-id"}, {.env = {{"XDG_RUNTIME_DIR", dir.path()}, {"DISPLAY", std::nullopt}}});
  server.join();
  close(fd);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(received, "1");
}
