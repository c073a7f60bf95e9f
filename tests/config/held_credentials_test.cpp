#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/held_credentials.h"
#include "config/test_support.h"

namespace {

using config::Credentials;
using config::HeldCredentials;
using test_support::TempDir;

// Records of one size whatever the round: only the content tells them apart.
Credentials record(char who, int round) {
  Credentials c;
  c.device_id = std::string(1, who) + std::to_string(100000 + round);
  c.device_secret = "secret-" + std::to_string(900000 - round);
  c.unattended_hash = "$argon2id$v=19$m=19456,t=2,p=1$" + std::string(1, who) + std::to_string(100000 + round);
  return c;
}

class Held : public testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = std::filesystem::path(dir.path()) / "credentials.json";
};

// "--set-password" in another process saving right after the agent's own save: the time tick is
// coarser than the two saves and the sizes match, so only the file's identity shows the change.
TEST_F(Held, ASaveByAnotherRightAfterItsOwnIsSeenEveryTime) {
  HeldCredentials held(path);
  constexpr int kRounds = 300;
  int missed = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(held.save(record('a', round)));
    ASSERT_TRUE(config::save_credentials(record('b', round), path));
    if (held.current() != record('b', round)) ++missed;
  }
  EXPECT_EQ(missed, 0) << "of " << kRounds;
}

TEST_F(Held, FollowsTheFileThroughRemovalAndReappearance) {
  ASSERT_TRUE(config::save_credentials(record('a', 1), path));
  HeldCredentials held(path);
  EXPECT_EQ(held.current(), record('a', 1));
  std::filesystem::remove(path);
  EXPECT_EQ(held.current(), std::nullopt);
  ASSERT_TRUE(config::save_credentials(record('b', 1), path));
  EXPECT_EQ(held.current(), record('b', 1));
  held.forget();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(held.current(), std::nullopt);
}

TEST_F(Held, UpdateChangesTheRecordInForceAndNothingWithoutOne) {
  HeldCredentials held(path);
  int calls = 0;
  EXPECT_EQ(held.update([&](Credentials&) { ++calls; }), std::nullopt);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing to change, nothing written";

  // Another process's save is what the change starts from, not the copy taken earlier.
  ASSERT_TRUE(held.save(record('a', 1)));
  ASSERT_TRUE(config::save_credentials(record('b', 1), path));
  auto saved = held.update([](Credentials& c) { c.unattended_hash.reset(); });
  ASSERT_TRUE(saved && *saved);
  Credentials expected = record('b', 1);
  expected.unattended_hash.reset();
  EXPECT_EQ(config::load_credentials(path), expected);
  EXPECT_EQ(held.current(), expected);
}

TEST_F(Held, AFailedUpdateKeepsTheCopy) {
  ASSERT_TRUE(config::save_credentials(record('a', 1), path));
  HeldCredentials held(path);
  auto saved = held.update([](Credentials& c) { c.device_secret = "bad\xff"; });
  ASSERT_TRUE(saved);
  ASSERT_FALSE(*saved);
  EXPECT_EQ(saved->error().message(), "encoding credentials");
  EXPECT_EQ(held.current(), record('a', 1));
}

// A registration saved while a change is under way waits for it, and is not overwritten by it.
TEST_F(Held, ASaveDuringAnUpdateComesAfterIt) {
  ASSERT_TRUE(config::save_credentials(record('a', 1), path));
  HeldCredentials held(path);
  std::atomic<bool> registered{false};
  std::thread registration;
  auto saved = held.update([&](Credentials& c) {
    registration = std::thread([&] {
      EXPECT_TRUE(held.save(record('r', 2)));
      registered = true;
    });
    // Long enough for an unguarded save to land inside the change.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(registered) << "the save did not wait for the change";
    c.unattended_hash = "$argon2id$changed";
  });
  registration.join();
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(config::load_credentials(path), record('r', 2));
  EXPECT_EQ(held.current(), record('r', 2));
}

}  // namespace
