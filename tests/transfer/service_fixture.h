// The transfer service over a fake channel: every reply is recorded as its text, frames are handed to
// handle_message one at a time as the stack does (each frame's run lasts until the gets it started
// have ended too), and the inbox lies under a temporary HOME.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/process.h"
#include "transfer/fake_channel.h"
#include "transfer/service.h"

namespace transfer_test {

struct FakeTransferChannel : FakeChannelOf<transfer::service::TransferChannel> {
  mutable std::vector<std::string> texts;
  // The channel's bound, so that what waits is counted as on a real channel.
  std::shared_ptr<webrtc::ChannelBound> bound = std::make_shared<webrtc::ChannelBound>();

  common::Status send_text(std::string_view text) const override {
    auto queued = queue_text(text);
    if (queued) texts.emplace_back(text);
    return queued;
  }
  webrtc::HeldBytes hold(std::uint64_t bytes) const override { return webrtc::HeldBytes(bound, bytes); }
  webrtc::DataChannelState ready_state() const override { return state; }
  // Progress is recorded as it is set, in order with the texts.
  mutable std::vector<std::pair<std::string, std::string>> progress;
  common::Status set_progress(const std::string& id, std::string text) const override {
    auto queued = queue_text(text);
    if (queued) {
      texts.push_back(text);
      progress.emplace_back(id, std::move(text));
    }
    return queued;
  }
};

template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return f.get();
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("USERPROFILE");
    state.channel = channel;
  }

  std::filesystem::path inbox() const { return std::filesystem::path(home.path()) / "Downloads" / "Velkarion AI Dunmarle"; }

  void frame(bool is_string, std::string_view bytes) {
    webrtc::DataChannelMessage m{is_string, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
    run(transfer::service::handle_message(state, std::move(m)));
  }
  void text(std::string_view json) { frame(true, json); }
  void chunk(std::string_view bytes) { frame(false, bytes); }
  void put(const std::string& id, const std::string& name, std::uint64_t size) {
    text(R"({"t":"put","id":")" + id + R"(","name":")" + name + R"(","size":)" + std::to_string(size) + "}");
  }

  test_support::TempDir home;
  std::shared_ptr<FakeTransferChannel> channel = std::make_shared<FakeTransferChannel>();
  transfer::service::State state;
};

}  // namespace transfer_test
