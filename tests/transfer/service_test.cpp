// Frames of the transfer channel other than the inbox's: get, list and unreadable frames.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "transfer/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace transfer_test;
using Json = nlohmann::json;

class GetAndList : public ServiceFixture {
 protected:
  fs::path dir = fs::path(home.path()) / "files";
  void SetUp() override {
    ServiceFixture::SetUp();
    fs::create_directories(dir);
  }
  std::string write(const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  }
  void get(const std::string& id, const std::string& path) {
    text(Json{{"t", "get"}, {"id", id}, {"path", path}}.dump());
  }
  Json list(const std::string& path) {
    channel->texts.clear();
    text(Json{{"t", "list"}, {"id", "l"}, {"path", path}}.dump());
    EXPECT_EQ(channel->texts.size(), 1u);
    return channel->texts.empty() ? Json() : Json::parse(channel->texts[0]);
  }
  std::vector<std::string> names(const Json& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing["entries"]) out.push_back(e["name"]);
    return out;
  }
};

TEST_F(GetAndList, GetSendsTheFileInFramesBetweenSendingAndSent) {
  test_support::LogCapture logs;
  std::string content(16'385, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::string path = write("data.bin", content);
  get("g", path);
  EXPECT_EQ(channel->order, (std::vector<std::string>{R"(T{"t":"sending","id":"g","name":"data.bin","size":16385})",
                                                      "B16384", "B1", R"(T{"t":"sent","id":"g"})"}));
  std::string joined;
  for (const auto& f : channel->frames) joined.append(f.begin(), f.end());
  EXPECT_EQ(joined, content);
  auto sent = logs.with_message("file sent to the viewer");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].field("bytes"), "16385");
  EXPECT_EQ(sent[0].field("path"), path);
}

TEST_F(GetAndList, AListBehindAGetIsAnsweredAfterSent) {
  // The queue stays full for a few rounds: the get waits, and the list handed over after it waits too.
  write("a.bin", std::string(40'000, 'a'));
  channel->buffered = 200'000;
  channel->on_wait = [&](std::size_t n) {
    if (n == 3) channel->buffered = 0;
  };
  auto both = [](transfer::service::State s, std::string path) -> boost::asio::awaitable<void> {
    webrtc::DataChannelMessage g{true, {}};
    std::string get = Json{{"t", "get"}, {"id", "g"}, {"path", path}}.dump();
    g.data.assign(get.begin(), get.end());
    co_await transfer::service::handle_message(s, std::move(g));
    webrtc::DataChannelMessage l{true, {}};
    std::string list = Json{{"t", "list"}, {"id", "l"}, {"path", fs::path(path).parent_path().string()}}.dump();
    l.data.assign(list.begin(), list.end());
    co_await transfer::service::handle_message(s, std::move(l));
  };
  run(both(state, (dir / "a.bin").string()));
  ASSERT_EQ(channel->order.size(), 6u);
  EXPECT_EQ(channel->order[3], "B7232");
  EXPECT_EQ(channel->order[4], R"(T{"t":"sent","id":"g"})");
  EXPECT_EQ(channel->order[5].substr(0, 20), R"(T{"t":"listing","id")");
  EXPECT_EQ(channel->waits.size(), 3u);
}

TEST_F(GetAndList, GetFailuresAreReportedAndLogged) {
  test_support::LogCapture logs;
  write("empty.bin", "");
  std::string big = (dir / "big.bin").string();
  ASSERT_EQ(::truncate(write("big.bin", "").c_str(), 2'147'483'649), 0);
  struct Case {
    std::string path;
    std::string reason;
  };
  for (const Case& c : {Case{dir.string(), "that path is a directory"}, Case{(dir / "empty.bin").string(), "the file is empty"},
                        Case{big, "the file is larger than the 2 GB limit"},
                        Case{(dir / "missing").string(), "No such file or directory"}}) {
    channel->texts.clear();
    get("g", c.path);
    EXPECT_EQ(channel->texts, std::vector<std::string>{R"({"t":"err","id":"g","reason":")" + c.reason + R"("})"});
  }
  EXPECT_EQ(logs.with_message("transfer failed").size(), 4u);
  EXPECT_TRUE(channel->frames.empty());
}

TEST_F(GetAndList, GetThatLosesTheChannelEndsWithoutAReply) {
  test_support::LogCapture logs;
  std::string big = write("limit.bin", "");
  ASSERT_EQ(::truncate(big.c_str(), 2'147'483'648), 0);
  // The queue never drains: the first frame fills it past the limit, and the channel closes while the
  // second waits.
  channel->buffered = 131'072;
  channel->grow = true;
  channel->on_wait = [&](std::size_t) { channel->state = webrtc::DataChannelState::Closed; };
  get("g", big);
  EXPECT_EQ(channel->texts, std::vector<std::string>{R"({"t":"sending","id":"g","name":"limit.bin","size":2147483648})"});
  EXPECT_EQ(channel->frames.size(), 1u);
  auto ended = logs.with_message("transfer channel closed while sending");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].field("id"), "g");

  // A refused frame is the other ending, also without a reply.
  channel->texts.clear();
  channel->state = webrtc::DataChannelState::Open;
  channel->buffered = 0;
  channel->refuse = true;
  get("h", big);
  EXPECT_EQ(channel->texts.size(), 1u);
  EXPECT_EQ(logs.with_message("transfer channel closed mid-send").size(), 1u);
  EXPECT_TRUE(logs.with_message("transfer failed").empty());
}

TEST_F(GetAndList, ListPutsFoldersFirstThenUnicodeLowerCase) {
  fs::path d = dir / "sorted";
  fs::create_directories(d / "zeta");
  std::ofstream(d / "b.txt") << "bb";
  std::ofstream(d / "A.txt") << "a";
  Json listing = list(d.string());
  EXPECT_EQ(listing.dump(), Json::parse(R"({"t":"listing","id":"l","path":")" + d.string() +
                                        R"(","entries":[{"name":"zeta","is_dir":true,"size":0},)"
                                        R"({"name":"A.txt","is_dir":false,"size":1},)"
                                        R"({"name":"b.txt","is_dir":false,"size":2}]})")
                                .dump());

  // Full mappings: İ lowers to i + U+0307, so "İz" sorts after "i̇a"; a simple or ASCII lower case
  // would put it first. Non-ASCII sorts after ASCII as UTF-8 bytes.
  fs::path u = dir / "unicode";
  fs::create_directories(u);
  for (const char* n : {"\xC4\xB0z", "i\xCC\x87" "a", "\xC3\x89" "cole", "f"}) std::ofstream(u / n);
  EXPECT_EQ(names(list(u.string())),
            (std::vector<std::string>{"f", "i\xCC\x87" "a", "\xC4\xB0z", "\xC3\x89" "cole"}));
}

TEST_F(GetAndList, ListNeverFollowsLinksAndReplacesBadBytes) {
  fs::path d = dir / "links";
  fs::create_directories(d / "real");
  fs::create_directory_symlink(d / "real", d / "link");
  std::ofstream(d / "bad\xFFname");
  Json listing = list(d.string());
  ASSERT_EQ(listing["entries"].size(), 3u);
  EXPECT_EQ(listing["entries"][0]["name"], "real");
  EXPECT_EQ(listing["entries"][0]["is_dir"], true);
  EXPECT_EQ(listing["entries"][1]["name"], "bad\xEF\xBF\xBDname");
  EXPECT_EQ(listing["entries"][2]["name"], "link");
  EXPECT_EQ(listing["entries"][2]["is_dir"], false);
}

TEST_F(GetAndList, ListFailuresAnswerWithoutALogLine) {
  test_support::LogCapture logs("velkarion_connect_agent::transfer=warn");
  Json missing = list((dir / "missing").string());
  EXPECT_EQ(missing, Json::parse(R"({"t":"err","id":"l","reason":"No such file or directory"})"));

  // A listing too long for one message is refused in words, with the entry count.
  fs::path many = dir / "many";
  fs::create_directories(many);
  for (int i = 0; i < 3'000; ++i) std::ofstream(many / (std::string(40, 'n') + std::to_string(i)));
  EXPECT_EQ(list(many.string()),
            Json::parse(R"j({"t":"err","id":"l","reason":"the folder has too many entries to list (3000)"})j"));
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(GetAndList, PathsHoldingNulAreRefused) {
  test_support::LogCapture logs;
  std::string secret = write("secret.txt", "secret");
  const std::string kRefused = R"({"t":"err","id":"g","reason":"the path contains a character that is not allowed"})";
  get("g", secret + std::string("\0.png", 5));
  EXPECT_EQ(channel->texts, std::vector<std::string>{kRefused});
  EXPECT_TRUE(channel->frames.empty());
  EXPECT_EQ(logs.with_message("transfer failed").size(), 1u);
  Json listing = list(dir.string() + std::string("\0", 1));
  EXPECT_EQ(listing, Json::parse(R"({"t":"err","id":"l","reason":"the path contains a character that is not allowed"})"));
}

// Reads the real entries of a folder in name order, failing with an I/O error once `fail_after` were read.
transfer::service::NextEntry entries_of(const fs::path& folder, std::vector<std::string> names,
                                        std::optional<std::size_t> fail_after) {
  auto at = std::make_shared<std::size_t>(0);
  return [=]() -> common::Result<std::optional<fs::directory_entry>> {
    if (fail_after && *at == *fail_after) return common::Error(std::make_error_code(std::errc::io_error).message());
    if (*at == names.size()) return std::optional<fs::directory_entry>();
    return std::optional<fs::directory_entry>(fs::directory_entry(folder / names[(*at)++]));
  };
}

TEST_F(GetAndList, ListingReadOnlyInPartIsAnError) {
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) write(n, "x");
  auto reply = [&](const transfer::service::NextEntry& next) {
    return Json::parse(transfer::service::list_entries("l", dir.string(), next).serialize());
  };
  EXPECT_EQ(reply(entries_of(dir, {"a.txt", "b.txt", "c.txt"}, 2)),
            Json::parse(R"({"t":"err","id":"l","reason":"reading the folder failed: Input/output error"})"));
  // An entry gone before it could be examined is only skipped.
  EXPECT_EQ(names(reply(entries_of(dir, {"a.txt", "vanished.txt", "c.txt"}, std::nullopt))),
            (std::vector<std::string>{"a.txt", "c.txt"}));
}

TEST_F(GetAndList, UnreadableTextFramesAreDroppedUnanswered) {
  test_support::LogCapture logs;
  text("\xFF\xFE");
  EXPECT_TRUE(logs.with_message("ignoring an unrecognised transfer message").empty());
  text(R"({"t":"shout"})");
  EXPECT_EQ(logs.with_message("ignoring an unrecognised transfer message").size(), 1u);
  EXPECT_TRUE(channel->texts.empty());
}

}  // namespace
