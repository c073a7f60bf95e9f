// An in-memory clipboard behind the clipboard seam: formats as byte blocks, a sequence number that
// moves on every change, another program's hold as a number of refused opens, and failures to inject
// into the writer's steps; a read limit past which blocks come cut. Records every open and close,
// and the sleeps asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/backend.h"
#include "clipboard/utf16.h"

namespace clipboard::test {

class MemoryClipboard final : public ClipboardBackend {
 public:
  std::uint32_t sequence_number() override {
    std::lock_guard l(mutex);
    return sequence;
  }
  FormatId register_format(std::string_view name) override {
    std::lock_guard l(mutex);
    auto it = names.find(std::string(name));
    if (it != names.end()) return it->second;
    const FormatId id = 0xC000 + static_cast<FormatId>(names.size());
    names.emplace(std::string(name), id);
    return id;
  }
  bool open() override {
    std::lock_guard l(mutex);
    ++open_attempts;
    if (refuse_opens > 0) {
      --refuse_opens;
      return false;
    }
    is_open = true;
    return true;
  }
  void close() override {
    std::lock_guard l(mutex);
    is_open = false;
    ++closes;
    if (changed) ++sequence;
    changed = false;
  }
  bool format_available(FormatId format) override {
    std::lock_guard l(mutex);
    return formats.count(format) != 0;
  }
  std::optional<Block> get_bytes(FormatId format) override {
    std::lock_guard l(mutex);
    auto it = formats.find(format);
    if (it == formats.end() || it->second.empty()) return std::nullopt;
    if (it->second.size() <= read_limit) return Block{it->second};
    return Block{std::vector<std::uint8_t>(it->second.begin(), it->second.begin() + read_limit), true};
  }
  std::optional<std::int64_t> empty() override {
    std::lock_guard l(mutex);
    if (fail_empty) return 0x80070005;
    formats.clear();
    changed = true;
    return std::nullopt;
  }
  std::optional<SetFailure> set_bytes(FormatId format, std::span<const std::uint8_t> bytes) override {
    std::lock_guard l(mutex);
    if (fail_set && fail_set(format)) return *fail_set_with;
    formats[format].assign(bytes.begin(), bytes.end());
    changed = true;
    return std::nullopt;
  }

  // What another program does: replaces the content and moves the sequence number.
  void copy_from_elsewhere(std::map<FormatId, std::vector<std::uint8_t>> content) {
    std::lock_guard l(mutex);
    formats = std::move(content);
    ++sequence;
  }
  void copy_text_from_elsewhere(const std::string& text) { copy_from_elsewhere({{kUnicodeTextFormat, utf8_to_utf16le(text)}}); }
  std::optional<std::string> text() {
    auto block = get_bytes(kUnicodeTextFormat);
    if (!block) return std::nullopt;
    return utf16le_to_utf8(block->bytes);
  }

  std::mutex mutex;
  std::map<std::string, FormatId> names;
  std::map<FormatId, std::vector<std::uint8_t>> formats;
  std::uint32_t sequence = 100;
  bool is_open = false;
  bool changed = false;
  int refuse_opens = 0;
  int open_attempts = 0;
  int closes = 0;
  bool fail_empty = false;
  std::function<bool(FormatId)> fail_set;
  std::optional<SetFailure> fail_set_with;
  // Blocks longer than this are handed over cut, as the X11 clipboard does past the limit.
  std::size_t read_limit = SIZE_MAX;
};

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace clipboard::test
