// The clipboard as the watcher and the writer see it: the few calls of the Windows clipboard, behind
// one seam so that the rules built on them (retries, snapshot reading, the writer's steps) stay
// portable. The Windows backend calls the system clipboard; the Linux one serves the X11 CLIPBOARD
// selection; tests use an in-memory clipboard.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace clipboard {

// A clipboard format identifier, as RegisterClipboardFormatW returns them (0: none).
using FormatId = std::uint32_t;
// The system's UTF-16 text format: code units with one terminating zero unit.
inline constexpr FormatId kUnicodeTextFormat = 13;
// The registered name of the CF_HTML layout.
inline constexpr std::string_view kHtmlFormatName = "HTML Format";

// A format's memory block as read. A backend may stop reading past the largest copy taken
// (kMaxClipboardBytes): the X11 clipboard does, since there the owner decides how much it offers, and
// marks the block `cut`; such a block always holds more than kMaxClipboardBytes bytes.
struct Block {
  std::vector<std::uint8_t> bytes;
  bool cut = false;
};

// Why putting bytes on the clipboard failed; `code` is the system's error code as an HRESULT.
struct SetFailure {
  enum class Step { Alloc, Lock, Set };
  Step step = Step::Set;
  std::int64_t code = 0;
};

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;

  // Changes whenever the clipboard's content changes (GetClipboardSequenceNumber).
  virtual std::uint32_t sequence_number() = 0;
  // The identifier of a named format; the same name gives the same identifier. 0 when refused.
  virtual FormatId register_format(std::string_view name) = 0;
  // One attempt at opening the clipboard for the calling thread; false when another holds it.
  virtual bool open() = 0;
  // Ends what open began (and publishes what was set meanwhile).
  virtual void close() = 0;
  // With the clipboard open.
  virtual bool format_available(FormatId format) = 0;
  // The bytes of a format's memory block; nothing when there is no handle, it is empty or cannot be
  // locked.
  virtual std::optional<Block> get_bytes(FormatId format) = 0;
  // EmptyClipboard; on failure the system's error code as an HRESULT.
  virtual std::optional<std::int64_t> empty() = 0;
  // Puts a copy of `bytes` under `format`.
  virtual std::optional<SetFailure> set_bytes(FormatId format, std::span<const std::uint8_t> bytes) = 0;
};

// The clipboard calls with the sleeps between them, which tests replace.
struct ClipboardAccess {
  ClipboardBackend* backend = nullptr;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The process's clipboard: the platform backend and real sleeps.
ClipboardAccess system_access();

namespace detail {
// The platform backend (one per process).
ClipboardBackend& system_backend();
}  // namespace detail

}  // namespace clipboard
