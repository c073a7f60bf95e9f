// The show-id pipe for real: the agent's named-pipe listener and serve loop on a runtime thread of the
// test, the "--show-id" client, and the box and window they open, found by class from inside wine.
// The pipe's access control is not exercised: wine stores a pipe's DACL but does not enforce it.
#include "wine/desktop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/wide.h"
#include "credentials_window/credentials_window.h"
#include "credentials_window/pipe_server.h"
#include "credentials_window/show_id.h"
#include "service/log_dir.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using credentials_window::PipeInstance;
using credentials_window::PipeListener;
using credentials_window::ShownCredentials;

const ShownCredentials kOnline{"123 456 789", "k7Pq2xZa", false};

// Under wine on a loaded machine a window's thread can take well over ten seconds to show it; each wait
// has what the group's CTest limit can spare.
constexpr auto kPatience = 90s;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

const std::wstring kBoxClass = L"#32770";
const std::wstring kWindowClass = common::to_wide(credentials_window::kWindowClass);

std::vector<HWND> message_boxes() { return wine_tests::windows_of_class(kBoxClass.c_str()); }
std::vector<HWND> credentials_windows() { return wine_tests::windows_of_class(kWindowClass.c_str()); }

// Whether one of a window's children (a box's message, a window's labels) shows `text`, once its
// thread has made them.
bool shows_text(HWND window, const std::string& text) {
  const std::wstring wide = common::to_wide(text);
  return eventually([&] {
    for (HWND child : wine_tests::child_windows(window))
      if (wine_tests::window_text(child) == wide) return true;
    return false;
  });
}

// Closes every box and credentials window this process shows, and waits until their threads are done.
void close_all() {
  for (HWND box : message_boxes()) PostMessageW(box, WM_COMMAND, IDOK, 0);
  for (HWND window : credentials_windows()) PostMessageW(window, WM_CLOSE, 0, 0);
  credentials_window::wait_for_message_boxes();
  EXPECT_TRUE(eventually([] { return message_boxes().empty() && credentials_windows().empty(); }));
}

// Lets a test act between an instance's creation and the server's wait for its client.
class HookedListener : public PipeListener {
 public:
  HookedListener(std::unique_ptr<PipeListener> real, std::function<void()> after_create)
      : real_(std::move(real)), after_create_(std::move(after_create)) {}
  common::Result<std::unique_ptr<PipeInstance>> create_instance() override {
    auto created = real_->create_instance();
    if (created && after_create_) after_create_();
    return created;
  }

 private:
  std::unique_ptr<PipeListener> real_;
  std::function<void()> after_create_;
};

// The agent's pipe server (its window and box) on a runtime thread of its own.
class Server {
 public:
  explicit Server(std::chrono::milliseconds read_limit = 5s, std::function<void()> after_create = {})
      : work_(asio::make_work_guard(io_)) {
    auto options = credentials_window::agent_pipe_server_options();
    options.read_limit = read_limit;
    std::unique_ptr<PipeListener> listener =
        credentials_window::make_pipe_listener(io_.get_executor(), credentials_window::pipe_path());
    if (after_create) listener = std::make_unique<HookedListener>(std::move(listener), std::move(after_create));
    asio::co_spawn(io_, credentials_window::serve_show_id_requests(shown, std::move(listener), options), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  credentials_window::SharedShownCredentials shown = credentials_window::make_shared_shown_credentials();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A client that opens the pipe as "--show-id" does and then sends nothing.
class SilentClient {
 public:
  SilentClient() {
    const std::wstring path = common::to_wide(credentials_window::pipe_path());
    eventually([&] {
      handle_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
      return handle_ != INVALID_HANDLE_VALUE;
    });
  }
  ~SilentClient() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  SilentClient(const SilentClient&) = delete;
  SilentClient& operator=(const SilentClient&) = delete;
  bool connected() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Whether the server dropped the instance (a read then fails with "pipe broken" or "no data").
  bool dropped_by_server() const {
    char byte = 0;
    DWORD got = 0;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool dropped = false;
    if (!ReadFile(handle_, &byte, 1, nullptr, &ov)) {
      DWORD err = GetLastError();
      if (err == ERROR_IO_PENDING) {
        const auto limit = static_cast<DWORD>(std::chrono::milliseconds(kPatience).count());
        dropped = WaitForSingleObject(ov.hEvent, limit) == WAIT_OBJECT_0 && !GetOverlappedResult(handle_, &ov, &got, FALSE);
      } else {
        dropped = true;
      }
    }
    if (!dropped) CancelIo(handle_);
    CloseHandle(ov.hEvent);
    return dropped;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The request as "--show-id" sends it, once the pipe exists.
common::Status request() {
  common::Status sent = common::make_error("not sent");
  eventually([&] {
    sent = credentials_window::send_show_id_request();
    return static_cast<bool>(sent);
  });
  return sent;
}

std::string text_of(const common::Status& status) { return status ? "success" : status.error().to_string(); }

TEST(ShowIdPipe, BeforeRegistrationABoxSaysSoAfterItTheWindowShowsTheCredentials) {
  Server server;
  ASSERT_TRUE(request()) << "the pipe never answered";
  ASSERT_TRUE(eventually([] { return message_boxes().size() == 1; }))
      << message_boxes().size() << " boxes, " << credentials_windows().size() << " credentials windows";
  HWND box = message_boxes().front();
  EXPECT_EQ(wine_tests::window_text(box), common::to_wide(service::kProductTitle));
  EXPECT_TRUE(shows_text(box, credentials_window::kStillRegisteringText));
  EXPECT_TRUE(credentials_windows().empty());

  *server.shown->lock() = kOnline;
  // Each request once registered opens a window of its own.
  ASSERT_TRUE(request());
  ASSERT_TRUE(eventually([] { return credentials_windows().size() == 1; }));
  HWND window = credentials_windows().front();
  EXPECT_EQ(wine_tests::window_text(window), common::to_wide(credentials_window::window_title()));
  EXPECT_TRUE(shows_text(window, kOnline.device_id));
  EXPECT_TRUE(shows_text(window, kOnline.password));
  ASSERT_TRUE(request());
  EXPECT_TRUE(eventually([] { return credentials_windows().size() == 2; }));
  EXPECT_EQ(message_boxes().size(), 1u) << "no further box once registered";
  close_all();
}

TEST(ShowIdPipe, ASilentClientHoldsTheOnlyInstanceUntilTheReadLimit) {
  Server server(/*read_limit=*/2s);
  *server.shown->lock() = kOnline;
  SilentClient silent;
  ASSERT_TRUE(silent.connected());
  // Meanwhile no other instance exists: the request fails as busy, and shows nothing.
  auto busy = credentials_window::send_show_id_request();
  ASSERT_FALSE(busy);
  EXPECT_NE(text_of(busy).find("could not reach the running " + std::string(service::kProductTitle) + " worker: "),
            std::string::npos)
      << text_of(busy);
  EXPECT_NE(text_of(busy).find("(os error 231)"), std::string::npos) << text_of(busy);
  // Once the limit has passed, the silent client is dropped and the next request is served.
  EXPECT_TRUE(silent.dropped_by_server());
  ASSERT_TRUE(request());
  EXPECT_TRUE(eventually([] { return credentials_windows().size() == 1; }));
  close_all();
}

// A client may connect and write its byte right after an instance exists, before the server waits for
// it: one that still holds its end, and one that has already closed it, as "--show-id" does once it
// wrote (the wait then fails with "no data", yet the byte is there to read).
TEST(ShowIdPipe, AClientThatConnectedBeforeTheWaitCounts) {
  for (const bool closes_at_once : {false, true}) {
    SCOPED_TRACE(closes_at_once ? "the client closed its end" : "the client holds its end");
    std::atomic<bool> sent{false};
    std::atomic<HANDLE> early{INVALID_HANDLE_VALUE};
    Server server(5s, [&] {
      if (sent.exchange(true)) return;
      if (closes_at_once) {
        EXPECT_TRUE(credentials_window::send_show_id_request());
        return;
      }
      const std::wstring path = common::to_wide(credentials_window::pipe_path());
      HANDLE pipe = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
      DWORD written = 0;
      EXPECT_TRUE(WriteFile(pipe, "1", 1, &written, nullptr));
      early = pipe;
    });
    EXPECT_TRUE(eventually([] { return message_boxes().size() == 1; }));
    if (early != INVALID_HANDLE_VALUE) CloseHandle(early);
    close_all();
  }
}

TEST(ShowIdPipe, WithoutAServerTheClientCannotReachTheWorker) {
  auto sent = credentials_window::send_show_id_request();
  ASSERT_FALSE(sent);
  EXPECT_EQ(text_of(sent).find("could not reach the running " + std::string(service::kProductTitle) + " worker: "), 0u)
      << text_of(sent);
  EXPECT_NE(text_of(sent).find("(is the service running and someone signed in?)"), std::string::npos);
  EXPECT_NE(text_of(sent).find("(os error 2)"), std::string::npos) << text_of(sent);
}

}  // namespace
