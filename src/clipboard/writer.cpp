#include "clipboard/writer.h"

#include <fmt/format.h>

#include "clipboard/cfhtml.h"
#include "clipboard/utf16.h"
#include "clipboard/watcher.h"
#include "common/log.h"
#include "common/os_error.h"

namespace clipboard::service {

namespace {

constexpr std::string_view kTarget = "velkarion_connect_agent::clipboard::service";

// A failed system step: its name over the system's text for the code.
common::Error step_error(std::string step, std::int64_t code) {
  return common::Error(common::os_error_text(static_cast<int>(code))).context(std::move(step));
}

common::Status set_bytes(ClipboardBackend& clipboard, FormatId format, std::span<const std::uint8_t> bytes,
                         std::string_view format_name) {
  auto failure = clipboard.set_bytes(format, bytes);
  if (!failure) return common::ok();
  switch (failure->step) {
    case SetFailure::Step::Alloc:
      return step_error("GlobalAlloc", failure->code);
    case SetFailure::Step::Lock:
      return common::make_error("GlobalLock returned nothing for {} bytes", bytes.size());
    case SetFailure::Step::Set:
      break;
  }
  return step_error(fmt::format("SetClipboardData({})", format_name), failure->code);
}

common::Status write_open(ClipboardBackend& clipboard, FormatId html_format, const ClipContent& content) {
  if (auto failed = clipboard.empty()) return step_error("EmptyClipboard", *failed);
  switch (content.format) {
    case ClipFormat::Image:
      return common::Error("images are not written to the clipboard yet");
    case ClipFormat::Text:
      return set_unicode_text(clipboard, lossy_utf8(content.data));
    case ClipFormat::Html:
      break;
  }
  const std::string fragment = lossy_utf8(content.data);
  const std::string block = cfhtml::build_block(fragment);
  auto html = set_bytes(clipboard, html_format,
                        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()),
                        kHtmlFormatName);
  if (!html) return html;
  return set_unicode_text(clipboard, content.text ? *content.text : cfhtml::html_to_text(fragment));
}

}  // namespace

common::Status set_unicode_text(ClipboardBackend& clipboard, std::string_view text) {
  const std::vector<std::uint8_t> units = utf8_to_utf16le(text);
  return set_bytes(clipboard, kUnicodeTextFormat, units, "CF_UNICODETEXT");
}

common::Status write_clipboard(const ClipContent& content, const ClipboardAccess& access) {
  const FormatId html_format = access.backend->register_format(kHtmlFormatName);
  auto opened = open_clipboard(access);
  if (!opened) return std::move(opened).error();
  // The clipboard closes when `opened` goes, also when a step fails or throws.
  return write_open(**opened, html_format, content);
}

common::Status write_clipboard(const ClipContent& content) { return write_clipboard(content, system_access()); }

bool apply_viewer_copy(ClipboardState& state, std::uint64_t seq, ClipContent content, const ClipboardAccess& access) {
  if (content.format == ClipFormat::Image) {
    VCA_INFO(kTarget, "an image was received but writing images is not implemented yet", {"seq", seq});
    return false;
  }
  {
    // Before the write: the watcher may notice the change as soon as it is made.
    auto guard = state.guard.lock();
    if (!guard.poisoned()) {
      const Fingerprint print = fingerprint(content);
      guard->own_write = print;
      guard->last_fingerprint = print;
    }
  }
  auto written = write_clipboard(content, access);
  if (written) {
    VCA_INFO(kTarget, "clipboard updated from the viewer", {"seq", seq}, {"format", wire_name(content.format)},
             {"bytes", content.data.size()});
    return true;
  }
  VCA_WARN(kTarget, "could not write the clipboard", {"err", written.error().to_string()}, {"seq", seq});
  auto guard = state.guard.lock();
  if (!guard.poisoned()) {
    guard->own_write.reset();
    guard->last_fingerprint.reset();
  }
  return false;
}

bool apply_viewer_copy(ClipboardState& state, std::uint64_t seq, ClipContent content) {
  return apply_viewer_copy(state, seq, std::move(content), system_access());
}

}  // namespace clipboard::service
