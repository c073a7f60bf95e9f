// File transfer end to end: the real agent binary, the signaling server of tools/ and a webrtcbin
// viewer in this process. The inbox lies under the agent's temporary HOME, with USERPROFILE unset.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "session/agent_fixture.h"
#include "session/technician.h"
#include "transfer/sha256.h"

namespace {

namespace fs = std::filesystem;
using test_support::GstViewer;
using transfer_test::read_all;
using transfer_test::sha256;

// The viewer's side of the "transfer" channel: requests out, frames paced by the buffered amount as
// the viewer page does, and the agent's frames taken in order.
struct TransferSide {
  GstViewer& viewer;

  bool request(const Json& j) { return viewer.send_text("transfer", j.dump()); }

  void send_paced(std::string_view bytes) {
    for (size_t at = 0; at < bytes.size(); at += 16'384) {
      ASSERT_TRUE(viewer.wait_buffered_at_most("transfer", 131'072, 60s))
          << "the viewer's queue stopped draining " << at << " bytes into the put";
      std::string_view slice = bytes.substr(at, std::min<size_t>(16'384, bytes.size() - at));
      ASSERT_TRUE(viewer.send_binary("transfer", std::vector<std::uint8_t>(slice.begin(), slice.end())));
    }
  }

  // The next frame from the agent, waiting up to `timeout`.
  std::optional<GstViewer::Received> next(std::chrono::seconds timeout = 60s) {
    return viewer.pop_message("transfer", timeout);
  }

  // The next text reply other than "progress" (binary frames in between are collected into `bytes`).
  std::optional<Json> reply(std::string* bytes = nullptr) {
    while (auto m = next()) {
      if (!m->is_string) {
        if (bytes) *bytes += m->data;
        continue;
      }
      Json j = Json::parse(m->data);
      if (j["t"] != "progress") return j;
    }
    return std::nullopt;
  }
};

class TransferAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("USERPROFILE");
    server = std::make_unique<Server>();
    ASSERT_NE(server->port, 0) << server->child.out();
    agent = std::make_unique<Agent>(server->port);
    ASSERT_EQ(agent->device_id.size(), 9u) << agent->child->out();
    inbox = fs::path(agent->home.path()) / "Downloads" / "Velkarion AI Dunmarle";
    files = fs::path(agent->home.path()) / "files";
    fs::create_directories(files);
  }

  std::unique_ptr<Technician> join() {
    auto tech = std::make_unique<Technician>(server->port);
    EXPECT_TRUE(tech->connect(agent->device_id, agent->password)) << tech->socket.out() << agent->child->out();
    EXPECT_EQ(tech->viewer->wait_channels(6, 90).size(), 6u) << agent->child->out();
    EXPECT_TRUE(agent->child->wait_line([](const std::string& l) { return contains(l, "transfer channel open"); }, 60s,
                                        from))
        << agent->child->out();
    return tech;
  }

  void leave(Technician& tech) {
    tech.leave();
    auto ended = agent->child->wait_line([](const std::string& l) { return contains(l, "session ended"); }, 60s, from);
    ASSERT_TRUE(ended) << agent->child->out();
    from = ended->first + 1;
  }

  std::unique_ptr<Server> server;
  std::unique_ptr<Agent> agent;
  fs::path inbox;
  fs::path files;
  size_t from = 0;
};

TEST_F(TransferAgent, PutGetAndListThroughTheRealAgent) {
  auto tech = join();
  TransferSide side{*tech->viewer};

  std::string content(5 * 1024 * 1024, '\0');
  std::mt19937_64 random(42);
  for (auto& c : content) c = static_cast<char>(random());
  ASSERT_TRUE(side.request({{"t", "put"}, {"id", "p1"}, {"name", "random.bin"}, {"size", content.size()}}));
  auto ready = side.reply();
  ASSERT_TRUE(ready) << agent->child->out();
  EXPECT_EQ(*ready, Json::parse(R"({"t":"ready","id":"p1"})"));
  side.send_paced(std::string_view(content).substr(0, content.size() / 2));
  EXPECT_TRUE(fs::exists(inbox / "random.bin.partial"));
  EXPECT_FALSE(fs::exists(inbox / "random.bin"));
  side.send_paced(std::string_view(content).substr(content.size() / 2));
  ASSERT_TRUE(side.request({{"t", "done"}, {"id", "p1"}}));
  auto saved = side.reply();
  ASSERT_TRUE(saved) << agent->child->out();
  EXPECT_EQ((*saved)["t"], "saved") << saved->dump();
  EXPECT_EQ((*saved)["path"], (inbox / "random.bin").string());
  EXPECT_EQ(sha256(read_all(inbox / "random.bin")), sha256(content));
  EXPECT_FALSE(fs::exists(inbox / "random.bin.partial"));

  // The get brings back the same bytes between "sending" and "sent".
  ASSERT_TRUE(side.request({{"t", "get"}, {"id", "g1"}, {"path", (inbox / "random.bin").string()}}));
  auto sending = side.reply();
  ASSERT_TRUE(sending) << agent->child->out();
  EXPECT_EQ(*sending, Json::parse(R"({"t":"sending","id":"g1","name":"random.bin","size":5242880})"));
  std::string fetched;
  auto sent = side.reply(&fetched);
  ASSERT_TRUE(sent) << agent->child->out();
  EXPECT_EQ(*sent, Json::parse(R"({"t":"sent","id":"g1"})"));
  EXPECT_EQ(sha256(fetched), sha256(content));

  fs::path folder = files / "listed";
  fs::create_directories(folder / "zeta");
  std::ofstream(folder / "b.txt") << "bb";
  std::ofstream(folder / "A.txt") << "a";
  ASSERT_TRUE(side.request({{"t", "list"}, {"id", "l1"}, {"path", folder.string()}}));
  auto listing = side.reply();
  ASSERT_TRUE(listing);
  EXPECT_EQ(*listing, Json::parse(R"({"t":"listing","id":"l1","path":")" + folder.string() +
                                  R"(","entries":[{"name":"zeta","is_dir":true,"size":0},)"
                                  R"({"name":"A.txt","is_dir":false,"size":1},{"name":"b.txt","is_dir":false,"size":2}]})"));

  ASSERT_TRUE(side.request({{"t", "get"}, {"id", "g2"}, {"path", folder.string()}}));
  EXPECT_EQ(side.reply(), Json::parse(R"({"t":"err","id":"g2","reason":"that path is a directory"})"));

  size_t before_missing = agent->child->lines().size();
  std::string missing = (files / "missing").string();
  ASSERT_TRUE(side.request({{"t", "get"}, {"id", "g3"}, {"path", missing}}));
  auto err = side.reply();
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["t"], "err");
  EXPECT_TRUE(agent->child->wait_line(
      [](const std::string& l) { return contains(l, "WARN") && contains(l, "transfer failed") && contains(l, "g3"); },
      30s, before_missing))
      << agent->child->out();
  ASSERT_TRUE(side.request({{"t", "list"}, {"id", "l2"}, {"path", missing}}));
  auto list_err = side.reply();
  ASSERT_TRUE(list_err);
  EXPECT_EQ((*list_err)["t"], "err");
  EXPECT_EQ((*list_err)["reason"], (*err)["reason"]);
  // The list's failure is answered, not logged: its INFO line is the last one about it.
  ASSERT_TRUE(side.request({{"t", "shout"}}));
  auto after = agent->child->wait_line(
      [](const std::string& l) { return contains(l, "ignoring an unrecognised transfer message"); }, 30s, before_missing);
  ASSERT_TRUE(after) << agent->child->out();
  auto lines = agent->child->lines();
  for (size_t i = before_missing; i < after->first; ++i)
    EXPECT_FALSE(contains(lines[i], "WARN") && contains(lines[i], "l2")) << lines[i];

  leave(*tech);
}

// A put and a get at once: the get's frames go out while the put's arrive, and neither waits for the
// other to end. An honest viewer, pacing by its own queue, never meets the agent's bound on what it
// holds unhandled.
TEST_F(TransferAgent, APutBesideAGetBothComplete) {
  constexpr size_t kSize = 64u << 20;
  std::string outgoing(kSize, '\0');
  std::string incoming(kSize, '\0');
  std::mt19937_64 random(9);
  for (auto& c : outgoing) c = static_cast<char>(random());
  for (auto& c : incoming) c = static_cast<char>(random());
  const fs::path fetched_file = files / "outgoing.bin";
  std::ofstream(fetched_file, std::ios::binary) << outgoing;

  auto tech = join();
  TransferSide side{*tech->viewer};
  ASSERT_TRUE(side.request({{"t", "put"}, {"id", "p"}, {"name", "incoming.bin"}, {"size", kSize}}));
  ASSERT_EQ(side.reply(), Json::parse(R"({"t":"ready","id":"p"})")) << agent->child->out();
  ASSERT_TRUE(side.request({{"t", "get"}, {"id", "g"}, {"path", fetched_file.string()}}));
  std::thread putting([&] {
    side.send_paced(incoming);
    EXPECT_TRUE(side.request({{"t", "done"}, {"id", "p"}}));
  });
  std::string fetched;
  std::optional<Json> sent, saved;
  while (!sent || !saved) {
    auto reply = side.reply(&fetched);
    if (!reply) break;
    if ((*reply)["t"] == "sent") sent = reply;
    else if ((*reply)["t"] == "saved") saved = reply;
    else EXPECT_EQ((*reply)["t"], "sending") << reply->dump();
  }
  putting.join();
  ASSERT_TRUE(sent) << agent->child->out();
  ASSERT_TRUE(saved) << agent->child->out();
  EXPECT_EQ(sha256(fetched), sha256(outgoing));
  EXPECT_EQ(sha256(read_all(inbox / "incoming.bin")), sha256(incoming));
  for (const auto& line : agent->child->lines()) {
    EXPECT_FALSE(contains(line, "the viewer sends more than it reads")) << line;
    EXPECT_FALSE(contains(line, "session ended")) << line;
  }
  leave(*tech);
}

// The size of the put beside two gets, in MiB (each get a quarter of it): VCA_TEST_PUT_BESIDE_GETS_MIB,
// else 128 (the test runs in a few seconds on two cores; 512 is the size a viewer was seen to lose its
// session at, worth a run by hand).
std::uint64_t put_beside_gets_mib() {
  const char* chosen = std::getenv("VCA_TEST_PUT_BESIDE_GETS_MIB");
  const std::uint64_t mib = chosen && *chosen ? std::strtoull(chosen, nullptr, 10) : 0;
  return mib >= 4 ? mib : 128;
}

// `size` bytes from a seeded generator, handed to `take` in 16,384-byte pieces, so that the largest
// sizes need no copy in memory.
void generate(std::uint64_t seed, std::uint64_t size, const std::function<void(std::string_view)>& take) {
  std::mt19937_64 random(seed);
  std::string piece(16'384, '\0');
  for (std::uint64_t at = 0; at < size; at += piece.size()) {
    piece.resize(std::min<std::uint64_t>(16'384, size - at));
    for (std::size_t i = 0; i < piece.size(); i += 8) {
      const std::uint64_t r = random();
      std::memcpy(piece.data() + i, &r, std::min<std::size_t>(8, piece.size() - i));
    }
    take(piece);
  }
}

// A put while two gets are asked one right after the other: the second get waits its turn without
// holding up the put's frames behind it, and an honest viewer never meets the agent's bound.
TEST_F(TransferAgent, APutBesideTwoGetsAskedInARowAllComplete) {
  const std::uint64_t put_size = put_beside_gets_mib() << 20;
  const std::uint64_t get_size = put_size / 4;
  std::string get_hash[2];
  for (int i = 0; i < 2; ++i) {
    std::ofstream out(files / ("get" + std::to_string(i) + ".bin"), std::ios::binary);
    transfer_test::Sha256 hash;
    generate(20 + i, get_size, [&](std::string_view piece) {
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      hash.add(piece);
    });
    get_hash[i] = hash.hex();
  }

  auto tech = join();
  TransferSide side{*tech->viewer};
  ASSERT_TRUE(side.request({{"t", "put"}, {"id", "p"}, {"name", "incoming.bin"}, {"size", put_size}}));
  ASSERT_EQ(side.reply(), Json::parse(R"({"t":"ready","id":"p"})")) << agent->child->out();
  std::string put_hash;
  std::thread putting([&] {
    transfer_test::Sha256 hash;
    bool refused = false;  // the channel is gone or stopped draining: the rest is only hashed
    generate(10, put_size, [&](std::string_view piece) {
      hash.add(piece);
      if (refused) return;
      refused = !side.viewer.wait_buffered_at_most("transfer", 131'072, 60s) ||
                !side.viewer.send_binary("transfer", std::vector<std::uint8_t>(piece.begin(), piece.end()));
    });
    put_hash = hash.hex();
    EXPECT_TRUE(side.request({{"t", "done"}, {"id", "p"}}));
  });
  for (int i = 0; i < 2; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(side.request({{"t", "get"}, {"id", "g" + n}, {"path", (files / ("get" + n + ".bin")).string()}}));
  }

  // The gets' frames carry no id: each one's lie between its "sending" and its "sent".
  std::vector<std::string> replies;
  std::optional<Json> saved;
  transfer_test::Sha256 fetched[2];
  int getting = -1;
  int sent = 0;
  while (sent < 2 || !saved) {
    auto m = side.next(60s);
    if (!m) break;
    if (!m->is_string) {
      if (getting >= 0) fetched[getting].add(m->data);
      else ADD_FAILURE() << "a frame outside a get";
      continue;
    }
    Json j = Json::parse(m->data);
    if (j["t"] == "progress") continue;
    replies.push_back(j["t"].get<std::string>() + " " + j["id"].get<std::string>());
    if (j["t"] == "sending") getting = j["id"] == "g0" ? 0 : 1;
    if (j["t"] == "sent") {
      getting = -1;
      ++sent;
    }
    if (j["t"] == "saved") saved = j;
    if (j["t"] == "err") break;
  }
  putting.join();
  ASSERT_TRUE(saved) << ::testing::PrintToString(replies) << agent->child->out();
  ASSERT_EQ(sent, 2) << ::testing::PrintToString(replies) << agent->child->out();
  std::vector<std::string> gets;
  for (const auto& r : replies)
    if (!r.starts_with("saved")) gets.push_back(r);
  EXPECT_EQ(gets, (std::vector<std::string>{"sending g0", "sent g0", "sending g1", "sent g1"}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(fetched[i].bytes(), get_size) << i;
    EXPECT_EQ(fetched[i].hex(), get_hash[i]) << i;
  }
  EXPECT_EQ(transfer_test::sha256_of_file(inbox / "incoming.bin"), put_hash);
  for (const auto& line : agent->child->lines()) {
    EXPECT_FALSE(contains(line, "the viewer sends more than it reads")) << line;
    EXPECT_FALSE(contains(line, "session ended")) << line;
  }
  leave(*tech);
}

TEST_F(TransferAgent, LargeGetsAndALeaveMidTransfer) {
  fs::path limit = files / "limit.bin";
  fs::path over = files / "over.bin";
  std::ofstream(limit).close();
  std::ofstream(over).close();
  ASSERT_EQ(::truncate(limit.c_str(), 2'147'483'648), 0);
  ASSERT_EQ(::truncate(over.c_str(), 2'147'483'649), 0);

  {
    auto tech = join();
    TransferSide side{*tech->viewer};
    ASSERT_TRUE(side.request({{"t", "get"}, {"id", "big"}, {"path", limit.string()}}));
    auto sending = side.reply();
    ASSERT_TRUE(sending) << agent->child->out();
    EXPECT_EQ(*sending, Json::parse(R"({"t":"sending","id":"big","name":"limit.bin","size":2147483648})"));
    size_t mark = from;
    leave(*tech);
    // The get ends at its next frame, quietly, and never says "sent".
    auto ending = agent->child->wait_line(
        [](const std::string& l) { return contains(l, "transfer channel closed mid-send"); }, 60s, mark);
    EXPECT_TRUE(ending) << agent->child->out();
    EXPECT_FALSE(agent->child->wait_line([](const std::string& l) { return contains(l, "file sent to the viewer"); },
                                         1ms, mark));
  }
  {
    auto tech = join();
    TransferSide side{*tech->viewer};
    ASSERT_TRUE(side.request({{"t", "get"}, {"id", "over"}, {"path", over.string()}}));
    EXPECT_EQ(side.reply(),
              Json::parse(R"({"t":"err","id":"over","reason":"the file is larger than the 2 GB limit"})"));

    // Leaving in the middle of a put keeps its partial file.
    ASSERT_TRUE(side.request({{"t", "put"}, {"id", "half"}, {"name", "half.bin"}, {"size", 1000}}));
    EXPECT_EQ(side.reply(), Json::parse(R"({"t":"ready","id":"half"})"));
    side.send_paced(std::string(500, 'h'));
    auto progress = side.next();
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->data, R"({"t":"progress","id":"half","bytes":500})");
    leave(*tech);
    EXPECT_EQ(read_all(inbox / "half.bin.partial"), std::string(500, 'h'));
    EXPECT_FALSE(fs::exists(inbox / "half.bin"));
  }
}

TEST_F(TransferAgent, PartialNamesAlreadyTakenAreLeftAlone) {
  auto tech = join();
  TransferSide side{*tech->viewer};
  auto put_whole = [&](const std::string& id, const std::string& name, const std::string& content) {
    EXPECT_TRUE(side.request({{"t", "put"}, {"id", id}, {"name", name}, {"size", content.size()}}));
    EXPECT_EQ(side.reply(), Json({{"t", "ready"}, {"id", id}})) << agent->child->out();
    side.send_paced(content);
    EXPECT_TRUE(side.request({{"t", "done"}, {"id", id}}));
    return side.reply();
  };

  // A saved file whose name is another name's partial name stays as it is when that name is sent.
  std::string delivered(100'000, 'd');
  auto saved = put_whole("p1", "notes.txt.partial", delivered);
  ASSERT_TRUE(saved) << agent->child->out();
  EXPECT_EQ((*saved)["path"], (inbox / "notes.txt.partial").string()) << saved->dump();
  ASSERT_TRUE(side.request({{"t", "put"}, {"id", "p2"}, {"name", "notes.txt"}, {"size", 50}}));
  EXPECT_EQ(side.reply(), Json::parse(R"({"t":"ready","id":"p2"})"));
  side.send_paced(std::string(20, 'n'));
  size_t mark = agent->child->lines().size();
  ASSERT_TRUE(side.request({{"t", "cancel"}, {"id", "p2"}}));
  ASSERT_TRUE(agent->child->wait_line(
      [](const std::string& l) { return contains(l, "transfer cancelled by the viewer") && contains(l, "p2"); }, 60s,
      mark))
      << agent->child->out();
  EXPECT_EQ(sha256(read_all(inbox / "notes.txt.partial")), sha256(delivered));
  EXPECT_FALSE(fs::exists(inbox / "notes (1).txt.partial"));
  EXPECT_FALSE(fs::exists(inbox / "notes.txt"));

  // A link planted at the partial name is neither followed nor replaced.
  std::string theirs(70'000, 't');
  std::ofstream(files / "outside.pdf", std::ios::binary) << theirs;
  fs::create_symlink(files / "outside.pdf", inbox / "report.pdf.partial");
  std::string sent(40'000, 's');
  auto report = put_whole("p3", "report.pdf", sent);
  ASSERT_TRUE(report) << agent->child->out();
  EXPECT_EQ((*report)["path"], (inbox / "report (1).pdf").string()) << report->dump();
  EXPECT_EQ(sha256(read_all(files / "outside.pdf")), sha256(theirs));
  EXPECT_TRUE(fs::is_symlink(inbox / "report.pdf.partial"));
  EXPECT_EQ(sha256(read_all(inbox / "report (1).pdf")), sha256(sent));

  leave(*tech);
}

// Another program of the user swaps the partial file for a link between "put" and "done": the agent
// answers that it was replaced, saves nothing and leaves the link's target as it was.
TEST_F(TransferAgent, APartialFileReplacedByALinkIsNotSaved) {
  auto tech = join();
  TransferSide side{*tech->viewer};
  std::string theirs(70'000, 't');
  std::ofstream(files / "outside.pdf", std::ios::binary) << theirs;
  std::string sent(40'000, 's');
  ASSERT_TRUE(side.request({{"t", "put"}, {"id", "p1"}, {"name", "report.pdf"}, {"size", sent.size()}}));
  EXPECT_EQ(side.reply(), Json::parse(R"({"t":"ready","id":"p1"})")) << agent->child->out();
  side.send_paced(sent);
  // Every byte is on disk once the last "progress" has come.
  for (;;) {
    auto m = side.next();
    ASSERT_TRUE(m && m->is_string) << agent->child->out();
    if (Json::parse(m->data) == Json{{"t", "progress"}, {"id", "p1"}, {"bytes", sent.size()}}) break;
  }
  const fs::path partial = inbox / "report.pdf.partial";
  ASSERT_EQ(sha256(read_all(partial)), sha256(sent));
  fs::rename(partial, files / "ours.partial");
  fs::create_symlink(files / "outside.pdf", partial);

  ASSERT_TRUE(side.request({{"t", "done"}, {"id", "p1"}}));
  EXPECT_EQ(side.reply(), Json::parse(R"({"t":"err","id":"p1","reason":"the partial file was replaced while it was being received"})"))
      << agent->child->out();
  EXPECT_EQ(sha256(read_all(files / "outside.pdf")), sha256(theirs));
  EXPECT_EQ(sha256(read_all(files / "ours.partial")), sha256(sent));
  EXPECT_TRUE(fs::is_symlink(partial));
  for (const auto& entry : fs::directory_iterator(inbox))
    if (entry.path() != partial) EXPECT_FALSE(entry.is_symlink()) << entry.path();
  EXPECT_FALSE(fs::exists(fs::symlink_status(inbox / "report.pdf")));

  // The channel goes on: the same name sent again is saved beside the link.
  ASSERT_TRUE(side.request({{"t", "put"}, {"id", "p2"}, {"name", "report.pdf"}, {"size", sent.size()}}));
  EXPECT_EQ(side.reply(), Json::parse(R"({"t":"ready","id":"p2"})"));
  side.send_paced(sent);
  ASSERT_TRUE(side.request({{"t", "done"}, {"id", "p2"}}));
  auto saved = side.reply();
  ASSERT_TRUE(saved) << agent->child->out();
  EXPECT_EQ(*saved, Json({{"t", "saved"}, {"id", "p2"}, {"path", (inbox / "report (1).pdf").string()}}));
  EXPECT_EQ(sha256(read_all(inbox / "report (1).pdf")), sha256(sent));

  leave(*tech);
}

const std::string kReplacedWarning = "the partial file was replaced while it was being received";

std::string random_bytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(seed);
  for (auto& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Another program moves its own file onto the partial name of a file being received. A short "done",
// a "cancel", a chunk past the size and the viewer leaving each leave that file as it is.
TEST_F(TransferAgent, AnotherProgramsFileAtThePartialNameOutlivesEveryEnding) {
  auto tech = join();
  TransferSide side{*tech->viewer};
  const std::vector<std::string> endings = {"short done", "cancel", "chunk past the size", "viewer leaves"};
  for (size_t i = 0; i < endings.size(); ++i) {
    const std::string& ending = endings[i];
    SCOPED_TRACE(ending);
    const std::string id = "c" + std::to_string(i);
    const fs::path partial = inbox / (id + ".bin.partial");
    ASSERT_TRUE(side.request({{"t", "put"}, {"id", id}, {"name", id + ".bin"}, {"size", 1000}}));
    ASSERT_EQ(side.reply(), Json({{"t", "ready"}, {"id", id}})) << agent->child->out();
    side.send_paced(std::string(500, 'a'));
    // The bytes sent so far are on disk once their "progress" has come.
    auto progress = side.next();
    ASSERT_TRUE(progress) << agent->child->out();
    ASSERT_EQ(Json::parse(progress->data), Json({{"t", "progress"}, {"id", id}, {"bytes", 500}}));
    const std::string theirs = random_bytes(70'000, static_cast<unsigned>(i));
    const fs::path their_file = files / (id + ".theirs");
    std::ofstream(their_file, std::ios::binary) << theirs;
    fs::rename(their_file, partial);

    const size_t mark = agent->child->lines().size();
    if (ending == "short done") {
      ASSERT_TRUE(side.request({{"t", "done"}, {"id", id}}));
      EXPECT_EQ(side.reply(), Json({{"t", "err"}, {"id", id}, {"reason", "the transfer ended early: 500 of 1000 bytes arrived"}}))
          << agent->child->out();
    } else if (ending == "cancel") {
      ASSERT_TRUE(side.request({{"t", "cancel"}, {"id", id}}));
      EXPECT_TRUE(agent->child->wait_line(
          [&](const std::string& l) { return contains(l, "transfer cancelled by the viewer") && contains(l, id); }, 60s,
          mark))
          << agent->child->out();
    } else if (ending == "chunk past the size") {
      side.send_paced(std::string(600, 'b'));
      EXPECT_EQ(side.reply(), Json({{"t", "err"}, {"id", id}, {"reason", "the transfer sent more data than it announced"}}))
          << agent->child->out();
    } else {
      leave(*tech);
    }
    if (ending != "viewer leaves") {
      EXPECT_TRUE(agent->child->wait_line(
          [&](const std::string& l) {
            return contains(l, "WARN") && contains(l, kReplacedWarning) && contains(l, "id=" + id);
          },
          30s, mark))
          << agent->child->out();
    }
    EXPECT_EQ(sha256(read_all(partial)), sha256(theirs));
    EXPECT_FALSE(fs::exists(inbox / (id + ".bin")));
  }
}

// Another program swaps its own file into the partial name and back with no-replace renames, over
// and over, while 500 files are sent: each "done", short "done" and "cancel" races it, and its file is
// never deleted. Between two files the swapping pauses, its file is looked up by inode wherever the
// races left it and put back, and the inbox is emptied.
TEST_F(TransferAgent, AProgramSwappingItsFileThroughThePartialNameNeverLosesIt) {
  auto tech = join();
  TransferSide side{*tech->viewer};
  const fs::path partial = inbox / "swap.bin.partial";
  const fs::path own = files / "own.bin";
  const fs::path aside = files / "aside.partial";
  const std::string own_bytes = random_bytes(30'000, 7);
  std::ofstream(own, std::ios::binary) << own_bytes;
  struct stat own_stat {};
  ASSERT_EQ(::stat(own.c_str(), &own_stat), 0);

  std::atomic<bool> stop{false}, pause{true}, paused{false};
  std::thread swapper([&] {
    auto move = [](const fs::path& from, const fs::path& to) {
      return ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
    };
    while (!stop) {
      if (pause) {
        paused = true;
        while (pause && !stop) std::this_thread::yield();
        paused = false;
        continue;
      }
      // Whatever is at the partial name goes aside while its own file stands there for a moment.
      if (!move(partial, aside)) continue;
      if (move(own, partial)) move(partial, own);
      move(aside, partial);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop = true;
      thread.join();
    }
  } join_swapper{stop, swapper};
  auto pause_swapper = [&] {
    pause = true;
    while (!paused) std::this_thread::yield();
  };
  // Where the other program's file is now: its inode, not followed, in the inbox or its own folder.
  auto find_own = [&]() -> std::optional<fs::path> {
    for (const fs::path& folder : {inbox, files})
      for (const auto& entry : fs::directory_iterator(folder)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0 && st.st_ino == own_stat.st_ino && st.st_dev == own_stat.st_dev)
          return entry.path();
      }
    return std::nullopt;
  };

  std::map<std::string, int> outcomes;
  const std::string content = random_bytes(2'000, 11);
  for (int i = 0; i < 500; ++i) {
    const std::string id = "s" + std::to_string(i);
    pause = false;
    ASSERT_TRUE(side.request({{"t", "put"}, {"id", id}, {"name", "swap.bin"}, {"size", content.size()}}));
    auto ready = side.reply();
    ASSERT_EQ(ready, Json({{"t", "ready"}, {"id", id}})) << i << agent->child->out();
    std::string outcome;
    if (i % 3 == 2) {
      side.send_paced(std::string_view(content).substr(0, 1'000));
      ASSERT_TRUE(side.request({{"t", "cancel"}, {"id", id}}));
      // Frames are handled in order: the listing comes once the cancel is done.
      ASSERT_TRUE(side.request({{"t", "list"}, {"id", "l" + id}, {"path", files.string()}}));
      auto listing = side.reply();
      ASSERT_TRUE(listing && (*listing)["t"] == "listing") << i << agent->child->out();
      outcome = "cancelled";
    } else {
      side.send_paced(i % 3 == 0 ? std::string_view(content) : std::string_view(content).substr(0, 1'000));
      ASSERT_TRUE(side.request({{"t", "done"}, {"id", id}}));
      auto reply = side.reply();
      ASSERT_TRUE(reply) << i << agent->child->out();
      outcome = (*reply)["t"] == "saved" ? std::string("saved") : (*reply).value("reason", reply->dump());
    }
    ++outcomes[outcome];

    pause_swapper();
    auto found = find_own();
    ASSERT_TRUE(found) << "the other program's file is gone after put " << i << " (" << outcome << ")";
    EXPECT_EQ(sha256(read_all(*found)), sha256(own_bytes)) << i;
    if (*found != own) fs::rename(*found, own);
    for (const auto& entry : fs::directory_iterator(inbox)) fs::remove(entry.path());
    fs::remove(aside);
  }
  for (const auto& [outcome, count] : outcomes) std::printf("%4d x %s\n", count, outcome.c_str());
  EXPECT_EQ(sha256(read_all(own)), sha256(own_bytes));
  leave(*tech);
}

TEST_F(TransferAgent, FilesInFlightAreLimitedAndNulPathsRefused) {
  auto tech = join();
  TransferSide side{*tech->viewer};
  for (int i = 0; i < 100; ++i) {
    std::string id = "f" + std::to_string(i);
    ASSERT_TRUE(side.request({{"t", "put"}, {"id", id}, {"name", id + ".bin"}, {"size", 1000}}));
  }
  for (int i = 0; i < 100; ++i) {
    std::string id = "f" + std::to_string(i);
    Json expected = i < 64 ? Json{{"t", "ready"}, {"id", id}}
                           : Json{{"t", "err"}, {"id", id}, {"reason", "too many files are being received at once"}};
    auto reply = side.reply();
    ASSERT_TRUE(reply) << i << agent->child->out();
    EXPECT_EQ(*reply, expected);
  }
  EXPECT_FALSE(fs::exists(inbox / "f64.bin.partial"));

  // The session can still open its folders: the listing shows the 64 files in flight and nothing else.
  ASSERT_TRUE(side.request({{"t", "list"}, {"id", "l1"}, {"path", inbox.string()}}));
  auto listing = side.reply();
  ASSERT_TRUE(listing) << agent->child->out();
  EXPECT_EQ((*listing)["t"], "listing") << listing->dump();
  EXPECT_EQ((*listing)["entries"].size(), 64u);

  // A NUL would cut the path where the system reads it: "secret.txt" would be served for this one.
  std::ofstream(files / "secret.txt") << "secret";
  std::string cut = (files / "secret.txt").string() + std::string("\0.png", 5);
  ASSERT_TRUE(side.request({{"t", "get"}, {"id", "g1"}, {"path", cut}}));
  EXPECT_EQ(side.reply(), Json::parse(R"({"t":"err","id":"g1","reason":"the path contains a character that is not allowed"})"));
  ASSERT_TRUE(side.request({{"t", "list"}, {"id", "l2"}, {"path", files.string() + std::string("\0", 1)}}));
  EXPECT_EQ(side.reply(), Json::parse(R"({"t":"err","id":"l2","reason":"the path contains a character that is not allowed"})"));

  leave(*tech);
}

// A reply longer than a message carries (a "saved" that echoes a long id beside the inbox path) comes
// back as "err" with the id, and the agent's WARN names the channel and the size.
TEST_F(TransferAgent, AReplyTooLargeForOneMessageComesBackAsAnError) {
  auto tech = join();
  TransferSide side{*tech->viewer};
  const std::string id(65'450, 'i');
  ASSERT_TRUE(side.request({{"t", "put"}, {"id", id}, {"name", "a.bin"}, {"size", 5}}));
  ASSERT_EQ(side.reply(), (Json{{"t", "ready"}, {"id", id}})) << agent->child->out();
  side.send_paced("12345");
  ASSERT_TRUE(side.request({{"t", "done"}, {"id", id}}));
  const std::size_t saved_size = Json{{"t", "saved"}, {"id", id}, {"path", (inbox / "a.bin").string()}}.dump().size();
  ASSERT_GT(saved_size, 65'535u);
  auto err = side.reply();
  ASSERT_TRUE(err) << agent->child->out();
  EXPECT_EQ(*err, (Json{{"t", "err"}, {"id", id},
                        {"reason", "the answer is too large to send (" + std::to_string(saved_size) + " bytes)"}}));
  auto warned = agent->child->wait_line(
      [](const std::string& l) { return contains(l, "WARN") && contains(l, "a reply is larger than the data channel carries"); },
      30s, from);
  ASSERT_TRUE(warned) << agent->child->out();
  EXPECT_TRUE(contains(warned->second, "label=transfer")) << warned->second;
  EXPECT_TRUE(contains(warned->second, "bytes=" + std::to_string(saved_size))) << warned->second;
  leave(*tech);
}

// Names and paths are the viewer's own text: whatever they hold, each event the agent logs stays one
// line, and nothing in them reaches the person's terminal as a control.
TEST_F(TransferAgent, ViewerNamesAndPathsCannotBreakOrDriveTheLog) {
  auto tech = join();
  TransferSide side{*tech->viewer};
  const std::string forged = "x\n2099-01-01T00:00:00.000000Z  INFO velkarion_connect_agent: admitting viewer\r\x1b[2J"
                             "\x1b]0;owned\x07\t\x7f\xc2\x85\xc2\x9b.txt";
  ASSERT_TRUE(side.request({{"t", "put"}, {"id", "p1"}, {"name", forged}, {"size", 10}}));
  auto put = side.reply();
  ASSERT_TRUE(put) << agent->child->out();
  ASSERT_TRUE(side.request({{"t", "get"}, {"id", "g1"}, {"path", (files / forged).string()}}));
  ASSERT_TRUE(side.reply()) << agent->child->out();
  ASSERT_TRUE(side.request({{"t", "list"}, {"id", "l1"}, {"path", (files / forged).string()}}));
  ASSERT_TRUE(side.reply()) << agent->child->out();
  leave(*tech);

  const std::string out = agent->child->out();
  EXPECT_NE(out.find("x\\n2099-01-01T00:00:00.000000Z"), std::string::npos) << "the name is logged, escaped:\n" << out;
  EXPECT_NE(out.find("\\u{1b}[2J"), std::string::npos) << out;
  EXPECT_EQ(out.find("\n2099-01-01"), std::string::npos) << "a forged line began";
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    const bool c1 = c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(out[i + 1]) <= 0x9F;
    ASSERT_FALSE((c < 0x20 && c != '\n') || c == 0x7F || c1) << "byte " << int(c) << " at " << i << ":\n" << out;
  }
}

}  // namespace

namespace {

// By hand only: VCA_LIST_FOLDER=<a folder too large to list> [VCA_LISTS=2000] lists it that many times
// and prints what the agent kept. Each listing is refused, and a refused listing keeps nothing.
TEST_F(TransferAgent, RefusedListingsOfAHugeFolderKeepNothing) {
  const char* folder = std::getenv("VCA_LIST_FOLDER");
  if (!folder) GTEST_SKIP() << "set VCA_LIST_FOLDER to a folder too large to list";
  const char* count_text = std::getenv("VCA_LISTS");
  const int lists = count_text && std::atoi(count_text) > 0 ? std::atoi(count_text) : 2000;
  auto tech = join();
  TransferSide side{*tech->viewer};
  const long before = test_support::rss_kib(agent->child->pid());
  long peak = before;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < lists; ++i) {
    ASSERT_TRUE(side.request({{"t", "list"}, {"id", "l" + std::to_string(i)}, {"path", folder}}));
    auto reply = side.reply();
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["t"], "err") << reply->dump();
    if (i == 0) std::printf("refused: %s\n", std::string((*reply)["reason"]).c_str());
    peak = std::max(peak, test_support::rss_kib(agent->child->pid()));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const long after = test_support::rss_kib(agent->child->pid());
  leave(*tech);
  const long after_session = test_support::rss_kib(agent->child->pid());
  std::printf("%d lists in %.1f s: the agent at %ld KiB before, %ld KiB at the peak, %ld KiB after the lists, "
              "%ld KiB after the session\n",
              lists, seconds, before, peak, after, after_session);
  EXPECT_LT((after - before) * 1024, 50'000'000);
}

}  // namespace
