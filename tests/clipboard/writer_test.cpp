#include "clipboard/writer.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clipboard/cfhtml.h"
#include "clipboard/fake_channel.h"
#include "clipboard/memory_clipboard.h"
#include "clipboard/utf16.h"
#include "support/log_capture.h"

namespace clipboard {
namespace {

using test::bytes_of;
using test::MemoryClipboard;
using test::text_copy;
using test_support::LogCapture;

struct Writer {
  MemoryClipboard clipboard;
  ClipboardAccess access{&clipboard, [](std::chrono::milliseconds) {}};
  FormatId html() { return clipboard.register_format(kHtmlFormatName); }
  std::string html_block() {
    auto b = clipboard.get_bytes(html());
    return b ? std::string(b->bytes.begin(), b->bytes.end()) : "<none>";
  }
};

TEST(ClipboardWriter, TextAndHtmlLandInTheirFormats) {
  struct Case {
    ClipContent content;
    std::optional<std::string> block;  // the CF_HTML block, when html
    std::string text;
  };
  const std::vector<Case> cases = {
      // The text field of a text copy is not used; invalid UTF-8 becomes U+FFFD.
      {ClipContent{bytes_of("a\xFFz"), "ignored", ClipFormat::Text}, std::nullopt, "a\xEF\xBF\xBDz"},
      {ClipContent{bytes_of("<p>one</p><p>two</p>"), std::nullopt, ClipFormat::Html},
       cfhtml::build_block("<p>one</p><p>two</p>"), "one\ntwo"},
      // A text alternative, also an empty one, is written unchanged.
      {ClipContent{bytes_of("<b>x</b>"), "", ClipFormat::Html}, cfhtml::build_block("<b>x</b>"), ""},
      {ClipContent{bytes_of("<b>\xC3\xA9</b>"), "\xC3\xA9!", ClipFormat::Html}, cfhtml::build_block("<b>\xC3\xA9</b>"),
       "\xC3\xA9!"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.clipboard.copy_text_from_elsewhere("old");
    ASSERT_TRUE(service::write_clipboard(c.content, w.access));
    EXPECT_EQ(w.clipboard.text(), c.text);
    if (c.block) {
      EXPECT_EQ(w.html_block(), *c.block);
    } else {
      EXPECT_FALSE(w.clipboard.format_available(w.html()));
    }
    EXPECT_EQ(w.clipboard.formats.size(), c.block ? 2u : 1u);
    EXPECT_FALSE(w.clipboard.is_open);
  }
  // The text block ends in exactly one zero unit.
  Writer w;
  ASSERT_TRUE(service::write_clipboard(text_copy("hi"), w.access));
  EXPECT_EQ(w.clipboard.formats[kUnicodeTextFormat], (std::vector<std::uint8_t>{'h', 0, 'i', 0, 0, 0}));
}

TEST(ClipboardWriter, EveryFailingStepNamesItselfAndClosesTheClipboard) {
  const FormatId html_id = 0xC000;  // the first name the memory clipboard registers
  struct Case {
    const char* name;
    std::function<void(MemoryClipboard&)> arrange;
    ClipContent content;
    std::string error;
    std::optional<std::string> left_text;
  };
  auto fail = [](std::function<bool(FormatId)> which, SetFailure::Step step) {
    return [which, step](MemoryClipboard& c) {
      c.fail_set = which;
      c.fail_set_with = SetFailure{step, 0x80070008};
    };
  };
  auto any = [](FormatId) { return true; };
  const ClipContent html{bytes_of("<b>x</b>"), "x", ClipFormat::Html};
  const std::vector<Case> cases = {
      {"held", [](MemoryClipboard& c) { c.refuse_opens = 12; }, text_copy("t"),
       "another application is holding the clipboard", "old"},
      {"empty", [](MemoryClipboard& c) { c.fail_empty = true; }, text_copy("t"), "EmptyClipboard", "old"},
      {"alloc", fail(any, SetFailure::Step::Alloc), text_copy("t"), "GlobalAlloc", std::nullopt},
      {"lock", fail(any, SetFailure::Step::Lock), text_copy("hello"), "GlobalLock returned nothing for 12 bytes",
       std::nullopt},
      {"set text", fail(any, SetFailure::Step::Set), text_copy("t"), "SetClipboardData(CF_UNICODETEXT)", std::nullopt},
      {"set html", fail([=](FormatId f) { return f == html_id; }, SetFailure::Step::Set), html,
       "SetClipboardData(HTML Format)", std::nullopt},
      {"image", [](MemoryClipboard&) {}, ClipContent{{1, 2}, std::nullopt, ClipFormat::Image},
       "images are not written to the clipboard yet", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    ASSERT_EQ(w.html(), html_id);
    w.clipboard.copy_text_from_elsewhere("old");
    c.arrange(w.clipboard);
    auto written = service::write_clipboard(c.content, w.access);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), c.error);
    EXPECT_FALSE(w.clipboard.is_open);
    EXPECT_EQ(w.clipboard.closes, c.error == "another application is holding the clipboard" ? 0 : 1);
    EXPECT_EQ(w.clipboard.text(), c.left_text);
  }
  // The text alternative failing after the HTML went leaves the HTML alone.
  Writer w;
  fail([](FormatId f) { return f == kUnicodeTextFormat; }, SetFailure::Step::Set)(w.clipboard);
  auto written = service::write_clipboard(html, w.access);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "SetClipboardData(CF_UNICODETEXT)");
  EXPECT_EQ(w.html_block(), cfhtml::build_block("<b>x</b>"));
  EXPECT_FALSE(w.clipboard.is_open);
}

TEST(ClipboardApplyViewerCopy, FingerprintsAreStoredBeforeTheWriteAndClearedAfterAFailedOne) {
  LogCapture logs;
  Writer w;
  ClipboardState state;
  const ClipContent copy = text_copy("pasted");
  std::optional<Fingerprints> during;
  w.clipboard.fail_set = [&](FormatId) {
    during = *state.guard.lock();
    return false;
  };
  EXPECT_TRUE(service::apply_viewer_copy(state, 4, copy, w.access));
  ASSERT_TRUE(during);
  EXPECT_EQ(during->own_write, fingerprint(copy));
  EXPECT_EQ(during->last_fingerprint, fingerprint(copy));
  auto updated = logs.with_message("clipboard updated from the viewer");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].field("seq"), "4");
  EXPECT_EQ(updated[0].field("format"), "text");
  EXPECT_EQ(updated[0].field("bytes"), "6");

  w.clipboard.refuse_opens = 12;
  EXPECT_FALSE(service::apply_viewer_copy(state, 5, text_copy("other"), w.access));
  EXPECT_FALSE(state.guard.lock()->own_write);
  EXPECT_FALSE(state.guard.lock()->last_fingerprint);
  auto warned = logs.with_message("could not write the clipboard");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("err"), "another application is holding the clipboard");
  EXPECT_EQ(warned[0].field("seq"), "5");
}

TEST(ClipboardApplyViewerCopy, ImageIsNotWrittenAndPoisonedGuardStillWrites) {
  LogCapture logs;
  Writer w;
  ClipboardState state;
  EXPECT_FALSE(service::apply_viewer_copy(state, 3, ClipContent{{1}, std::nullopt, ClipFormat::Image}, w.access));
  EXPECT_EQ(w.clipboard.open_attempts, 0);
  EXPECT_EQ(logs.with_message("an image was received but writing images is not implemented yet").size(), 1u);

  state.guard.mark_poisoned();
  EXPECT_TRUE(service::apply_viewer_copy(state, 6, text_copy("still"), w.access));
  EXPECT_EQ(w.clipboard.text(), "still");
}

}  // namespace
}  // namespace clipboard
