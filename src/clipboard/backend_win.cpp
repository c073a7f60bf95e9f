// The Windows clipboard: each seam call is one system call (or the short run that moving bytes
// into and out of global memory takes).
#include <windows.h>

#include <cstring>
#include <string>
#include <utility>

#include "clipboard/backend.h"
#include "common/wide.h"

namespace clipboard {

namespace {

std::int64_t last_error_hresult() { return static_cast<std::int64_t>(HRESULT_FROM_WIN32(GetLastError())); }

class WindowsClipboard final : public ClipboardBackend {
 public:
  std::uint32_t sequence_number() override { return GetClipboardSequenceNumber(); }

  FormatId register_format(std::string_view name) override {
    const std::wstring wide = common::to_wide(name);
    return RegisterClipboardFormatW(wide.c_str());
  }

  bool open() override { return OpenClipboard(nullptr) != 0; }
  void close() override { CloseClipboard(); }  // a failure leaves nothing to undo

  bool format_available(FormatId format) override { return IsClipboardFormatAvailable(format) != 0; }

  std::optional<Block> get_bytes(FormatId format) override {
    HANDLE handle = GetClipboardData(format);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return std::nullopt;
    const SIZE_T size = GlobalSize(handle);
    if (size == 0) return std::nullopt;
    const void* locked = GlobalLock(handle);
    if (locked == nullptr) return std::nullopt;
    std::vector<std::uint8_t> bytes(size);
    std::memcpy(bytes.data(), locked, size);
    GlobalUnlock(handle);
    return Block{std::move(bytes)};
  }

  std::optional<std::int64_t> empty() override {
    if (EmptyClipboard()) return std::nullopt;
    return last_error_hresult();
  }

  std::optional<SetFailure> set_bytes(FormatId format, std::span<const std::uint8_t> bytes) override {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    if (block == nullptr) return SetFailure{SetFailure::Step::Alloc, last_error_hresult()};
    void* locked = GlobalLock(block);
    if (locked == nullptr) {
      const std::int64_t code = last_error_hresult();
      GlobalFree(block);
      return SetFailure{SetFailure::Step::Lock, code};
    }
    std::memcpy(locked, bytes.data(), bytes.size());
    GlobalUnlock(block);
    // After a successful call the system owns the block; after a failed one it is still ours.
    if (SetClipboardData(format, block) == nullptr) {
      const std::int64_t code = last_error_hresult();
      GlobalFree(block);
      return SetFailure{SetFailure::Step::Set, code};
    }
    return std::nullopt;
  }
};

}  // namespace

namespace detail {

ClipboardBackend& system_backend() {
  static WindowsClipboard clipboard;
  return clipboard;
}

}  // namespace detail

}  // namespace clipboard
