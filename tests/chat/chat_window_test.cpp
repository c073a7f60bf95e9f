// The chat window's start, loop, bridge and requests over a fake window host; commands run through the
// real Linux runner (sh), links through a recording xdg-open.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/sweeper.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "chat/bridge.h"
#include "chat/chat_window.h"
#include "chat/open_chat_window.h"
#include "chat/requests.h"
#include "common/json.h"
#include "fake_window_host.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace chat {
namespace {

using test_support::eventually;
using Json = common::json::Json;

using test_host::delivered;
using test_host::FakeHost;

std::filesystem::path make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "chatwin-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  test_support::remove_after_test(tmpl);
  return tmpl;
}

// The windows' working files (the web view's folder under the log folder) go to a folder of the test's.
class ProgramDataFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    folder = make_temp_dir();
    ::setenv("ProgramData", folder.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::filesystem::path folder;
};
[[maybe_unused]] ::testing::Environment* const g_program_data = ::testing::AddGlobalTestEnvironment(new ProgramDataFolder);


class TempDir {
 public:
  TempDir() : path(make_temp_dir()) {}
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Answers confirmations from a script (Yes when it runs out), runs commands with the real runner.
class ScriptedPlatform final : public RequestPlatform {
 public:
  explicit ScriptedPlatform(std::filesystem::path logs) : logs_(std::move(logs)) {}
  bool confirm(const std::string& caption, const std::string& text) override {
    std::lock_guard lock(mutex);
    questions.emplace_back(caption, text);
    if (answers.empty()) return true;
    bool a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  common::Result<common::ChildOutput> run_command(const std::string& command) override {
    if (start_error) return common::Error(*start_error);
    return run_system_command(command);
  }
  common::Status launch_url(const std::string& url) override {
    std::lock_guard lock(mutex);
    launched.push_back(url);
    return common::ok();
  }
  std::optional<std::filesystem::path> log_dir() override { return logs_; }
  std::chrono::system_clock::time_point now() override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  }
  size_t question_count() {
    std::lock_guard lock(mutex);
    return questions.size();
  }

  std::mutex mutex;
  std::vector<bool> answers;
  std::vector<std::pair<std::string, std::string>> questions;
  std::vector<std::string> launched;
  std::optional<std::string> start_error;

 private:
  std::optional<std::filesystem::path> logs_;
};

// A window started on its own thread over the fake host, as the session starts it.
struct OpenWindow {
  explicit OpenWindow(std::string name = "Ann", std::shared_ptr<FakeHost> h = std::make_shared<FakeHost>())
      : host(std::move(h)), platform(std::make_shared<ScriptedPlatform>(logs.path)) {
    auto [tx, rx] = common::make_channel<std::string>();
    outgoing = std::move(rx);
    auto body = [host = host, platform = platform](ChatWindowStart start) {
      run_chat_window_over(*host, std::move(start), *platform);
    };
    started = start_chat_window(std::move(name), std::move(tx), [this] { ++end_requests; }, body);
  }
  ~OpenWindow() {
    if (started && host->exit_code < 0) {
      host->close();
      eventually([&] { return host->exit_code >= 0; });
    }
  }
  // Waits until `count` acknowledgements have been delivered.
  bool acks(size_t count) {
    return eventually([&] {
      size_t n = 0;
      for (auto& d : host->deliveries()) n += d["t"] == "command_ack";
      return n >= count;
    });
  }
  std::vector<Json> lines() {
    std::vector<Json> out;
    for (auto& d : host->deliveries())
      if (d["t"] == "sys") out.push_back(d);
    return out;
  }
  std::string log_text() { return read_file(logs.path / "chat_commands.log"); }
  void run(const std::string& command) { host->post(Json{{"type", "run_command"}, {"command", command}}.dump()); }

  TempDir logs;
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<ScriptedPlatform> platform;
  common::Receiver<std::string> outgoing;
  std::atomic<int> end_requests{0};
  common::Result<ChatWindowHandle> started = common::Error("not started");
};

// --- start and loop ---

TEST(ChatWindowStart, GivesAHandleAndShowsTheNameBeforeAnyDelivery) {
  for (std::string name : {"Ann Technician", ""}) {
    SCOPED_TRACE(name);
    OpenWindow w(name);
    ASSERT_TRUE(w.started) << w.started.error().to_string();
    EXPECT_TRUE(w.started->deliver(ChatLine{"first"}));
    ASSERT_TRUE(eventually([&] { return w.host->deliveries().size() == 2; }));
    auto d = w.host->deliveries();
    EXPECT_EQ(d[0], (Json{{"name", name}, {"t", "set_agent_name"}}));
    EXPECT_EQ(d[1]["text"], "first");
    EXPECT_EQ(w.host->attributes.title, "Velkarion AI Dunmarle — Support Chat");
    EXPECT_EQ(w.host->attributes.width, 460);
    EXPECT_EQ(w.host->attributes.height, 560);
    EXPECT_TRUE(w.host->attributes.topmost);
    EXPECT_TRUE(w.host->guarded_at_webview);
    EXPECT_TRUE(guarded_windows().contains(w.host->id));
  }
}

TEST(ChatWindowStart, FailuresCarryTheirTextAndLeaveNothingGuarded) {
  struct Case {
    std::optional<std::string> window_error, webview_error;
    std::string expected;
    int installs, removals;
  };
  for (const auto& c : std::vector<Case>{
           {"no display", std::nullopt, "creating the chat window: no display", 0, 0},
           {std::nullopt, "runtime missing", "creating the chat webview: runtime missing", 1, 1},
       }) {
    auto host = std::make_shared<FakeHost>();
    host->window_error = c.window_error;
    host->webview_error = c.webview_error;
    OpenWindow w("Ann", host);
    ASSERT_FALSE(w.started);
    EXPECT_EQ(w.started.error().to_string(), c.expected);
    EXPECT_EQ(host->guard_installs, c.installs);
    EXPECT_EQ(host->guard_removals, c.removals);
    EXPECT_FALSE(guarded_windows().contains(host->id));
  }
}

TEST(ChatWindowStart, AThreadThatEndsWithoutReplyingIsReported) {
  auto [tx, rx] = common::make_channel<std::string>();
  auto started = start_chat_window("Ann", tx, [] {}, [](ChatWindowStart) {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "chat window thread exited before it finished starting");
}

TEST(ChatWindowLoop, DeliveriesFromSeveralThreadsKeepEachThreadsOrder) {
  OpenWindow w;
  ASSERT_TRUE(w.started);
  constexpr int kPerThread = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) w.started->deliver(ChatLine{std::to_string(t) + ":" + std::to_string(i)});
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(eventually([&] { return w.host->deliveries().size() == 1 + 3 * kPerThread; }));
  std::vector<int> next(3, 0);
  for (auto& d : w.host->deliveries()) {
    if (d["t"] != "chat") continue;
    std::string text = d["text"];
    int t = text[0] - '0';
    EXPECT_EQ(text.substr(2), std::to_string(next[t])) << "thread " << t;
    ++next[t];
  }
}

TEST(ChatWindowLoop, CloseLeavesTheGuardedSetAndExitsWithZero) {
  OpenWindow w;
  ASSERT_TRUE(w.started);
  ASSERT_TRUE(guarded_windows().contains(w.host->id));
  w.host->close();
  ASSERT_TRUE(eventually([&] { return w.host->exit_code == 0; }));
  EXPECT_FALSE(guarded_windows().contains(w.host->id));
  EXPECT_EQ(w.host->guard_removals, 1);
  EXPECT_TRUE(eventually([&] { return !w.started->deliver(ChatLine{"late"}); }));
}

TEST(ChatWindowOpen, NoticesPostedBeforeTheWindowComeFirstThenChatMessages) {
  auto host = std::make_shared<FakeHost>();
  TempDir logs;
  ScriptedPlatform platform(logs.path);
  auto [notices_tx, notices_rx] = common::make_channel<common::WindowLine>();
  for (int i = 1; i <= 6; ++i) notices_tx.send("notice " + std::to_string(i));
  boost::asio::io_context io;
  ChatChannel::MessageHandler handler;
  std::mutex sent_mutex;
  std::vector<std::string> sent;
  ChatChannel channel;
  channel.send = [&](std::string text) -> common::Status {
    std::lock_guard lock(sent_mutex);
    sent.push_back(std::move(text));
    return common::ok();
  };
  channel.set_message_handler = [&handler](ChatChannel::MessageHandler h) { handler = std::move(h); };
  auto body = [host, &platform](ChatWindowStart start) { run_chat_window_over(*host, std::move(start), platform); };
  open_chat_window_over(channel, "Ann", [] {}, std::move(notices_rx), io.get_executor(), body);
  ASSERT_TRUE(handler);
  host->post(R"({"type":"send","text":"  typed  "})");
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run_for(std::chrono::seconds(20)); });
  ASSERT_TRUE(eventually([&] { return host->deliveries().size() == 7; }));
  std::string text = "hello";
  boost::asio::co_spawn(io, handler(true, std::vector<std::uint8_t>(text.begin(), text.end())), boost::asio::detached);
  ASSERT_TRUE(eventually([&] { return host->deliveries().size() == 8; }));
  auto d = host->deliveries();
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(d[i], (Json{{"kind", "computer"}, {"t", "sys"}, {"text", "notice " + std::to_string(i)}}));
  EXPECT_EQ(d[7], (Json{{"t", "chat"}, {"text", "hello"}}));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(sent_mutex);
    return !sent.empty();
  }));
  // The io runs until both tasks have ended: the sender of the outgoing queue goes with the window's
  // thread once it has closed, and the notices end with their sender.
  host->close();
  notices_tx = {};
  work.reset();
  runner.join();
  EXPECT_TRUE(io.stopped()) << "a chat task was still waiting when the io gave up";
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "typed");
}

// --- bridge ---

void run_to_end(boost::asio::awaitable<void> op) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(op), boost::asio::detached);
  io.run();
}

TEST(ChatBridge, IncomingMessagesTable) {
  std::string accented;
  for (int i = 0; i < 2500; ++i) accented += "é";
  std::string emoji;
  for (int i = 0; i < 2001; ++i) emoji += "😀";
  struct Case {
    std::string name;
    bool is_text;
    std::string payload;
    std::optional<std::string> shown;  // nothing: no delivery
    std::string log;                   // the one log message expected, or empty for none
  };
  std::vector<Case> cases = {
      {"long ascii", true, std::string(2500, 'a'), std::string(2000, 'a'), "chat message received"},
      {"multi-byte", true, accented, accented.substr(0, 4000), "chat message received"},
      {"emoji", true, emoji, emoji.substr(0, 8000), "chat message received"},
      {"blank", true, " \n\t \u3000\n", std::nullopt, ""},
      {"trailing line break", true, "  hi\n", "  hi\n", "chat message received"},
      {"binary", false, "hi", std::nullopt, "chat channel received a binary frame; ignoring"},
      {"invalid utf-8", true, "a\xff", std::nullopt, "chat message was not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture logs;
    auto events = std::make_shared<WindowEvents>();
    run_to_end(on_chat_message(ChatWindowHandle(events), c.is_text,
                               std::vector<std::uint8_t>(c.payload.begin(), c.payload.end())));
    auto e = events->try_pop();
    if (c.shown) {
      ASSERT_TRUE(e);
      EXPECT_EQ(std::get<ChatLine>(std::get<WatchedDelivery>(*e).message).text, *c.shown);
    } else {
      EXPECT_FALSE(e);
    }
    auto logged = logs.events();
    if (c.log.empty()) {
      EXPECT_TRUE(logged.empty());
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].message, c.log);
      if (c.shown) EXPECT_EQ(logged[0].field("chars"), std::to_string(char_count(*c.shown)));
    }
  }
}

// A line counts against its channel's bound until the page has run it, not merely until the window
// handed it on; a window that goes first lets it go too.
TEST(ChatBridge, ALineStaysCountedUntilThePageRanIt) {
  for (bool page_runs_it : {true, false}) {
    SCOPED_TRACE(page_runs_it ? "the page runs it" : "the window goes first");
    auto bound = std::make_shared<webrtc::ChannelBound>();
    auto events = std::make_shared<WindowEvents>();
    const std::string text = "hello";
    const std::uint64_t cost = webrtc::held_cost(text.size());
    run_to_end(on_chat_message(ChatWindowHandle(events), true, std::vector<std::uint8_t>(text.begin(), text.end()),
                               webrtc::HeldBytes(bound, cost)));
    auto e = events->try_pop();
    ASSERT_TRUE(e);
    EXPECT_EQ(bound->held(), cost);
    if (page_runs_it) {
      FakeHost host;
      host.scripts_run_later = true;
      EXPECT_FALSE(handle_window_event(std::move(*e), host, host.id, nullptr));
      e.reset();
      ASSERT_EQ(host.scripts().size(), 1u);
      EXPECT_EQ(delivered(host.scripts()[0]).value()["text"], text);
      EXPECT_EQ(bound->held(), cost);
      ASSERT_EQ(host.waiting_runs.size(), 1u);
      host.waiting_runs[0]();
    } else {
      e.reset();
    }
    EXPECT_EQ(bound->held(), 0u);
  }
}

// A notice that a viewer's request caused (a proposed repair) counts against the chat channel's
// bound until the page has run it, as the viewer's own lines do; past the bound it is not shown.
TEST(ChatBridge, ANoticeStaysCountedUntilThePageRanIt) {
  const std::string text = "Support proposed a fix: Flush DNS";
  const std::uint64_t cost = webrtc::held_cost(text.size());
  for (bool bound_met : {false, true}) {
    SCOPED_TRACE(bound_met ? "the bound was met" : "room in the bound");
    auto bound = std::make_shared<webrtc::ChannelBound>(bound_met ? cost - 1 : webrtc::kMaxHeldBytes);
    auto events = std::make_shared<WindowEvents>();
    auto [tx, rx] = common::make_channel<common::WindowLine>();
    bool shown = false;
    tx.send(common::WindowLine(text, [&shown] { shown = true; }));
    tx = {};
    run_to_end(forward_chat_notices(std::move(rx), ChatWindowHandle(events),
                                    [bound](std::uint64_t bytes) { return webrtc::HeldBytes(bound, bytes); }));
    auto e = events->try_pop();
    if (bound_met) {
      EXPECT_FALSE(e);
      EXPECT_TRUE(bound->overrun());
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(bound->held(), cost);
    FakeHost host;
    host.scripts_run_later = true;
    EXPECT_FALSE(handle_window_event(std::move(*e), host, host.id, nullptr));
    e.reset();
    EXPECT_EQ(bound->held(), cost);
    ASSERT_EQ(host.waiting_runs.size(), 1u);
    host.waiting_runs[0]();
    EXPECT_EQ(bound->held(), 0u);
    EXPECT_TRUE(shown);
  }
}

TEST(ChatBridge, AFailedSendIsWarnedAndTheNextStillGoes) {
  test_support::LogCapture logs;
  auto [tx, rx] = common::make_channel<std::string>();
  tx.send("one");
  tx.send("two");
  tx = {};
  std::vector<std::string> sent;
  int calls = 0;
  session::SendText send = [&](std::string text) -> common::Status {
    if (calls++ == 0) return common::Error("the channel is closed");
    sent.push_back(std::move(text));
    return common::ok();
  };
  run_to_end(send_chat_messages(std::move(rx), send));
  EXPECT_EQ(sent, std::vector<std::string>{"two"});
  auto warned = logs.with_message("failed to send a chat message");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("err"), "the channel is closed");
}

// --- requests ---

TEST(ChatRequests, CommandOutcomesTable) {
  std::string accented;
  for (int i = 0; i < 900; ++i) accented += "é";
  std::string accented_800;
  for (int i = 0; i < 800; ++i) accented_800 += "é";
  struct Case {
    std::string name;
    std::string command;
    bool answer;
    std::optional<std::string> start_error;
    std::string line;
    std::string detail;
    bool ack;
  };
  std::vector<Case> cases = {
      {"refused", "echo hi", false, std::nullopt, "Refused at this machine: echo hi",
       "refused by the person at this machine", false},
      {"exit 1", "echo nope; exit 1", true, std::nullopt, "Failed: echo nope; exit 1\nnope", "nope", true},
      {"900 characters", "printf '" + accented + "'", true, std::nullopt,
       "Ran: printf '" + accented + "'\n" + accented_800 + "… (truncated)", accented_800 + "… (truncated)", true},
      {"stderr only", "echo '  oops  ' >&2", true, std::nullopt, "Ran: echo '  oops  ' >&2\noops", "oops", true},
      {"no output", "true", true, std::nullopt, "Ran: true\n", "", true},
      {"both streams", "echo out; echo err >&2", true, std::nullopt, "Ran: echo out; echo err >&2\nout\n\nerr",
       "out\n\nerr", true},
      {"start failure", "anything", true, "No such file or directory", "Failed: anything\ncould not start: No such file or directory",
       "could not start: No such file or directory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenWindow w;
    ASSERT_TRUE(w.started);
    w.platform->answers = {c.answer};
    w.platform->start_error = c.start_error;
    w.run(c.command);
    ASSERT_TRUE(w.acks(1));
    auto d = w.host->deliveries();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[1], (Json{{"kind", "computer"}, {"t", "sys"}, {"text", c.line}}));
    EXPECT_EQ(d[2], (Json{{"allowed", c.ack}, {"t", "command_ack"}}));
    auto entry = Json::parse(w.log_text());
    EXPECT_EQ(entry, (Json{{"allowed", c.ack}, {"command", c.command}, {"detail", c.detail}, {"time", "unix:1700000000"}}));
    ASSERT_EQ(w.platform->questions.size(), 1u);
    EXPECT_EQ(w.platform->questions[0].first, "Velkarion AI Dunmarle — Run Command?");
    EXPECT_EQ(w.platform->questions[0].second, "The support agent wants to run this on your computer:\n\n    " + c.command +
                                                   "\n\nOnly allow this if you trust what it does. Allow?");
    EXPECT_EQ(w.outgoing.try_receive(), std::nullopt) << "nothing of a command reaches the technician";
  }
}

TEST(ChatRequests, QuotesBackslashesDollarsAndLineBreaksReachShUnchanged) {
  OpenWindow w;
  ASSERT_TRUE(w.started);
  std::string text = "say \"hi\" 'there' \\ $HOME `x` & ;";
  std::string command = "cat <<'END'\n" + text + "\nEND";
  w.run(command);
  w.run("echo second");
  ASSERT_TRUE(w.acks(2));
  auto lines = w.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["text"], "Ran: " + command + "\n" + text);
  std::string log = w.log_text();
  // Two lines, each ending in one line feed, keys in byte order, escaped as JSON escapes them.
  EXPECT_EQ(log,
            R"({"allowed":true,"command":"cat <<'END'\nsay \"hi\" 'there' \\ $HOME `x` & ;\nEND","detail":"say \"hi\" 'there' \\ $HOME `x` & ;","time":"unix:1700000000"})"
            "\n"
            R"({"allowed":true,"command":"echo second","detail":"second","time":"unix:1700000000"})"
            "\n");
}

TEST(ChatRequests, ALongCommandLetsDeliveriesAndSendsThroughWhileTheNextWaits) {
  OpenWindow w;
  ASSERT_TRUE(w.started);
  TempDir flag_dir;
  auto flag = flag_dir.path / "go";
  w.run("while [ ! -e '" + flag.string() + "' ]; do sleep 0.02; done; echo first");
  ASSERT_TRUE(eventually([&] { return w.platform->question_count() == 1; }));
  w.run("echo second");
  w.started->deliver(ChatLine{"while running"});
  w.host->post(R"({"type":"send","text":"typed meanwhile"})");
  w.host->post(R"({"type":"end_session"})");
  ASSERT_TRUE(eventually([&] {
    for (auto& d : w.host->deliveries())
      if (d["t"] == "chat" && d["text"] == "while running") return true;
    return false;
  }));
  auto typed = w.outgoing.receive_for(std::chrono::seconds(20));
  EXPECT_EQ(typed, "typed meanwhile");
  EXPECT_TRUE(eventually([&] { return w.end_requests == 1; }));
  EXPECT_EQ(w.platform->question_count(), 1u) << "the second command's dialog waits for the first";
  std::ofstream(flag).put('x');
  ASSERT_TRUE(w.acks(2));
  auto lines = w.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["text"].get<std::string>().substr(lines[0]["text"].get<std::string>().size() - 6), "\nfirst");
  EXPECT_EQ(lines[1]["text"], "Ran: echo second\nsecond");
  EXPECT_EQ(w.platform->question_count(), 2u);
}

TEST(ChatRequests, SendTrimsDropsBlanksAndEndSessionAsksTheCore) {
  test_support::LogCapture logs;
  OpenWindow w;
  ASSERT_TRUE(w.started);
  w.host->post(R"({"type":"send","text":" \n "})");
  w.host->post(R"({"type":"send","text":"\t hello there \n"})");
  w.host->post(R"({"type":"end_session"})");
  EXPECT_EQ(w.outgoing.receive_for(std::chrono::seconds(20)), "hello there");
  ASSERT_TRUE(eventually([&] { return w.end_requests == 1; }));
  EXPECT_EQ(w.outgoing.try_receive(), std::nullopt);
  EXPECT_EQ(logs.with_message("chat window: End Session confirmed by the person at this machine").size(), 1u);
  // With the queue's receiver gone the text is dropped without a word.
  w.outgoing = {};
  w.host->post(R"({"type":"send","text":"lost"})");
  w.host->post(R"({"type":"open_url","url":"https://example.com/"})");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(w.platform->mutex);
    return w.platform->launched.size() == 1;
  }));
  EXPECT_TRUE(logs.with_message("failed to send a chat message").empty());
}

TEST(ChatRequests, TheRunnerKeepsTheFirstMebibyteOfEachStreamOfAFloodingCommand) {
  auto ran = run_system_command("head -c 20971520 /dev/zero | tr '\\0' a; head -c 20971520 /dev/zero | tr '\\0' b >&2");
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_EQ(ran->exit_code, 0);
  EXPECT_EQ(ran->out, std::string(kKeptCommandOutput, 'a'));
  EXPECT_EQ(ran->err, std::string(kKeptCommandOutput, 'b'));
}

TEST(ChatRequests, TheCommandHasNoStandardInput) {
  auto ran = run_system_command("cat; echo done");
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->out, "done\n");
}

TEST(CommandLog, TimesBeforeNineteenSeventyReadAsZero) {
  CommandLogEntry e{false, "c", "d", std::chrono::system_clock::time_point(std::chrono::seconds(-5))};
  EXPECT_EQ(command_log_line(e), R"({"allowed":false,"command":"c","detail":"d","time":"unix:0"})"
                                 "\n");
}

TEST(CmdCommandLine, TheCommandIsPassedExactlyAsConfirmed) {
  struct Case {
    std::string command;
    std::wstring line;
  };
  for (const auto& c : std::vector<Case>{
           {R"(echo "a b")", LR"("C:\Windows\system32\cmd.exe" /S /C "echo "a b"")"},
           {R"(dir "C:\Program Files\" /b)", LR"("C:\Windows\system32\cmd.exe" /S /C "dir "C:\Program Files\" /b")"},
           {"echo a & echo b", LR"("C:\Windows\system32\cmd.exe" /S /C "echo a & echo b")"},
       }) {
    EXPECT_EQ(cmd_command_line(L"C:\\Windows\\system32", c.command), c.line) << c.command;
  }
}

// --- links ---

class RecordingXdgOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    auto script = bin.path / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\0' \"$#\" \"$@\" >> '" << (bin.path / "calls").string()
                          << "'\n[ \"$1\" != 'https://fail.example/' ]\n";
    ::chmod(script.c_str(), 0755);
    old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.path.string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }
  std::string calls() { return read_file(bin.path / "calls"); }

  TempDir bin;
  std::string old_path;
};

TEST_F(RecordingXdgOpen, WebAddressesArriveAsOneUnchangedArgument) {
  test_support::LogCapture logs;
  std::string tricky = "http://example.com/a;b$(touch x)'q\"`touch y`";
  std::string first = std::string("1\0", 2) + tricky + std::string("\0", 1);
  std::string expected = first + std::string("1\0", 2) + "HTTPS://Example.COM/Path?q=1" + std::string("\0", 1);
  // Each hand-over is a process of its own, not waited for: the second starts once the first has
  // recorded, or the two could append in either order.
  open_url(tricky);
  ASSERT_TRUE(eventually([&] { return calls().size() >= first.size(); }));
  open_url("HTTPS://Example.COM/Path?q=1");
  ASSERT_TRUE(eventually([&] { return calls().size() >= expected.size(); }));
  EXPECT_EQ(calls(), expected);
  EXPECT_FALSE(std::filesystem::exists("x"));
  EXPECT_FALSE(std::filesystem::exists(bin.path / "x"));
  EXPECT_FALSE(std::filesystem::exists("y"));
  EXPECT_TRUE(logs.with_message("could not open the URL").empty());
}

TEST_F(RecordingXdgOpen, OtherAddressesAreRefusedAndAFailedHandOverIsWarned) {
  test_support::LogCapture logs;
  for (std::string url : {"/etc/passwd", "file:///etc/passwd", "javascript:alert(1)", "myapp://open", "http:/x", ""}) {
    open_url(url);
  }
  auto refused = logs.with_message("could not open the URL");
  ASSERT_EQ(refused.size(), 6u);
  EXPECT_EQ(refused[1].field("url"), "file:///etc/passwd");
  EXPECT_EQ(refused[1].field("err"), "only absolute http and https addresses are opened");
  open_url("https://fail.example/");
  ASSERT_TRUE(eventually([&] { return logs.with_message("could not open the URL").size() == 7; }));
  EXPECT_EQ(logs.with_message("could not open the URL")[6].field("url"), "https://fail.example/");
  EXPECT_EQ(calls(), std::string("1\0https://fail.example/\0", 24));
}

}  // namespace
}  // namespace chat
