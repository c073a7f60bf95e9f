// Frames of the transfer channel other than the inbox's: get, list and unreadable frames.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "transfer/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace transfer_test;
using Json = nlohmann::json;

// Hands get, list and unreadable frames to the transfer service and checks what the fake channel
// recorded. A test writes its files under a folder inside the temporary HOME, sends a request,
// then compares the text replies, the binary frames and the order in which both were queued. Where
// frames must overlap, a viewer coroutine hands them over itself, keeps the first get at its first
// frame through keep_frames, and clears that flag at the end so that the run can finish. The list
// helper clears the recorded texts first, while get leaves them to add up.
class GetAndList : public ServiceFixture {
 protected:
  // The base class is built before this member, so home already has its path here.
  fs::path dir = fs::path(home.path()) / "files";
  void SetUp() override {
    ServiceFixture::SetUp();
    fs::create_directories(dir);
  }
  std::string write(const std::string& name, const std::string& content) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  }
  void get(const std::string& id, const std::string& path) {
    text(Json{{"t", "get"}, {"id", id}, {"path", path}}.dump());
  }
  Json list(const std::string& path) {
    channel->texts.clear();
    text(Json{{"t", "list"}, {"id", "l"}, {"path", path}}.dump());
    // A failed check does not stop the helper, so the next line still guards against an empty list
    // and returns a null value then.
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
  // One byte more than a full frame of 16,384, so the file must go as two frames, B16384 and B1.
  std::string content(16'385, '\0');
  // Multiples of 7 run through all 256 byte values before they repeat, so NUL and bytes above 127
  // are in the content and a transfer that treated it as text would show.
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

// What the pump does: hands one frame over and waits until it was handled.
boost::asio::awaitable<void> hand_over(transfer::service::State s, std::string json) {
  // An awaitable does not start until it is awaited or spawned, so the state and the text are
  // taken by value and live in the coroutine for as long as it runs.
  webrtc::DataChannelMessage m{true, std::vector<std::uint8_t>(json.begin(), json.end())};
  co_await transfer::service::handle_message(std::move(s), std::move(m));
}
boost::asio::awaitable<void> hand_over_chunk(transfer::service::State s, std::string bytes) {
  webrtc::DataChannelMessage m{false, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  co_await transfer::service::handle_message(std::move(s), std::move(m));
}

// Lets the other tasks run until `frames` frames were queued.
boost::asio::awaitable<void> until_frames(std::shared_ptr<FakeTransferChannel> ch, std::size_t frames) {
  // Each post puts this coroutine behind the work already queued on the io_context, which gives
  // the get its turn. The wait has no other end than the count, so a get that will queue that many
  // frames must have been started before.
  while (ch->frames.size() < frames)
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

std::string get_json(const std::string& id, const std::string& path) {
  return Json{{"t", "get"}, {"id", id}, {"path", path}}.dump();
}

TEST_F(GetAndList, AListDuringAGetIsAnsweredBehindTheFrameInFlight) {
  // 49,162 bytes make three full frames and one of 10. With sending, listing and sent that gives
  // the seven records checked below.
  std::string path = write("a.bin", std::string(3 * 16'384 + 10, 'a'));
  channel->keep_frames = true;
  // The lambda captures nothing and takes what it needs as parameters, because a coroutine copies
  // its parameters into its own frame but reads captures from the lambda object.
  auto viewer = [](transfer::service::State s, std::shared_ptr<FakeTransferChannel> ch, std::string get,
                   std::string list) -> boost::asio::awaitable<void> {
    co_await hand_over(s, get);
    co_await until_frames(ch, 1);
    // This returns once the list was handled, so its answer is queued while the get is still held
    // at its first frame.
    co_await hand_over(s, list);
    ch->keep_frames = false;
  };
  run(viewer(state, channel, get_json("g", path), Json{{"t", "list"}, {"id", "l"}, {"path", dir.string()}}.dump()));
  ASSERT_EQ(channel->order.size(), 7u);
  EXPECT_EQ(channel->order[1], "B16384");
  // The first 20 characters reach up to the id key. The rest of the listing depends on the
  // temporary path and is not compared.
  EXPECT_EQ(channel->order[2].substr(0, 20), R"(T{"t":"listing","id")");
  EXPECT_EQ(channel->order[3], "B16384");
  EXPECT_EQ(channel->order[5], "B10");
  EXPECT_EQ(channel->order[6], R"(T{"t":"sent","id":"g"})");
}

TEST_F(GetAndList, ASecondGetWaitsItsTurnCountedAgainstTheBoundWithoutHoldingUpWhatFollows) {
  // 40,000 bytes need three frames, so the first get is still under way after its first one.
  // Different letters show in the joined frames which file a byte came from.
  const std::string a(40'000, 'a'), b(20'000, 'b');
  std::string path_a = write("a.bin", a), path_b = write("b.bin", b);
  // The ids h and i have the same length and the path is the same, so both waiting gets cost the
  // same. Two of them come to one byte more than the bound set below.
  const std::uint64_t one_get = webrtc::held_cost(get_json("h", path_b).size());
  // Room for one get waiting its turn, not for two.
  channel->bound = std::make_shared<webrtc::ChannelBound>(2 * one_get - 1);
  channel->keep_frames = true;
  struct Seen {
    std::uint64_t held_while_waiting = 0;
    std::vector<std::string> before_release;
  };
  // Shared with the coroutine, which fills it while the run lasts; the test reads it afterwards.
  auto seen = std::make_shared<Seen>();
  auto viewer = [](transfer::service::State s, std::shared_ptr<FakeTransferChannel> ch, std::shared_ptr<Seen> seen,
                   std::string get_a, std::string get_b, std::string get_c) -> boost::asio::awaitable<void> {
    co_await hand_over(s, get_a);
    co_await until_frames(ch, 1);  // the first get has its first frame in the queue
    co_await hand_over(s, get_b);
    // Read before the third get is handed over, so it counts the second get alone. The first is no
    // longer waiting and adds nothing.
    seen->held_while_waiting = ch->bound->held();
    co_await hand_over(s, get_c);  // past the bound: dropped, and the channel's session ends
    co_await hand_over(s, R"({"t":"put","id":"p","name":"up.bin","size":3})");
    co_await hand_over_chunk(s, "xyz");
    co_await hand_over(s, R"({"t":"done","id":"p"})");
    // Copied before the release, because the gets add their later replies to the same list.
    seen->before_release = ch->texts;
    ch->keep_frames = false;
  };
  run(viewer(state, channel, seen, get_json("g", path_a), get_json("h", path_b), get_json("i", path_b)));

  // The put was answered while the first get still had its first frame in the queue.
  auto kinds_of = [](const std::vector<std::string>& texts) {
    std::vector<std::string> kinds;
    for (const auto& t : texts) {
      Json j = Json::parse(t);
      // Progress texts are left out, so the comparison does not depend on how many a transfer
      // sends.
      if (j["t"] != "progress") kinds.push_back(j["t"].get<std::string>() + " " + j["id"].get<std::string>());
    }
    return kinds;
  };
  EXPECT_EQ(kinds_of(seen->before_release), (std::vector<std::string>{"sending g", "ready p", "saved p"}));
  EXPECT_EQ(read_file(inbox() / "up.bin"), "xyz");
  EXPECT_EQ(seen->held_while_waiting, one_get);
  EXPECT_TRUE(channel->bound->overrun());

  // Then the two gets, one after the other, and nothing of the one that did not fit.
  EXPECT_EQ(kinds_of(channel->texts),
            (std::vector<std::string>{"sending g", "ready p", "saved p", "sent g", "sending h", "sent h"}));
  std::string joined;
  for (const auto& f : channel->frames) joined.append(f.begin(), f.end());
  // Equal only if all 40,000 bytes of the first file come before the 20,000 of the second, with no
  // frame of one between those of the other.
  EXPECT_EQ(joined, a + b);
  // The waiting get has given back what it held once its turn came.
  EXPECT_EQ(channel->bound->held(), 0u);
}

TEST_F(GetAndList, GetsStillWaitingWhenTheChannelClosesAreDropped) {
  std::string path = write("a.bin", std::string(40'000, 'a'));
  channel->keep_frames = true;
  auto viewer = [](transfer::service::State s, std::shared_ptr<FakeTransferChannel> ch,
                   std::string path) -> boost::asio::awaitable<void> {
    co_await hand_over(s, get_json("g", path));
    co_await until_frames(ch, 1);
    co_await hand_over(s, get_json("h", path));
    co_await hand_over(s, get_json("i", path));
    // The close, as the channel's close handler sees it.
    ch->state = webrtc::DataChannelState::Closed;
    // The copies of the state reach one queue through this pointer, so dropping here removes h and
    // i, which wait behind g. It must come before the release below, or g could end and let h
    // start.
    s.gets->drop_waiting();
    // The first get now goes on into a closed channel: it ends after one frame of the three it
    // needs, without a sent or an err.
    ch->keep_frames = false;
  };
  run(viewer(state, channel, path));
  EXPECT_EQ(channel->texts, std::vector<std::string>{R"({"t":"sending","id":"g","name":"a.bin","size":40000})"});
  EXPECT_EQ(channel->frames.size(), 1u);
  // Dropped gets must give back their held bytes too, though they never ran.
  EXPECT_EQ(channel->bound->held(), 0u);
}

TEST_F(GetAndList, GetFailuresAreReportedAndLogged) {
  test_support::LogCapture logs;
  write("empty.bin", "");
  std::string big = (dir / "big.bin").string();
  // One byte above 2^31, the largest size accepted. Truncating extends the file without writing
  // its content, and write has to create it first because truncate needs an existing file.
  ASSERT_EQ(::truncate(write("big.bin", "").c_str(), 2'147'483'649), 0);
  struct Case {
    std::string path;
    std::string reason;
  };
  for (const Case& c : {Case{dir.string(), "that path is a directory"}, Case{(dir / "empty.bin").string(), "the file is empty"},
                        Case{big, "the file is larger than the 2 GB limit"},
                        Case{(dir / "missing").string(), "No such file or directory"}}) {
    // Cleared so that each case sees its own reply alone. That the err is the only text also shows
    // that the failure is found before a sending goes out.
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
  // Exactly 2^31 bytes, which is still within the limit, so the get starts and announces this
  // size.
  ASSERT_EQ(::truncate(big.c_str(), 2'147'483'648), 0);
  // The channel closes once the first frame went: the second is refused, and nothing more is sent.
  channel->on_frame = [&](std::size_t before) {
    if (before == 1) channel->state = webrtc::DataChannelState::Closed;
  };
  get("g", big);
  EXPECT_EQ(channel->texts, std::vector<std::string>{R"({"t":"sending","id":"g","name":"limit.bin","size":2147483648})"});
  EXPECT_EQ(channel->frames.size(), 1u);
  auto ended = logs.with_message("transfer channel closed mid-send");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].field("id"), "g");
  // Losing the channel has a log line of its own and is not counted as a failed transfer.
  EXPECT_TRUE(logs.with_message("transfer failed").empty());
}

// A reply the channel cannot carry is answered with "err" in its place, and a WARN names the channel
// and the size; an id too long to come back at all leaves the error without one.
TEST_F(GetAndList, RepliesTooLargeForOneMessageAreAnsweredWithAnError) {
  const std::string name(100, 'n');
  const std::string file = write(name, "12345");
  struct Case {
    const char* what;
    std::string id;
    std::string path;
    std::string reply;  // the reply that does not fit
    std::string answered_id;
  };
  // With this id the sending reply takes 65,592 bytes and does not fit, while the err that
  // replaces it takes 65,526 with the id and does.
  const std::string long_id(65'450, 'i');
  // With 50 characters more, even the err for the missing file takes 65,556 bytes and is too
  // large, so the answer comes back with an empty id.
  const std::string longer_id(65'500, 'i');
  const Case cases[] = {
      {"a sending that echoes a long id", long_id, file,
       Json{{"t", "sending"}, {"id", long_id}, {"name", name}, {"size", 5}}.dump(), long_id},
      {"an err whose id alone fills a message", longer_id, (dir / "missing").string(),
       Json{{"t", "err"}, {"id", longer_id}, {"reason", "No such file or directory"}}.dump(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::LogCapture logs;
    channel->texts.clear();
    channel->frames.clear();
    get(c.id, c.path);
    ASSERT_EQ(channel->texts.size(), 1u);
    // Only the length of the expected reply is used. The service may write its keys in another
    // order, which does not change the size.
    const std::string reason = "the answer is too large to send (" + std::to_string(c.reply.size()) + " bytes)";
    EXPECT_EQ(Json::parse(channel->texts[0]), (Json{{"t", "err"}, {"id", c.answered_id}, {"reason", reason}}));
    EXPECT_TRUE(channel->frames.empty());
    auto warned = logs.with_message("a reply is larger than the data channel carries");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, common::logging::Level::Warn);
    EXPECT_EQ(warned[0].field("label"), "transfer");
    EXPECT_EQ(warned[0].field("bytes"), std::to_string(c.reply.size()));
  }
}

TEST_F(GetAndList, AFrameTheStackRefusesOnAnOpenChannelEndsTheGetWithAnError) {
  const std::string file = write("two.bin", std::string(20'000, 'x'));
  // Set anew for each frame: the first of 16,384 bytes passes and the second of 3,616 is refused.
  // The channel stays open, so unlike after a close the viewer can still be told.
  channel->on_frame = [&](std::size_t before) { channel->refuse = before == 1; };
  get("g", file);
  ASSERT_EQ(channel->texts.size(), 2u);
  EXPECT_EQ(Json::parse(channel->texts[1]), Json::parse(R"({"t":"err","id":"g","reason":"could not send the file: refused"})"));
  EXPECT_EQ(channel->frames.size(), 1u);
}

TEST_F(GetAndList, ListPutsFoldersFirstThenUnicodeLowerCase) {
  fs::path d = dir / "sorted";
  // Last by name but expected first, so only the rule for folders can put it there.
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
  // Two literals are split because a hex escape takes in every hex digit that follows, and both a
  // and c are hex digits. The z needs no split.
  for (const char* n : {"\xC4\xB0z", "i\xCC\x87" "a", "\xC3\x89" "cole", "f"}) std::ofstream(u / n);
  // In lower case f starts with byte 66 and the next two share 69 CC 87, then differ in 61 for a
  // and 7A for z. The last name starts with C3 and so follows them all.
  EXPECT_EQ(names(list(u.string())),
            (std::vector<std::string>{"f", "i\xCC\x87" "a", "\xC4\xB0z", "\xC3\x89" "cole"}));
}

TEST_F(GetAndList, ListNeverFollowsLinksAndReplacesBadBytes) {
  fs::path d = dir / "links";
  fs::create_directories(d / "real");
  fs::create_directory_symlink(d / "real", d / "link");
  // The byte FF cannot occur in UTF-8, so this name could not go into a JSON reply as it is.
  std::ofstream(d / "bad\xFFname");
  Json listing = list(d.string());
  ASSERT_EQ(listing["entries"].size(), 3u);
  EXPECT_EQ(listing["entries"][0]["name"], "real");
  EXPECT_EQ(listing["entries"][0]["is_dir"], true);
  // EF BF BD is U+FFFD, the replacement character, put in place of the one bad byte.
  EXPECT_EQ(listing["entries"][1]["name"], "bad\xEF\xBF\xBDname");
  EXPECT_EQ(listing["entries"][2]["name"], "link");
  // The link points to a folder, yet it is listed as a file and sorted among the files.
  EXPECT_EQ(listing["entries"][2]["is_dir"], false);
}

TEST_F(GetAndList, ListFailuresAnswerWithoutALogLine) {
  test_support::LogCapture logs("velkarion_connect_agent::transfer=warn");
  Json missing = list((dir / "missing").string());
  EXPECT_EQ(missing, Json::parse(R"({"t":"err","id":"l","reason":"No such file or directory"})"));

  // A listing too long for one message is refused in words, with the entry count.
  fs::path many = dir / "many";
  fs::create_directories(many);
  // Each name has at least 41 characters, so the names alone come to more than 120,000 bytes.
  for (int i = 0; i < 3'000; ++i) std::ofstream(many / (std::string(40, 'n') + std::to_string(i)));
  // The expected text holds a closing parenthesis followed by a quote, which would end a plain raw
  // string early, hence the j delimiter.
  EXPECT_EQ(list(many.string()),
            Json::parse(R"j({"t":"err","id":"l","reason":"the folder has too many entries to list (3000)"})j"));
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(GetAndList, PathsHoldingNulAreRefused) {
  test_support::LogCapture logs;
  // The path asked for is this one followed by a NUL and .png. Cut at the NUL, as a C string would
  // be, it names this existing file, so the refusal must come from looking at the whole string.
  std::string secret = write("secret.txt", "secret");
  const std::string kRefused = R"({"t":"err","id":"g","reason":"the path contains a character that is not allowed"})";
  get("g", secret + std::string("\0.png", 5));
  EXPECT_EQ(channel->texts, std::vector<std::string>{kRefused});
  EXPECT_TRUE(channel->frames.empty());
  EXPECT_EQ(logs.with_message("transfer failed").size(), 1u);
  // The length is given because a string built from the literal alone would stop at the NUL and be
  // empty, which would leave a valid folder path.
  Json listing = list(dir.string() + std::string("\0", 1));
  EXPECT_EQ(listing, Json::parse(R"({"t":"err","id":"l","reason":"the path contains a character that is not allowed"})"));
}

// Reads the real entries of a folder in name order, failing with an I/O error once `fail_after` were read.
transfer::service::NextEntry entries_of(const fs::path& folder, std::vector<std::string> names,
                                        std::optional<std::size_t> fail_after) {
  // The position lies behind a shared pointer so that the lambda can advance it without being
  // mutable and its copies go on from the same place.
  auto at = std::make_shared<std::size_t>(0);
  return [=]() -> common::Result<std::optional<fs::directory_entry>> {
    // Tested before the end of the names, so a count equal to their number gives an error and not
    // a normal end. With 2 and three names, two entries are returned and the third call fails.
    if (fail_after && *at == *fail_after) return common::Error(std::make_error_code(std::errc::io_error).message());
    // The end is a successful result that holds no entry, which keeps it apart from a failure.
    if (*at == names.size()) return std::optional<fs::directory_entry>();
    return std::optional<fs::directory_entry>(fs::directory_entry(folder / names[(*at)++]));
  };
}

// A listing is refused as soon as what was read cannot fit in one message, and what was read is let
// go then: the largest folder that fits is still listed whole, and one entry more is refused with the
// folder's full count.
TEST_F(GetAndList, TheLargestListingThatFitsIsListedAndOneMoreIsRefusedWithItsCount) {
  std::vector<std::string> all;
  for (int i = 0; i < 400; ++i) {
    // Three digits and 197 letters make every name 200 characters long, so all entries cost the
    // same, and the zeros in front keep name order equal to number order.
    all.push_back(fmt::format("{:03}", i) + std::string(197, 'n'));
    write(all.back(), "");
  }
  auto reply = [&](std::size_t n) {
    std::vector<std::string> some(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    return transfer::service::list_entries("l", dir.string(), entries_of(dir, some, std::nullopt)).serialize();
  };
  // Counts up until one more entry turns the listing into an err. The search has to end before all
  // 400 are used, since the helper cannot take more; their names alone come to 80,000 bytes.
  std::size_t fits = 0;
  while (Json::parse(reply(fits + 1))["t"] == "listing") ++fits;
  // An entry takes 236 bytes with its comma, so 200 of them are about 47,000. A smaller result
  // would mean that listings are refused far too early.
  EXPECT_GT(fits, 200u);
  EXPECT_LE(reply(fits).size(), webrtc::kMaxMessageSize);
  EXPECT_EQ(Json::parse(reply(fits + 1))["reason"],
            fmt::format("the folder has too many entries to list ({})", fits + 1));
  EXPECT_EQ(Json::parse(reply(all.size()))["reason"], "the folder has too many entries to list (400)");
}

TEST_F(GetAndList, ListingReadOnlyInPartIsAnError) {
  // No vanished.txt is written, so the entry made for that name below refers to nothing on disk.
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) write(n, "x");
  auto reply = [&](const transfer::service::NextEntry& next) {
    return Json::parse(transfer::service::list_entries("l", dir.string(), next).serialize());
  };
  // Two entries were read before the error, and the reply must not pass them off as the whole
  // folder.
  EXPECT_EQ(reply(entries_of(dir, {"a.txt", "b.txt", "c.txt"}, 2)),
            Json::parse(R"({"t":"err","id":"l","reason":"reading the folder failed: Input/output error"})"));
  // An entry gone before it could be examined is only skipped.
  EXPECT_EQ(names(reply(entries_of(dir, {"a.txt", "vanished.txt", "c.txt"}, std::nullopt))),
            (std::vector<std::string>{"a.txt", "c.txt"}));
}

TEST_F(GetAndList, UnreadableTextFramesAreDroppedUnanswered) {
  test_support::LogCapture logs;
  // Not valid UTF-8, so it is dropped without the log line that the readable frame with an unknown
  // type gets below.
  text("\xFF\xFE");
  EXPECT_TRUE(logs.with_message("ignoring an unrecognised transfer message").empty());
  text(R"({"t":"shout"})");
  EXPECT_EQ(logs.with_message("ignoring an unrecognised transfer message").size(), 1u);
  EXPECT_TRUE(channel->texts.empty());
}

}  // namespace
