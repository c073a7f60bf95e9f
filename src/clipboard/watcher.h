// The watcher: follows the machine's clipboard by its sequence number and queues each new copy for
// the viewer in place of one not taken yet; the start content, the agent's own writes and repeats stay
// behind. Also the clipboard opening with retries and the readers that the writer shares.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "clipboard/backend.h"
#include "clipboard/message.h"
#include "clipboard/state.h"
#include "common/result.h"

namespace clipboard::service {

// An open clipboard; closes it when destroyed, on every path.
class OpenClipboard {
 public:
  explicit OpenClipboard(ClipboardBackend& backend) : backend_(&backend) {}
  OpenClipboard(OpenClipboard&& other) noexcept : backend_(std::exchange(other.backend_, nullptr)) {}
  OpenClipboard(const OpenClipboard&) = delete;
  OpenClipboard& operator=(const OpenClipboard&) = delete;
  OpenClipboard& operator=(OpenClipboard&&) = delete;
  ~OpenClipboard() {
    if (backend_ != nullptr) backend_->close();
  }
  ClipboardBackend& operator*() const { return *backend_; }
  ClipboardBackend* operator->() const { return backend_; }

 private:
  ClipboardBackend* backend_;
};

// Up to 12 attempts, 10 ms apart; then "another application is holding the clipboard".
common::Result<OpenClipboard> open_clipboard(const ClipboardAccess& access);

// With the clipboard open: the CF_UNICODETEXT text up to its first zero unit, unpaired surrogates as
// U+FFFD; nothing when the format is absent or unreadable. May be empty.
std::optional<std::string> read_unicode_text(ClipboardBackend& clipboard);

// With the clipboard open: the html copy when "HTML Format" (registered as `html_format`) gives a
// non-empty fragment, else the text copy when the text is not empty, else nothing. An "HTML Format"
// block that the backend cut at the limit gives an html copy of the bytes read, which is too large.
std::optional<ClipContent> read_snapshot(ClipboardBackend& clipboard, FormatId html_format);

// The watcher thread's body: returns once `active` is found false, the guard poisoned, or the
// receiving end of `snapshots` gone.
void watch_clipboard(std::shared_ptr<ClipboardState> state, SnapshotSender snapshots, const ClipboardAccess& access);
void watch_clipboard(std::shared_ptr<ClipboardState> state, SnapshotSender snapshots);

}  // namespace clipboard::service
