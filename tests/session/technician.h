// A technician for the session tests: the signaling server's viewer protocol through
// tools/viewer-client.mjs, media and data channels through a webrtcbin viewer in this process.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "webrtc/gst_viewer.h"

namespace {

// How long the server's answers and the agent's offer may take: a session start on a loaded machine
// takes many times what it takes on a quiet one, and a working agent answers long before this.
constexpr auto kAnswerPatience = 180s;

// One technician: the server's viewer protocol through tools/viewer-client.mjs, media through a
// webrtcbin in this process.
struct Technician {
  ChildProcess socket;
  std::unique_ptr<test_support::GstViewer> viewer;
  std::thread relay;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<Json> agent_candidates;
  std::vector<Json> descriptions;
  // Known once connect() was accepted / answered.
  std::string session_id;
  std::string answer_sdp;

  explicit Technician(int port)
      : socket(NODE_EXECUTABLE, {TOOLS_DIR "/viewer-client.mjs", "--port", std::to_string(port), "--pipe"},
               {.merge_stderr = true}) {
    viewer = std::make_unique<test_support::GstViewer>([this](unsigned mline, std::string candidate) {
      Json payload = {{"candidate",
                       {{"candidate", candidate}, {"sdpMLineIndex", mline}, {"sdpMid", nullptr},
                        {"usernameFragment", nullptr}}}};
      socket.write_line(Json{{"type", "signal"}, {"data", {{"payload", payload}}}}.dump());
    });
  }

  ~Technician() {
    stop = true;
    if (relay.joinable()) relay.join();
    socket.stop();
    viewer.reset();
  }

  // Asks for a session, answers the offer and relays the agent's candidates from then on. A non-null
  // `answer_payload` goes to the agent in place of the viewer's own answer (a viewer that misbehaves).
  bool connect(const std::string& device_id, const std::string& password, const Json& answer_payload = nullptr) {
    ask(device_id, password);
    auto accepted = socket.wait_line([](const std::string& l) { return contains(l, "\"accepted\""); }, kAnswerPatience);
    if (!accepted) return false;
    return take_offer(accepted->second, answer_payload);
  }

  // The same, asking again while the agent refuses with `retry_reason` (a lock-out still running),
  // until it accepts or `limit` has passed.
  bool connect_when_let_in(const std::string& device_id, const std::string& password, const std::string& retry_reason,
                           std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    size_t from = socket.lines().size();
    while (std::chrono::steady_clock::now() < give_up) {
      ask(device_id, password);
      auto answer = socket.wait_line(
          [](const std::string& l) { return contains(l, "\"accepted\"") || contains(l, "\"rejected\""); }, kAnswerPatience, from);
      if (!answer) return false;
      from = answer->first + 1;
      if (contains(answer->second, "\"accepted\"")) return take_offer(answer->second, nullptr);
      if (!contains(answer->second, retry_reason)) return false;
      std::this_thread::sleep_for(200ms);  // polling interval while the lock-out runs
    }
    return false;
  }

  void ask(const std::string& device_id, const std::string& password) {
    socket.write_line(
        Json{{"type", "connect"}, {"data", {{"device_id", device_id}, {"password", password}, {"viewer_name", "Tess"}}}}
            .dump());
  }

  bool take_offer(const std::string& accepted_line, const Json& answer_payload) {
    if (auto e = envelope(accepted_line); e && (*e)["data"]["session_id"].is_string())
      session_id = (*e)["data"]["session_id"].get<std::string>();
    auto offer = socket.wait_line(
        [](const std::string& l) {
          auto e = envelope(l);
          return e && (*e)["type"] == "signal" && (*e)["data"]["payload"].contains("description");
        },
        kAnswerPatience);
    if (!offer) return false;
    auto description = (*envelope(offer->second))["data"]["payload"]["description"];
    if (description["type"] != "offer") return false;
    std::string answer = viewer->answer(description["sdp"].get<std::string>());
    if (answer.empty()) return false;
    answer_sdp = answer;
    Json payload = answer_payload.is_null() ? Json{{"description", {{"sdp", answer}, {"type", "answer"}}}} : answer_payload;
    send_signal(payload);
    relay = std::thread([this] {
      size_t next = 0;
      while (!stop) {
        auto line = socket.wait_line([](const std::string& l) { return contains(l, "\"signal\""); }, 1s, next);
        if (!line) continue;
        next = line->first + 1;
        auto e = envelope(line->second);
        if (!e) continue;
        const Json& payload = (*e)["data"]["payload"];
        std::lock_guard lock(mutex);
        if (payload.contains("description")) {
          descriptions.push_back(payload);
        } else if (payload.contains("candidate")) {
          agent_candidates.push_back(payload["candidate"]);
          viewer->add_candidate(0, payload["candidate"]["candidate"].get<std::string>());
        }
      }
    });
    return true;
  }

  // The viewer's answer (again, once connected: a second answer is one the agent cannot apply).
  void send_answer() { send_signal(Json{{"description", {{"sdp", answer_sdp}, {"type", "answer"}}}}); }

  void leave() { socket.write_line(R"({"type":"leave","data":{}})"); }

  void send_signal(const Json& payload) {
    socket.write_line(Json{{"type", "signal"}, {"data", {{"payload", payload}}}}.dump());
  }

  // One frame to the agent exactly as `text` stands (the server needs --test-hooks).
  void to_device(const std::string& device_id, const std::string& text) {
    socket.write_line(Json{{"type", "to_device"}, {"data", {{"device_id", device_id}, {"text", text}}}}.dump());
  }
};

}  // namespace
