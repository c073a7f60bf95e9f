/*
 * Walks the received byte stream as a state machine to find the declared length of each WebSocket
 * frame before its payload is passed on. It reads the status line of the opening answer, skips to
 * the blank line, then alternates between frame headers and payloads. All progress is kept in the
 * scanner's fields, so a read may end at any byte, even inside a length field. One scanner
 * therefore serves one connection and must get the bytes in order, each once.
 */
#include "signaling/frame_limit.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace signaling {
namespace {

class FrameLimitCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "signaling.frame_limit"; }
  std::string message(int) const override { return "an inbound frame is larger than 16 MiB"; }
};

// Bytes of the header up to the end of its length field, from its first two bytes.
size_t length_field_end(const unsigned char* header) {
  // The low seven bits are the length itself up to 125; 126 announces two more length bytes and
  // 127 eight more. The top bit is the mask flag and is left out.
  switch (header[1] & 0x7f) {
    case 126: return 4;
    case 127: return 10;
    default: return 2;
  }
}

// Whether the start of a status line, "<version> <status> <reason>", gives the status 101.
bool switches_protocols(std::string_view start) {
  const size_t space = start.find(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view rest = start.substr(space + 1);
  // The character after the code is checked too, so "1010" does not count as 101.
  return rest.substr(0, 3) == "101" && (rest.size() == 3 || rest[3] == ' ');
}

uint64_t payload_length(const unsigned char* header) {
  const unsigned len7 = header[1] & 0x7f;
  if (len7 < 126) return len7;
  const size_t end = length_field_end(header);
  uint64_t length = 0;
  // The extended length is big-endian: bytes 0x01 0x00 after a 126 give 256.
  for (size_t i = 2; i < end; ++i) length = (length << 8) | header[i];
  return length;
}

}  // namespace

boost::system::error_code frame_too_large_error() {
  // Error categories are compared by identity, so all these errors must share this one object.
  static const FrameLimitCategory category;
  return {1, category};
}

size_t FrameScanner::scan(std::span<const unsigned char> bytes) {
  if (failed_) return 0;
  size_t i = 0;
  while (i < bytes.size()) {
    switch (phase_) {
      case Phase::Answer: {
        // The opening answer has no body: it ends at its first blank line.
        static constexpr unsigned char kBlankLine[] = {'\r', '\n', '\r', '\n'};
        const unsigned char c = bytes[i++];
        if (!status_read_) {
          if (c != '\r' && c != '\n' && status_have_ < sizeof status_line_) status_line_[status_have_++] = c;
          if (c == '\r' || c == '\n' || status_have_ == sizeof status_line_) {
            status_read_ = true;
            if (!switches_protocols({reinterpret_cast<const char*>(status_line_), status_have_})) {
              phase_ = Phase::Refused;
              break;
            }
          }
        }
        // A mismatching '\r' may itself begin the blank line, so it counts as 1: after "\r\n\r",
        // another '\r' restarts the match instead of losing it.
        if (c == kBlankLine[blank_line_matched_]) ++blank_line_matched_;
        else blank_line_matched_ = c == '\r' ? 1 : 0;
        if (blank_line_matched_ == 4) phase_ = Phase::Header;
        break;
      }
      case Phase::Header: {
        // A masking key is skipped while still in the Header phase, across several calls if need
        // be; payload_left_ already holds the length of the frame it belongs to.
        if (mask_left_ > 0) {
          const size_t take = std::min(mask_left_, bytes.size() - i);
          mask_left_ -= take;
          i += take;
          if (mask_left_ == 0) phase_ = payload_left_ > 0 ? Phase::Payload : Phase::Header;
          break;
        }
        // The byte is stored before `i` moves, so a refusal returns a count without it: a ten-byte
        // header declaring 16 MiB + 1 yields 9. The test for two bytes comes first because
        // header_[1] decides the length of the rest.
        header_[header_have_++] = bytes[i];
        if (header_have_ < 2 || header_have_ < length_field_end(header_)) {
          ++i;
          break;
        }
        // The length is complete with this byte.
        const uint64_t length = payload_length(header_);
        if (length > kInboundFrameMax) {
          failed_ = true;
          return i;
        }
        ++i;
        header_have_ = 0;
        payload_left_ = length;
        mask_left_ = (header_[1] & 0x80) ? 4 : 0;
        // An empty frame without a mask has nothing to skip, so the next byte starts a new header.
        if (mask_left_ == 0 && payload_left_ > 0) phase_ = Phase::Payload;
        break;
      }
      case Phase::Refused:
        return bytes.size();
      case Phase::Payload: {
        const uint64_t take = std::min<uint64_t>(payload_left_, bytes.size() - i);
        payload_left_ -= take;
        i += static_cast<size_t>(take);
        if (payload_left_ == 0) phase_ = Phase::Header;
        break;
      }
    }
  }
  return i;
}

}  // namespace signaling
