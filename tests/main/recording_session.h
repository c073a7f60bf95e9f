// A peer session that only records what the core asks of it ("signal <payload>", "close <id>").
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json.h"
#include "main/session_port.h"

namespace test_main {

struct RecordingSession : app::PeerSession {
  // `refusal`, when given and set, is the error every signal is refused with.
  RecordingSession(std::string id, std::vector<std::string>* calls,
                   const std::optional<std::string>* refusal = nullptr)
      : id_(std::move(id)), calls_(calls), refusal_(refusal) {}
  const std::string& session_id() const override { return id_; }
  boost::asio::awaitable<common::Status> apply_signal(const common::json::Json& payload) override {
    calls_->push_back("signal " + payload.dump());
    if (refusal_ && *refusal_) co_return common::Error(**refusal_);
    co_return common::ok();
  }
  boost::asio::awaitable<void> close() override {
    calls_->push_back("close " + id_);
    co_return;
  }
  std::string id_;
  std::vector<std::string>* calls_;
  const std::optional<std::string>* refusal_;
};

}  // namespace test_main
