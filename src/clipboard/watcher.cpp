#include "clipboard/watcher.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "clipboard/cfhtml.h"
#include "clipboard/utf16.h"
#include "common/log.h"

namespace clipboard {

ClipboardAccess system_access() {
  return ClipboardAccess{&detail::system_backend(),
                         [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }};
}

}  // namespace clipboard

namespace clipboard::service {

namespace {

constexpr std::string_view kTarget = "velkarion_connect_agent::clipboard::service";
constexpr int kOpenAttempts = 12;
constexpr std::chrono::milliseconds kOpenRetry{10};
constexpr std::chrono::milliseconds kPoll{200};

enum class Triage { New, OwnWrite, Repeat, Poisoned };

Triage triage(ClipboardState& state, const ClipContent& snapshot) {
  auto guard = state.guard.lock();
  if (guard.poisoned()) return Triage::Poisoned;
  const Fingerprint print = fingerprint(snapshot);
  if (guard->own_write == print) {
    guard->own_write.reset();
    return Triage::OwnWrite;
  }
  if (guard->last_fingerprint == print) return Triage::Repeat;
  guard->last_fingerprint = print;
  guard->own_write.reset();
  return Triage::New;
}

}  // namespace

common::Result<OpenClipboard> open_clipboard(const ClipboardAccess& access) {
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    if (access.backend->open()) return OpenClipboard(*access.backend);
    if (attempt < kOpenAttempts) access.sleep(kOpenRetry);
  }
  return common::Error("another application is holding the clipboard");
}

std::optional<std::string> read_unicode_text(ClipboardBackend& clipboard) {
  if (!clipboard.format_available(kUnicodeTextFormat)) return std::nullopt;
  auto block = clipboard.get_bytes(kUnicodeTextFormat);
  if (!block) return std::nullopt;
  // A cut text is still longer than the largest copy: it is refused as too large.
  return utf16le_to_utf8(block->bytes);
}

std::optional<ClipContent> read_snapshot(ClipboardBackend& clipboard, FormatId html_format) {
  if (html_format != 0 && clipboard.format_available(html_format)) {
    if (auto block = clipboard.get_bytes(html_format)) {
      std::vector<std::uint8_t>& bytes = block->bytes;
      // The memory block may be larger than what was put in it.
      auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
      if (block->cut && zero == bytes.end()) {
        // Whatever fragment the first part yields may be a piece of a larger one: the copy is what was
        // read, past the limit, so that it is refused as too large.
        return ClipContent{std::move(bytes), std::nullopt, ClipFormat::Html};
      }
      const std::string html = lossy_utf8(std::span<const std::uint8_t>(bytes.data(), zero - bytes.begin()));
      std::string fragment = cfhtml::extract_fragment(html);
      if (!fragment.empty()) {
        std::optional<std::string> text = read_unicode_text(clipboard);
        if (!text) text = cfhtml::html_to_text(fragment);
        return ClipContent{std::vector<std::uint8_t>(fragment.begin(), fragment.end()), std::move(text),
                           ClipFormat::Html};
      }
    }
  }
  auto text = read_unicode_text(clipboard);
  if (!text || text->empty()) return std::nullopt;
  return ClipContent{std::vector<std::uint8_t>(text->begin(), text->end()), std::move(text), ClipFormat::Text};
}

void watch_clipboard(std::shared_ptr<ClipboardState> state, SnapshotSender snapshots, const ClipboardAccess& access) {
  ClipboardBackend& clipboard = *access.backend;
  // Whatever is on the clipboard now was copied before the session: it is never sent.
  std::uint32_t last_seen = clipboard.sequence_number();
  while (state->active.load()) {
    access.sleep(kPoll);
    const std::uint32_t current = clipboard.sequence_number();
    if (current == last_seen) continue;
    const FormatId html_format = clipboard.register_format(kHtmlFormatName);
    std::optional<ClipContent> snapshot;
    {
      auto opened = open_clipboard(access);
      if (!opened) {
        VCA_DEBUG(kTarget, "could not read the clipboard this time", {"err", opened.error().to_string()});
        last_seen = current;
        continue;
      }
      snapshot = read_snapshot(**opened, html_format);
    }
    last_seen = current;
    if (!snapshot) continue;
    switch (triage(*state, *snapshot)) {
      case Triage::Poisoned:
        VCA_WARN(kTarget, "clipboard guard poisoned; stopping the watcher");
        return;
      case Triage::OwnWrite:
        VCA_DEBUG(kTarget, "clipboard change was our own write; not sending it back");
        break;
      case Triage::Repeat:
        break;
      case Triage::New:
        // Only the newest copy is worth sending: one still waiting (the viewer is slow to take the
        // copy before) is replaced, so the queue holds one copy at most however long the wait.
        if (!snapshots.replace(std::move(*snapshot))) return;
        break;
    }
  }
}

void watch_clipboard(std::shared_ptr<ClipboardState> state, SnapshotSender snapshots) {
  watch_clipboard(std::move(state), std::move(snapshots), system_access());
}

}  // namespace clipboard::service
