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
  std::string answer_sdp;  // the viewer's answer, as sent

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

  // Asks for a session, answers the offer and relays the agent's candidates from then on.
  bool connect(const std::string& device_id, const std::string& password) {
    socket.write_line(
        Json{{"type", "connect"}, {"data", {{"device_id", device_id}, {"password", password}, {"viewer_name", "Tess"}}}}
            .dump());
    auto accepted = socket.wait_line([](const std::string& l) { return contains(l, "\"accepted\""); }, 60s);
    if (!accepted) return false;
    auto offer = socket.wait_line(
        [](const std::string& l) {
          auto e = envelope(l);
          return e && (*e)["type"] == "signal" && (*e)["data"]["payload"].contains("description");
        },
        60s);
    if (!offer) return false;
    auto description = (*envelope(offer->second))["data"]["payload"]["description"];
    if (description["type"] != "offer") return false;
    std::string answer = viewer->answer(description["sdp"].get<std::string>());
    if (answer.empty()) return false;
    answer_sdp = answer;
    send_answer();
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
  void send_answer() {
    socket.write_line(Json{{"type", "signal"},
                           {"data", {{"payload", {{"description", {{"sdp", answer_sdp}, {"type", "answer"}}}}}}}}
                          .dump());
  }

  void leave() { socket.write_line(R"({"type":"leave","data":{}})"); }
};

}  // namespace
