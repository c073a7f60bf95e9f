// The X11 CLIPBOARD selection as the agent's clipboard, against xclip as the other X client.
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "clipboard/cfhtml.h"
#include "clipboard/fake_channel.h"
#include "clipboard/watcher.h"
#include "clipboard/writer.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/xvfb.h"

namespace clipboard {
namespace {

using namespace std::chrono_literals;
using test_support::shell_output;

// One server for the whole program: the clipboard's connection is made once per process.
class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    server = test_support::Xvfb::start("640x480x24", &error);
    ASSERT_TRUE(server) << error;
    display = std::make_unique<test_support::ScopedDisplay>(server->display());
  }
  void TearDown() override {
    display.reset();
    server.reset();
  }
  std::unique_ptr<test_support::Xvfb> server;
  std::unique_ptr<test_support::ScopedDisplay> display;
};


// xclip takes the selection and keeps serving it from the background.
void xclip_in(const std::string& data, const std::string& target = "") {
  std::string command = "xclip -selection clipboard -i";
  if (!target.empty()) command += " -t '" + target + "'";
  FILE* p = popen(command.c_str(), "w");
  ASSERT_NE(p, nullptr);
  fwrite(data.data(), 1, data.size(), p);
  ASSERT_EQ(pclose(p), 0);
}

std::string xclip_out(const std::string& target = "") {
  std::string command = "xclip -selection clipboard -o";
  if (!target.empty()) command += " -t '" + target + "'";
  return shell_output(command + " 2>/dev/null");
}

// A watcher on the real clipboard, as a session runs it.
struct Watcher {
  std::shared_ptr<ClipboardState> state = std::make_shared<ClipboardState>();
  SnapshotReceiver snapshots;
  std::thread thread;
  Watcher() {
    auto [tx, rx] = make_snapshot_queue();
    snapshots = std::move(rx);
    thread = std::thread([state = state, tx = std::move(tx)]() mutable { service::watch_clipboard(state, std::move(tx)); });
  }
  ~Watcher() {
    state->active = false;
    thread.join();
  }
  std::optional<ClipContent> next(std::chrono::milliseconds timeout = 10s) { return snapshots.receive_for(timeout); }
};

ClipContent text_copy(const std::string& text) {
  return ClipContent{std::vector<std::uint8_t>(text.begin(), text.end()), text, ClipFormat::Text};
}

std::string big_text(std::size_t size) {
  std::string s;
  s.reserve(size);
  for (std::size_t i = 0; s.size() < size; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

TEST(X11Clipboard, CopiesMadeByAnotherClientArrive) {
  xclip_in("before the watcher");
  std::this_thread::sleep_for(300ms);
  Watcher w;
  std::this_thread::sleep_for(500ms);
  xclip_in("h\xC3\xA9llo");
  auto first = w.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, text_copy("h\xC3\xA9llo"));

  const std::string block = cfhtml::build_block("<b>bold</b> move");
  xclip_in(block, "HTML Format");
  auto html = w.next();
  ASSERT_TRUE(html);
  EXPECT_EQ(html->format, ClipFormat::Html);
  EXPECT_EQ(std::string(html->data.begin(), html->data.end()), "<b>bold</b> move");
  EXPECT_EQ(html->text, "bold move");

  const std::string big = big_text(1 << 20);
  xclip_in(big);
  auto large = w.next();
  ASSERT_TRUE(large);
  EXPECT_EQ(large->data.size(), big.size());
  EXPECT_TRUE(*large == text_copy(big));
  // Nothing else came, the start content included.
  EXPECT_FALSE(w.next(500ms));
}

TEST(X11Clipboard, WritesAreServedToOtherClients) {
  // From a plain thread, as the credentials window writes.
  Watcher w;
  std::this_thread::sleep_for(300ms);
  common::Status written = common::ok();
  std::thread([&] { written = service::write_clipboard(text_copy("s\xC3\xA9same")); }).join();
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(xclip_out(), "s\xC3\xA9same");
  // Not a viewer copy: a running watcher sends it as new.
  auto seen = w.next();
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, text_copy("s\xC3\xA9same"));

  const ClipContent html{std::vector<std::uint8_t>{'<', 'i', '>', 'x', '<', '/', 'i', '>'}, std::nullopt,
                         ClipFormat::Html};
  ASSERT_TRUE(service::write_clipboard(html));
  const std::string targets = xclip_out("TARGETS");
  EXPECT_NE(targets.find("HTML Format"), std::string::npos) << targets;
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_EQ(xclip_out("HTML Format"), cfhtml::build_block("<i>x</i>"));
  EXPECT_EQ(xclip_out(), "x");

  const std::string big = big_text((1 << 20) + 7);
  ASSERT_TRUE(service::write_clipboard(text_copy(big)));
  EXPECT_EQ(xclip_out(), big);
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(X11Clipboard, AHugeSelectionIsTakenOnlyUpToTheLimit) {
  const long before = peak_rss_kib();
  // Made outside this process, so that only the reading counts towards its peak; xclip offers it in
  // INCR pieces of its own choosing.
  ASSERT_EQ(std::system("head -c 536870912 /dev/zero | tr '\\0' v | xclip -selection clipboard -i"), 0);
  const ClipboardAccess access = system_access();
  const FormatId html = access.backend->register_format(kHtmlFormatName);
  std::optional<ClipContent> snapshot;
  // xclip may still be taking the selection when it returns: read until its copy is the one read.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        auto opened = service::open_clipboard(access);
        if (!opened) return false;
        snapshot = service::read_snapshot(**opened, html);
        return snapshot && snapshot->data.size() > (2u << 20) && snapshot->data[0] == 'v';
      },
      120s, 200ms));
  const long grown_kib = peak_rss_kib() - before;
  std::printf("peak memory grew by %ld KiB while a 512 MiB selection was read\n", grown_kib);
  // One byte past the limit: the outbound rule refuses it as too large.
  EXPECT_EQ(snapshot->data.size(), kMaxClipboardBytes + 1);
  EXPECT_EQ(snapshot->format, ClipFormat::Text);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed blocks back (up to 256 MB) before reusing them: the peak is its own.
#else
  EXPECT_LT(grown_kib * 1024, 200'000'000L);
#endif
  // The clipboard still answers afterwards.
  xclip_in("small again");
  EXPECT_TRUE(test_support::eventually(
      [&] {
        auto opened = service::open_clipboard(access);
        if (!opened) return false;
        snapshot = service::read_snapshot(**opened, html);
        return snapshot && *snapshot == text_copy("small again");
      },
      30s, 100ms));
}

std::string sha256_hex(const std::vector<std::uint8_t>& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "<no digest>";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// What the outbound task answers for one snapshot: the text frames it puts on the channel.
std::vector<std::string> forwarded(ClipContent snapshot) {
  auto channel = std::make_shared<test::FakeChannel>();
  test::forward({std::move(snapshot)}, std::make_shared<ClipboardState>(), channel);
  std::vector<std::string> texts;
  for (const auto& frame : channel->sent)
    if (frame.is_text) texts.push_back(frame.text);
  return texts;
}

const std::vector<std::string> kRefusedAsTooLarge{R"({"t":"no","seq":1,"reason":"the clipboard holds more than 32 MB"})"};

// Tens of mebibytes in INCR pieces, a round trip each: on a loaded machine that takes minutes.
constexpr auto kLargeCopyPatience = 180s;

TEST(X11Clipboard, AnOwnerLeftMidTransferPutsNothingIntoLaterCopies) {
  Watcher w;
  std::this_thread::sleep_for(300ms);
  // In the foreground, so that the test knows it and ends it; it offers the selection in INCR pieces
  // and waits for each to be asked for.
  test_support::ChildProcess stuck(
      "/bin/sh", {"-c", "head -c 67108864 /dev/zero | tr '\\0' w | exec xclip -quiet -selection clipboard -i"});
  auto huge = w.next(kLargeCopyPatience);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->data.size(), kMaxClipboardBytes + 1);
  EXPECT_EQ(forwarded(std::move(*huge)), kRefusedAsTooLarge);

  // Other owners' copies, small and incremental in turn, each different from the last.
  for (int i = 0; i < 6; ++i) {
    std::string data = i % 2 == 0 ? fmt::format("seventeen bytes {}", i) : big_text(2 << 20);
    if (i % 2 == 1) data[0] = static_cast<char>('0' + i);
    ASSERT_EQ(i % 2 == 0 ? 17u : std::size_t{2 << 20}, data.size());
    xclip_in(data);
    auto copy = w.next(kLargeCopyPatience);
    ASSERT_TRUE(copy) << "copy " << i;
    const std::vector<std::uint8_t> expected(data.begin(), data.end());
    EXPECT_EQ(copy->data.size(), expected.size()) << "copy " << i;
    EXPECT_EQ(sha256_hex(copy->data), sha256_hex(expected)) << "copy " << i;
  }
  // The first owner is still there, waiting for the rest of its transfer to be asked for.
  EXPECT_FALSE(stuck.wait(0ms));
  stuck.stop(2s);
}

TEST(X11Clipboard, AnHtmlSelectionPastTheLimitIsRefusedAsTooLarge) {
  Watcher w;
  std::this_thread::sleep_for(300ms);
  xclip_in(cfhtml::build_block("<p>" + big_text(40u << 20) + "</p>"), "HTML Format");
  auto html = w.next(kLargeCopyPatience);
  ASSERT_TRUE(html);
  EXPECT_EQ(html->format, ClipFormat::Html);
  EXPECT_EQ(forwarded(std::move(*html)), kRefusedAsTooLarge);
}

}  // namespace
}  // namespace clipboard

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new clipboard::XServer);
  return RUN_ALL_TESTS();
}
