/*
 * Checks how a technician's request to turn unattended access on or off is carried out, answered
 * and logged, with a fake credentials file and a fake channel in place of the real ones. `seams()`
 * ties the fixture's members to the code under test, and `run()` drives one request to its end. A
 * test sets those members first, runs, then compares the answer, the stored hash, the number of
 * saves and the hashing calls. The last test goes in through the control channel's message handler
 * instead, and looks for the password in log lines and answers.
 */
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "common/runtime.h"
#include "session/control_channel.h"
#include "session/unattended_change.h"
#include "session_fakes.h"

namespace {

using namespace session;
using session_test::FakeChannel;
using session_test::lines_with;
namespace asio = boost::asio;

// 17 characters long, which the fake hash shows as its ending "hash17".
constexpr const char* kPassword = "Tr0ub4dor&3-horse";

// The credentials file as the fake store keeps it.
struct FakeFile {
  // False stands for a machine without a credentials record: `change_hash` then returns nullopt
  // and neither changes nor saves.
  bool registered = true;
  std::string device_id = "123456789";
  std::optional<std::string> hash;
  bool fail_save = false;
  // Counts attempts, so a save that fails is included.
  int saves = 0;
};

class Unattended : public testing::Test {
 protected:
  // The lambdas hold `this` and read the members when called, so a hook may change the file or end
  // the session in the middle of a request. The seams must not outlive the fixture.
  UnattendedSeams seams() {
    UnattendedSeams s;
    s.registered = [this] { return file_->registered; };
    // Reads, changes and saves in one step, as the held copy does under its lock.
    s.change_hash = [this](const std::function<void(std::optional<std::string>&)>& change)
        -> std::optional<common::Status> {
      if (!file_->registered) return std::nullopt;
      // `change` works on a copy, and the file takes it over only after the save has succeeded.
      // With "$argon2id$old" stored and `fail_save` set, `saves` goes to 1 and the old hash stays.
      std::optional<std::string> hash = file_->hash;
      change(hash);
      ++file_->saves;
      if (file_->fail_save)
        return common::make_error("Permission denied (os error 5)").context("writing credentials.json.tmp");
      file_->hash = std::move(hash);
      return common::ok();
    };
    s.hash_password = [this](const std::string& pw) -> common::Result<std::string> {
      // Recorded before anything can fail, so refused, failing and throwing calls count as hashing
      // too. The hook comes next, so it also runs ahead of all three.
      hash_threads_.push_back(std::this_thread::get_id());
      if (while_hashing_) while_hashing_();
      if (throw_in_hash_) throw std::runtime_error("worker thread panicked");
      if (pw.size() < 8) return common::make_error("the password must be at least 8 characters");
      if (pw == "fail-hash-please")
        return common::make_error("output too short").context("hashing the password failed");
      // The password's length at the end tells the tests which password was hashed without putting
      // the password itself into the result.
      return "$argon2id$v=19$m=19456,t=2,p=1$salt$hash" + std::to_string(pw.size());
    };
    s.send_control = channel_.sender();
    s.session_ended = [this] { return session_ended_.load(); };
    return s;
  }

  // Runs one request on a fresh runtime (its blocking pool does the hashing).
  UnattendedResult run(std::optional<std::string> password) {
    common::Runtime runtime(1, 1);
    return runtime.block_on(change_unattended_access(seams(), std::move(password)));
  }

  // Never cleared between runs, so counts of log lines cover the whole test, not just the latest
  // row.
  test_support::LogCapture log_;
  std::shared_ptr<FakeFile> file_ = std::make_shared<FakeFile>();
  FakeChannel channel_;
  std::vector<std::thread::id> hash_threads_;
  bool throw_in_hash_ = false;
  std::function<void()> while_hashing_;
  // Atomic because the `while_hashing_` hook sets it on the hashing thread while the request may
  // read it on another.
  std::atomic<bool> session_ended_{false};
};

TEST_F(Unattended, Outcomes) {
  struct Row {
    const char* name;
    bool registered;
    std::optional<std::string> stored;
    std::optional<std::string> password;
    bool fail_save;
    std::string answer;
    std::optional<std::string> stored_after;
    // "already off" still expects 1: the change and the save are one step, so the file is written
    // even when the hash was empty before. Rows that stop ahead of that step expect 0.
    int saves;
  };
  const std::string on = "$argon2id$v=19$m=19456,t=2,p=1$salt$hash17";
  const Row rows[] = {
      {"unregistered, on", false, std::nullopt, kPassword, false,
       R"({"message":"this machine has not registered yet","ok":false,"t":"ua_result"})", std::nullopt, 0},
      {"unregistered, off", false, std::nullopt, std::nullopt, false,
       R"({"message":"this machine has not registered yet","ok":false,"t":"ua_result"})", std::nullopt, 0},
      {"already off", true, std::nullopt, std::nullopt, false,
       R"({"message":"Unattended access was already off.","ok":true,"t":"ua_result"})", std::nullopt, 1},
      {"off", true, "$argon2id$old", std::nullopt, false,
       R"({"message":"Unattended access is now off.","ok":true,"t":"ua_result"})", std::nullopt, 1},
      {"on", true, std::nullopt, kPassword, false,
       R"({"message":"Unattended access is now on with the new password.","ok":true,"t":"ua_result"})", on, 1},
      {"on replaces", true, "$argon2id$old", kPassword, false,
       R"({"message":"Unattended access is now on with the new password.","ok":true,"t":"ua_result"})", on, 1},
      {"refused rule", true, "$argon2id$old", "short", false,
       R"({"message":"the password must be at least 8 characters","ok":false,"t":"ua_result"})", "$argon2id$old",
       0},
      {"hash failure, outermost text", true, std::nullopt, "fail-hash-please", false,
       R"({"message":"hashing the password failed","ok":false,"t":"ua_result"})", std::nullopt, 0},
      {"save failure, on", true, "$argon2id$old", kPassword, true,
       R"({"message":"could not save: writing credentials.json.tmp","ok":false,"t":"ua_result"})",
       "$argon2id$old", 1},
      {"save failure, off", true, "$argon2id$old", std::nullopt, true,
       R"({"message":"could not save: writing credentials.json.tmp","ok":false,"t":"ua_result"})",
       "$argon2id$old", 1},
  };
  for (const auto& row : rows) {
    // Filled by position, so the order of FakeFile's fields matters here. The last 0 restarts the
    // save count for the row.
    SCOPED_TRACE(row.name);
    *file_ = FakeFile{row.registered, "123456789", row.stored, row.fail_save, 0};
    channel_.sent.clear();
    hash_threads_.clear();
    auto result = run(row.password);
    ASSERT_EQ(channel_.sent, std::vector<std::string>{row.answer});
    EXPECT_EQ(encode_unattended_result(result), row.answer);
    EXPECT_EQ(file_->hash, row.stored_after);
    EXPECT_EQ(file_->saves, row.saves);
    EXPECT_EQ(file_->device_id, "123456789");
    // One hashing call when a registered machine gets a password, even one that is then refused,
    // such as "short". An unregistered machine is turned away before the slow hash, and turning
    // off needs none.
    EXPECT_EQ(hash_threads_.size(), row.registered && row.password ? 1u : 0u);
    for (auto id : hash_threads_) EXPECT_NE(id, std::this_thread::get_id());  // the blocking pool hashed
  }
  // Each of the ten rows logs one line, the failed ones included.
  EXPECT_EQ(lines_with(log_, " INFO velkarion_connect_agent::session: technician changed unattended access ok=")
                .size(),
            std::size(rows));
  EXPECT_TRUE(lines_with(log_, kPassword).empty());
}

TEST_F(Unattended, TurningOnTwiceKeepsTheSecondHash) {
  run(std::string(kPassword));
  run(std::string("another-long-password"));
  // 21 is the length of "another-long-password"; the first run's hash would end in 17.
  EXPECT_EQ(file_->hash, "$argon2id$v=19$m=19456,t=2,p=1$salt$hash21");
}

// The record is read after the slow hash: a rejection meanwhile (the file is gone) saves nothing.
TEST_F(Unattended, ARejectionDuringTheHashSavesNothing) {
  file_->hash = "$argon2id$old";
  // The hook runs after the request has passed its first look at `registered`, so only the second
  // look, inside `change_hash`, can notice the change.
  while_hashing_ = [this] { file_->registered = false; };
  auto result = run(std::string(kPassword));
  EXPECT_EQ(result, (UnattendedResult{false, "this machine has not registered yet"}));
  EXPECT_EQ(file_->saves, 0);
  EXPECT_EQ(channel_.sent,
            std::vector<std::string>{R"({"message":"this machine has not registered yet","ok":false,"t":"ua_result"})"});
}

// A request of a session that has ended changes nothing: one not started hashes nothing, and one whose
// hash was under way when its session ended is neither saved nor answered.
TEST_F(Unattended, NothingChangesAfterTheSessionEnded) {
  struct Row {
    const char* name;
    std::optional<std::string> password;
    bool ended_before;
    size_t hashes;
  };
  const Row rows[] = {
      {"off, ended before", std::nullopt, true, 0},
      {"on, ended before", std::string(kPassword), true, 0},
      {"on, ended while hashing", std::string(kPassword), false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    file_ = std::make_shared<FakeFile>();
    file_->hash = "$argon2id$old";
    channel_.sent.clear();
    hash_threads_.clear();
    session_ended_ = row.ended_before;
    // Set for each row but run only by a hash, so it matters just for the last row.
    // `session_ended_` is set anew above, or that row would start with the session already ended.
    while_hashing_ = [this] { session_ended_ = true; };
    auto result = run(row.password);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(hash_threads_.size(), row.hashes);
    EXPECT_EQ(file_->saves, 0);
    EXPECT_EQ(file_->hash, "$argon2id$old");
    // Other failures are answered; here the result says not ok and the technician is sent nothing.
    EXPECT_TRUE(channel_.sent.empty());
  }
  EXPECT_TRUE(lines_with(log_, "technician changed unattended access").empty());
}

TEST_F(Unattended, AJobThatDoesNotFinishIsAnInternalError) {
  file_->hash = "$argon2id$old";
  throw_in_hash_ = true;
  auto result = run(std::string(kPassword));
  // The exception from the worker ends up in the result, with its what() text behind "internal
  // error: ", rather than escaping from `run()`.
  EXPECT_EQ(result, (UnattendedResult{false, "internal error: worker thread panicked"}));
  EXPECT_EQ(file_->saves, 0);
  EXPECT_EQ(file_->hash, "$argon2id$old");
}

TEST_F(Unattended, AnUnsendableAnswerIsSilent) {
  channel_.fail = true;
  auto result = run(std::nullopt);
  // The result tells whether the change was made, not whether the answer could be delivered.
  EXPECT_TRUE(result.ok);
  EXPECT_TRUE(lines_with(log_, " WARN").empty());
  EXPECT_TRUE(lines_with(log_, "ERROR").empty());
}

TEST(HashPasswordBlocking, PassesThePasswordAndTheResult) {
  std::string seen;
  auto hash = [&](const std::string& pw) -> common::Result<std::string> {
    seen = pw;
    return std::string("phc");
  };
  auto r = hash_password_blocking(hash, "long-enough-pw");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "phc");
  EXPECT_EQ(seen, "long-enough-pw");
}

// Through the control channel with every log target at TRACE: no line may carry the password, whether
// the message decodes or not.
TEST_F(Unattended, NoPasswordInAnyLogLine) {
  file_->hash = "$argon2id$old";
  const std::string pw = kPassword;
  // Besides the plain request: text after the JSON, a message cut short, wrong types for "enable"
  // and "password", a repeated "t", "t" in last place, and an "off" that carries a password all
  // the same.
  const std::string messages[] = {
      R"({"t":"ua","enable":true,"password":")" + pw + R"("})",
      R"({"t":"ua","enable":true,"password":")" + pw + R"("})" + " trailing",
      R"({"t":"ua","enable":true,"password":")" + pw,
      R"({"t":"ua","enable":"yes","password":")" + pw + R"("})",
      R"({"t":"ua","enable":true,"password":[")" + pw + R"("]})",
      R"({"t":"ua","t":"m","enable":true,"password":")" + pw + R"("})",
      R"({"t":"m","t":"ua","enable":true,"password":")" + pw + R"("})",
      R"({"enable":true,"password":")" + pw + R"(","t":"ua"})",
      R"({"t":"ua","enable":false,"password":")" + pw + R"("})",
  };
  common::Runtime runtime(1, 1);
  auto [tx, rx] = make_capture_commands();
  ControlContext context;
  context.injector = std::make_shared<InjectorSlot>();
  context.commands = tx;
  context.capture_region = [] { return std::optional<capture::CaptureRegion>(); };
  context.manual_quality = std::make_shared<ManualQuality>();
  std::vector<std::optional<std::string>> queued;
  // Only collects the requests; the changes run below, after the last message has been handled.
  context.queue_unattended = [&queued](std::optional<std::string> password, std::size_t) {
    queued.push_back(std::move(password));
  };
  // The lambda is a temporary and its coroutine reaches the captures through it, so block_on has
  // to finish within this same expression. Keeping the awaitable to run later would leave it with
  // a destroyed closure.
  runtime.block_on([&]() -> asio::awaitable<int> {
    for (const auto& m : messages) co_await handle_control_message(context, m);
    auto change = unattended_changer(seams());
    for (auto& password : queued) co_await change(std::move(password));
    co_return 0;
  }());
  EXPECT_EQ(channel_.sent.size(), 3u);  // the two decodable "on" and the "off"
  // Without this an empty log would pass the loop below without checking a line.
  EXPECT_FALSE(log_.lines().empty());
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find(pw), std::string::npos) << line;
  for (const auto& sent : channel_.sent) EXPECT_EQ(sent.find(pw), std::string::npos) << sent;
}

}  // namespace
