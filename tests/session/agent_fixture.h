// The real agent binary and the signaling server of tools/, each a child process of the test.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::ChildProcess;

inline const std::vector<std::string> kLabels{"control", "diagnostics", "transfer", "clipboard", "remediate", "chat"};

bool contains(const std::string& line, const std::string& needle) { return line.find(needle) != std::string::npos; }

std::optional<Json> envelope(const std::string& line) {
  auto j = Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("type")) return std::nullopt;
  return j;
}

struct Server {
  ChildProcess child;
  int port = 0;
  // `extra_args` such as "--test-hooks", after "--port 0".
  explicit Server(const std::vector<std::string>& extra_args = {})
      : child(NODE_EXECUTABLE, with_port(extra_args), {.merge_stderr = true}) {
    auto line = child.wait_line([](const std::string& l) { return l.rfind("listening 127.0.0.1:", 0) == 0; }, 60s);
    if (line) port = std::stoi(line->second.substr(std::string("listening 127.0.0.1:").size()));
  }

 private:
  static std::vector<std::string> with_port(const std::vector<std::string>& extra_args) {
    std::vector<std::string> args{TOOLS_DIR "/signaling-server.mjs", "--port", "0"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return args;
  }
};

struct Agent {
  test_support::TempDir home;
  std::unique_ptr<ChildProcess> child;
  std::string device_id;
  std::string password;

  // The agent logs its own debug lines; VCA_TEST_AGENT_LOG, when set, is the filter instead (say with
  // "gstreamer=debug" and GST_DEBUG, to see what the media stack did in a run that fails).
  static std::string agent_log_filter() {
    const char* chosen = std::getenv("VCA_TEST_AGENT_LOG");
    return chosen && *chosen ? chosen : "velkarion_connect_agent=debug";
  }

  // The binary built with the tests; VCA_TEST_AGENT_BINARY, when set, another one (say an older build,
  // to give its figures beside this one's).
  static std::string agent_binary() {
    const char* chosen = std::getenv("VCA_TEST_AGENT_BINARY");
    return chosen && *chosen ? chosen : VCA_AGENT_BINARY;
  }

  // Without a display the agent's capture thread ends at once and its sessions carry no video.
  // `extra_env` sets (or, with nullopt, removes) further variables of the agent's environment.
  explicit Agent(int port, std::optional<std::string> display = std::nullopt,
                 const std::map<std::string, std::optional<std::string>>& extra_env = {}) {
    test_support::ProcessOptions options{.env = {{"VELKARION_SERVER", "ws://127.0.0.1:" + std::to_string(port) + "/ws"},
                                                 {"HOME", home.path()},
                                                 // The log folder (and the chat window's web view folder in it).
                                                 {"ProgramData", home.path()},
                                                 {"XDG_CONFIG_HOME", std::nullopt},
                                                 {"XDG_DATA_HOME", std::nullopt},
                                                 {"DISPLAY", display},
                                                 {"NO_COLOR", "1"},
                                                 {"VELKARION_LOG", agent_log_filter()}},
                                         .merge_stderr = true};
    for (const auto& [name, value] : extra_env) options.env[name] = value;
    child = std::make_unique<ChildProcess>(agent_binary(), std::vector<std::string>{}, options);
    // A test that gives up on an agent which stopped answering shows where each of its threads stands.
    child->dump_stacks_on_failure();
    auto id = child->wait_line([](const std::string& l) { return contains(l, "Device ID"); }, 60s);
    auto pw = child->wait_line([](const std::string& l) { return contains(l, "Password"); }, 60s);
    if (id) {
      for (char c : id->second)
        if (c >= '0' && c <= '9') device_id += c;
    }
    if (pw) {
      std::smatch m;
      if (std::regex_search(pw->second, m, std::regex("Password\\s+(\\S+)"))) password = m[1];
    }
  }
};

// The agent's log lines that tell how its sessions ended, for a test whose session was gone too early.
inline std::string session_end_lines(const ChildProcess& agent) {
  static const char* const kNeedles[] = {"session ended", "End Session", "media connection", "nothing heard", "webrtcbin failed",
                                         "media state", "signal was refused", "could not start media"};
  std::string out;
  for (const auto& line : agent.lines())
    if (std::any_of(std::begin(kNeedles), std::end(kNeedles), [&](const char* n) { return contains(line, n); }))
      out += line + "\n";
  return out;
}

// The viewer page under drive.mjs --interactive: one command line in, its reply line out.
struct InteractiveViewer {
  std::unique_ptr<ChildProcess> child;
  std::size_t next_line = 0;

  Json command(const Json& cmd, std::chrono::milliseconds timeout = 60s) {
    child->write_line(cmd.dump());
    auto line = child->wait_line([](const std::string& l) { return contains(l, "\"event\":\"reply\""); }, timeout,
                                 next_line);
    if (!line) return Json{{"missing", true}};
    next_line = line->first + 1;
    return Json::parse(line->second);
  }
};

}  // namespace
