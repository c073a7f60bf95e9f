// The scan of a WebSocket client's inbound bytes for frames over 16 MiB: the opening answer, then
// frame headers of every length form, fed whole or a byte at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signaling/frame_limit.h"

namespace signaling {
namespace {

using Bytes = std::vector<unsigned char>;

const std::string kAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// A frame header (text, FIN) declaring `length` bytes in the shortest length form, or in `form`
// (125, 126 or 127) when given; with a masking key when `masked`.
Bytes header(uint64_t length, bool masked = false, int form = 0) {
  Bytes h{0x81};
  const unsigned char mask = masked ? 0x80 : 0x00;
  if (form == 0) form = length <= 125 ? 125 : length <= 0xffff ? 126 : 127;
  if (form == 125) {
    h.push_back(static_cast<unsigned char>(mask | length));
  } else if (form == 126) {
    h.push_back(mask | 126);
    h.push_back(static_cast<unsigned char>(length >> 8));
    h.push_back(static_cast<unsigned char>(length));
  } else {
    h.push_back(mask | 127);
    for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<unsigned char>(length >> shift));
  }
  if (masked) h.insert(h.end(), {1, 2, 3, 4});
  return h;
}

Bytes frame(size_t length, bool masked = false) {
  Bytes f = header(length, masked);
  f.insert(f.end(), length, 'a');
  return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes answer() { return Bytes(kAnswer.begin(), kAnswer.end()); }

// What the scanner passes on of `bytes`, fed in pieces of `piece` bytes (0: all at once).
size_t passed(const Bytes& bytes, size_t piece, bool* failed = nullptr) {
  FrameScanner scanner;
  size_t total = 0;
  const size_t step = piece == 0 ? bytes.size() : piece;
  for (size_t at = 0; at < bytes.size(); at += step) {
    const size_t n = std::min(step, bytes.size() - at);
    const size_t ok = scanner.scan({bytes.data() + at, n});
    total += ok;
    if (ok < n) break;
  }
  if (failed) *failed = scanner.failed();
  return total;
}

TEST(FrameScanner, PassesFramesUpToTheLimitAndStopsAtTheLengthOfALargerOne) {
  constexpr uint64_t kMax = kInboundFrameMax;
  const std::string near_miss_text = "HTTP/1.1 101 S\r\n\r\r\n\r\n";
  const Bytes near_miss(near_miss_text.begin(), near_miss_text.end());
  const Bytes lead = cat({answer(), frame(5), frame(300), frame(0), frame(7, /*masked=*/true)});
  struct Case {
    const char* name;
    Bytes bytes;
    bool fails;
    size_t passed;  // when it fails
  };
  const Case cases[] = {
      {"small frames of every length form", lead, false, 0},
      // The header alone is scanned: the payload it declares need not follow.
      {"a 64-bit length of exactly the limit", cat({lead, header(kMax)}), false, 0},
      {"a 64-bit length of one byte more", cat({lead, header(kMax + 1)}), true, lead.size() + 9},
      {"the largest 64-bit length", cat({lead, header(~0ull, false, 127)}), true, lead.size() + 9},
      {"a masked header over the limit", cat({lead, header(kMax + 1, true)}), true, lead.size() + 9},
      // "\r\n\r" then "\r\n\r\n": the blank line ends with the seventh byte after the status.
      {"the answer's blank line right after a near miss",
       cat({near_miss, header(kMax + 1)}), true, near_miss.size() + 9},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      bool failed = false;
      const size_t n = passed(c.bytes, piece, &failed);
      EXPECT_EQ(failed, c.fails);
      EXPECT_EQ(n, c.fails ? c.passed : c.bytes.size());
    }
  }
}

// Frames follow only an answer of status 101. Any other answer is a refusal whose body goes up
// untouched, even when it reads as the header of a huge frame, so the WebSocket layer reports it.
TEST(FrameScanner, OnlyASwitchingAnswerIsFollowedByFrames) {
  const Bytes body{0x82, 0x7F, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'x', 'y'};
  struct Case {
    std::string answer;
    bool scanned;
  };
  const Case cases[] = {
      {kAnswer, true},
      {"HTTP/1.1 101\r\nUpgrade: websocket\r\n\r\n", true},
      {"HTTP/1.1 403 Forbidden\r\nContent-Type: application/octet-stream\r\nContent-Length: 12\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\n\r\n", false},
      {"HTTP/1.1 1010 Odd\r\n\r\n", false},
      {"HTTP/1.1 302 Found\r\nLocation: /101 \r\n\r\n", false},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(c.answer.substr(0, c.answer.find('\r')) + ", pieces of " + std::to_string(piece));
      const Bytes bytes = cat({Bytes(c.answer.begin(), c.answer.end()), body});
      bool failed = false;
      const size_t n = passed(bytes, piece, &failed);
      EXPECT_EQ(failed, c.scanned);
      EXPECT_EQ(n, c.scanned ? c.answer.size() + 9 : bytes.size());
    }
  }
}

TEST(FrameScanner, AFailedScanPassesNothingMore) {
  FrameScanner scanner;
  const Bytes big = cat({answer(), header(kInboundFrameMax + 1)});
  EXPECT_LT(scanner.scan(big), big.size());
  ASSERT_TRUE(scanner.failed());
  const Bytes more = frame(3);
  EXPECT_EQ(scanner.scan(more), 0u);
}

}  // namespace
}  // namespace signaling
