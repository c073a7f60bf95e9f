#include "clipboard/watcher.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clipboard/cfhtml.h"
#include "clipboard/fake_channel.h"
#include "clipboard/handler.h"
#include "clipboard/memory_clipboard.h"
#include "clipboard/utf16.h"
#include "clipboard/writer.h"
#include "support/log_capture.h"

namespace clipboard {
namespace {

using test::bytes_of;
using test::MemoryClipboard;
using test::text_copy;
using test_support::LogCapture;

// Runs the watcher on this thread: each poll's sleep performs the next step of `steps` (what happens
// on the machine during those 200 ms); after the last step the channel closes. Returns what was
// queued, taken at each poll as the outbound task does while it keeps up, or only at the end
// (`taken_each_poll` false: a task busy with an earlier copy all along).
struct WatcherRun {
  MemoryClipboard clipboard;
  std::shared_ptr<ClipboardState> state = std::make_shared<ClipboardState>();
  std::vector<std::chrono::milliseconds> sleeps;

  std::vector<ClipContent> run(std::vector<std::function<void()>> steps, bool taken_each_poll = true) {
    auto [tx, rx] = make_snapshot_queue();
    std::vector<ClipContent> out;
    auto take = [&] {
      while (auto s = rx.try_receive()) out.push_back(std::move(*s));
    };
    std::size_t next = 0;
    ClipboardAccess access{&clipboard, [&](std::chrono::milliseconds d) {
                             sleeps.push_back(d);
                             if (d != std::chrono::milliseconds(200)) return;
                             if (taken_each_poll) take();
                             if (next < steps.size()) steps[next++]();
                             else state->active = false;
                           }};
    service::watch_clipboard(state, std::move(tx), access);
    take();
    return out;
  }
  FormatId html() { return clipboard.register_format(kHtmlFormatName); }
};

ClipContent html_copy(const std::string& fragment, std::optional<std::string> text) {
  return ClipContent{bytes_of(fragment), std::move(text), ClipFormat::Html};
}

TEST(ClipboardWatcher, StartContentStaysButTheSameTextCopiedAgainGoes) {
  WatcherRun w;
  w.clipboard.copy_text_from_elsewhere("before");
  auto sent = w.run({[] {}, [&] { w.clipboard.copy_text_from_elsewhere("before"); }, [] {}});
  EXPECT_EQ(sent, (std::vector<ClipContent>{text_copy("before")}));
}

TEST(ClipboardWatcher, RepeatsAndEmptyOrImageOnlyContentAreNotSent) {
  WatcherRun w;
  const FormatId bitmap = 2;
  auto sent = w.run({
      [&] { w.clipboard.copy_text_from_elsewhere("one"); },
      [&] { w.clipboard.copy_text_from_elsewhere("one"); },
      [&] { w.clipboard.copy_from_elsewhere({{bitmap, {1, 2, 3}}}); },
      [&] { w.clipboard.copy_text_from_elsewhere(""); },
      [&] { w.clipboard.copy_from_elsewhere({{bitmap, {1}}, {kUnicodeTextFormat, utf8_to_utf16le("two")}}); },
      // Several changes within one poll: only the last state is read.
      [&] {
        w.clipboard.copy_text_from_elsewhere("skipped");
        w.clipboard.copy_text_from_elsewhere("three");
      },
  });
  EXPECT_EQ(sent, (std::vector<ClipContent>{text_copy("one"), text_copy("two"), text_copy("three")}));
}

// Copies made while the outbound task is still busy with one before are not all kept: only the newest
// waits, however many came.
TEST(ClipboardWatcher, ANewerCopyReplacesOneNotTakenYet) {
  WatcherRun w;
  auto sent = w.run({[&] { w.clipboard.copy_text_from_elsewhere("one"); },
                     [&] { w.clipboard.copy_text_from_elsewhere("two"); },
                     [&] { w.clipboard.copy_text_from_elsewhere("three"); }},
                    false);
  EXPECT_EQ(sent, (std::vector<ClipContent>{text_copy("three")}));
}

TEST(ClipboardWatcher, SnapshotTable) {
  WatcherRun w;
  const FormatId html = w.html();
  auto block = [](const std::string& fragment) { return bytes_of(cfhtml::build_block(fragment)); };
  std::vector<std::uint8_t> padded = block("<b>big</b>");
  padded.resize(padded.size() + 64, 0);  // a block larger than its content; junk after the zero
  padded.back() = 'x';
  std::vector<std::uint8_t> bad_utf8 = block("a\xFF" "b");
  auto sent = w.run({
      // HTML with its text alternative.
      [&] { w.clipboard.copy_from_elsewhere({{html, block("<b>hi</b>")}, {kUnicodeTextFormat, utf8_to_utf16le("hi!")}}); },
      // HTML alone: the converted fragment; the block is cut at its first zero byte.
      [&] { w.clipboard.copy_from_elsewhere({{html, padded}}); },
      // An empty text alternative stays empty.
      [&] { w.clipboard.copy_from_elsewhere({{html, block("<i>x</i>")}, {kUnicodeTextFormat, {0, 0}}}); },
      // A fragment that trims to nothing falls back to the text.
      [&] { w.clipboard.copy_from_elsewhere({{html, block("  ")}, {kUnicodeTextFormat, utf8_to_utf16le("plain")}}); },
      // Invalid UTF-8 in HTML becomes U+FFFD.
      [&] { w.clipboard.copy_from_elsewhere({{html, bad_utf8}}); },
      // An unpaired surrogate and text after the first zero unit.
      [&] { w.clipboard.copy_from_elsewhere({{kUnicodeTextFormat, {'a', 0, 0x00, 0xD8, 'b', 0, 0, 0, 'z', 0}}}); },
  });
  EXPECT_EQ(sent, (std::vector<ClipContent>{
                      html_copy("<b>hi</b>", "hi!"),
                      html_copy("<b>big</b>", "big"),
                      html_copy("<i>x</i>", ""),
                      text_copy("plain"),
                      html_copy("a\xEF\xBF\xBD" "b", "a\xEF\xBF\xBD" "b"),
                      text_copy("a\xEF\xBF\xBD" "b"),
                  }));
}

TEST(ClipboardWatcher, AnHtmlBlockCutAtTheLimitIsRefusedAsTooLarge) {
  WatcherRun w;
  // As the X11 clipboard reads: one byte past the largest copy, then no further.
  w.clipboard.read_limit = kMaxClipboardBytes + 1;
  const FormatId html = w.html();
  // Cut, its first part would still give a fragment under the limit (from the first line starting with
  // '<', since the end marker and the end offset are past the cut).
  const std::vector<std::uint8_t> cut = bytes_of(cfhtml::build_block(std::string(40u << 20, 'h')));
  // Content that ends (at a zero byte) before the cut is whole.
  std::vector<std::uint8_t> padded = bytes_of(cfhtml::build_block("<b>small</b>"));
  padded.resize(kMaxClipboardBytes + 100, 0);
  auto sent = w.run({
      [&] { w.clipboard.copy_from_elsewhere({{html, cut}, {kUnicodeTextFormat, utf8_to_utf16le("alt")}}); },
      [&] { w.clipboard.copy_from_elsewhere({{html, padded}}); },
  });
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].format, ClipFormat::Html);
  EXPECT_EQ(sent[0].data.size(), kMaxClipboardBytes + 1);
  EXPECT_EQ(sent[1], html_copy("<b>small</b>", "small"));

  auto state = std::make_shared<ClipboardState>();
  auto channel = std::make_shared<test::FakeChannel>();
  test::forward({std::move(sent[0])}, state, channel);
  EXPECT_EQ(channel->messages(), (std::vector<Message>{Message{Message::Refused{1, "the clipboard holds more than 32 MB"}}}));
}

TEST(ClipboardWatcher, AClipboardHeldElsewhereSkipsThatChange) {
  LogCapture logs;
  WatcherRun w;
  auto sent = w.run({
      [&] {
        w.clipboard.copy_text_from_elsewhere("lost");
        w.clipboard.refuse_opens = 12;
      },
      [&] { w.clipboard.copy_text_from_elsewhere("next"); },
  });
  EXPECT_EQ(sent, (std::vector<ClipContent>{text_copy("next")}));
  auto failed = logs.with_message("could not read the clipboard this time");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("err"), "another application is holding the clipboard");
  // 12 attempts with 11 sleeps of 10 ms between them, then one successful open for "next".
  EXPECT_EQ(w.clipboard.open_attempts, 13);
  EXPECT_EQ(std::count(w.sleeps.begin(), w.sleeps.end(), std::chrono::milliseconds(10)), 11);
  EXPECT_EQ(w.clipboard.closes, 1);
}

TEST(ClipboardWatcher, OpenSucceedsOnTheLastAttempt) {
  WatcherRun w;
  auto sent = w.run({[&] {
    w.clipboard.copy_text_from_elsewhere("late");
    w.clipboard.refuse_opens = 11;
  }});
  EXPECT_EQ(sent, (std::vector<ClipContent>{text_copy("late")}));
}

TEST(ClipboardWatcher, ViewerCopyIsOwnWriteThenRepeatAndTrimmedHtmlComesBackAsNew) {
  LogCapture logs;
  WatcherRun w;
  ClipboardAccess direct{&w.clipboard, [](std::chrono::milliseconds) {}};
  auto sent = w.run({
      [&] { service::apply_viewer_copy(*w.state, 1, text_copy("from viewer"), direct); },
      [&] { w.clipboard.copy_text_from_elsewhere("from viewer"); },
      [&] { service::apply_viewer_copy(*w.state, 2, html_copy(" <b>pad</b>\n", std::nullopt), direct); },
      [&] { w.clipboard.copy_text_from_elsewhere("mine"); },
  });
  EXPECT_EQ(sent, (std::vector<ClipContent>{html_copy("<b>pad</b>", "pad"), text_copy("mine")}));
  EXPECT_EQ(logs.with_message("clipboard change was our own write; not sending it back").size(), 1u);
}

TEST(ClipboardWatcher, PoisonedGuardStopsIt) {
  LogCapture logs;
  WatcherRun w;
  auto sent = w.run({
      [&] {
        w.state->guard.mark_poisoned();
        w.clipboard.copy_text_from_elsewhere("x");
      },
      [&] { ADD_FAILURE() << "the watcher went on after a poisoned guard"; },
  });
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(logs.with_message("clipboard guard poisoned; stopping the watcher").size(), 1u);
}

TEST(ClipboardWatcher, StopsWhenTheReceiverIsGone) {
  MemoryClipboard clipboard;
  auto state = std::make_shared<ClipboardState>();
  auto [tx, rx] = make_snapshot_queue();
  rx = SnapshotReceiver();
  int polls = 0;
  ClipboardAccess access{&clipboard, [&](std::chrono::milliseconds) {
                           if (++polls > 5) state->active = false;
                           clipboard.copy_text_from_elsewhere("copy " + std::to_string(polls));
                         }};
  service::watch_clipboard(state, std::move(tx), access);
  EXPECT_EQ(polls, 1);
}

TEST(ClipboardWatcher, ClosingStopsItWithinOnePollWhileTheClipboardKeepsChanging) {
  MemoryClipboard clipboard;
  auto state = std::make_shared<ClipboardState>();
  auto [tx, rx] = make_snapshot_queue();
  int polls = 0;
  ClipboardAccess access{&clipboard, [&](std::chrono::milliseconds) {
                           ++polls;
                           clipboard.copy_text_from_elsewhere("copy " + std::to_string(polls));
                           if (polls == 3) service::on_close(*state);
                         }};
  service::watch_clipboard(state, std::move(tx), access);
  EXPECT_EQ(polls, 3);
}

}  // namespace
}  // namespace clipboard
