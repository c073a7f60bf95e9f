/*
 * Turns text and bytes from the WebRTC stack into plain values and back: ICE server URLs into
 * URIs, candidate lines into structs, an SDP offer into an edited one, RTCP packets into feedback
 * records. Most functions depend on nothing but their arguments; the shared parts are small string
 * helpers and the constant feedback list that edit_offer inserts. Malformed input never throws on
 * purpose: it is put on a skipped list, answered with nothing, or ends the walk. Only
 * PendingFeedback keeps state between calls, holding in bounded space what parse_rtcp produces
 * until a reader takes it.
 */
#include "webrtc/portable.h"

#include <algorithm>

#include <charconv>
#include <cmath>
#include <cstring>

namespace webrtc {

std::string_view to_string(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::Unspecified: return "Unspecified";
    case PeerConnectionState::New: return "New";
    case PeerConnectionState::Connecting: return "Connecting";
    case PeerConnectionState::Connected: return "Connected";
    case PeerConnectionState::Disconnected: return "Disconnected";
    case PeerConnectionState::Failed: return "Failed";
    case PeerConnectionState::Closed: return "Closed";
  }
  // Reached only by a value outside the enumerators above, for example one cast from an integer.
  return "Unspecified";
}

std::string_view to_string(IceGatheringState s) {
  switch (s) {
    case IceGatheringState::New: return "New";
    case IceGatheringState::Gathering: return "Gathering";
    case IceGatheringState::Complete: return "Complete";
  }
  return "New";
}

std::string_view to_string(DataChannelState s) {
  switch (s) {
    case DataChannelState::Connecting: return "Connecting";
    case DataChannelState::Open: return "Open";
    case DataChannelState::Closing: return "Closing";
    case DataChannelState::Closed: return "Closed";
  }
  // An unknown value reads as Closed here, not as the first state as in the gathering version.
  return "Closed";
}

std::string_view to_string(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
  }
  return "host";
}

// ---- ICE servers ----

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: with a signed char, a byte such as 0xC3 would be negative
  // and c >> 4 would index before the start of the hex table. As it is, 0xC3 becomes "%C3" and ':'
  // becomes "%3A".
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Changes ASCII letters only and ignores the locale, so bytes of a multi-byte character pass
  // through untouched.
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// "host", "host:port", "[v6]:port" with nothing that would change the URI's structure.
bool plausible_host_port(std::string_view hp) {
  if (hp.empty()) return false;
  for (char c : hp) {
    if (c == '/' || c == '@' || c == '?' || c == '#' || c == ' ' || c == '%') return false;
  }
  return true;
}

}  // namespace

// Each URL lands in exactly one place: the stun slot, the turn list or the skipped list. One bad
// URL therefore never costs the others of its server.
GstIceServers convert_ice_servers(const std::vector<IceServer>& servers) {
  GstIceServers out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto colon = url.find(':');
      if (colon == std::string::npos) {
        out.skipped.push_back(url);
        continue;
      }
      std::string scheme = lower(std::string_view(url).substr(0, colon));
      std::string_view rest = std::string_view(url).substr(colon + 1);
      if (rest.substr(0, 2) == "//") rest.remove_prefix(2);  // already in the hierarchical form
      std::string_view query;
      // Cuts "h:3478?transport=tcp" into "h:3478" and "transport=tcp" before the host check, which
      // refuses '?'. A bare trailing '?' leaves an empty query and counts as none.
      if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
      }
      if (!plausible_host_port(rest)) {
        out.skipped.push_back(url);
        continue;
      }
      if (scheme == "stun") {
        if (!query.empty()) {
          out.skipped.push_back(url);
          continue;
        }
        // The first usable STUN URL in server order wins; later ones are reported as skipped.
        if (!out.stun) out.stun = "stun://" + std::string(rest);
        else out.skipped.push_back(url);
      } else if (scheme == "turn" || scheme == "turns") {
        std::string q;
        if (!query.empty()) {
          std::string lq = lower(query);
          // Compared as a whole, so a query with a second parameter is skipped too.
          if (lq != "transport=udp" && lq != "transport=tcp") {
            out.skipped.push_back(url);
            continue;
          }
          q = "?" + lq;
        }
        // Encoding keeps a ':' or '@' in the credentials from being read as a separator: user
        // "17:bob" goes in as "17%3Abob". It also means the first '@' after the scheme is the real
        // end of the userinfo, which redact_turn_credentials relies on.
        out.turn.push_back(scheme + "://" + percent_encode(server.username) + ":" +
                           percent_encode(server.credential) + "@" + std::string(rest) + q);
      } else {
        out.skipped.push_back(url);
      }
    }
  }
  return out;
}

std::string redact_turn_credentials(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t a = text.find("turn://", i);
    size_t b = text.find("turns://", i);
    size_t at = std::min(a, b);
    if (at == std::string_view::npos) break;
    size_t start = at + (at == b ? 8 : 7);
    size_t end = start;
    // A space, slash, newline or the end of the text before any '@' means the URI has no userinfo
    // to hide.
    while (end < text.size() && text[end] != '@' && text[end] != ' ' && text[end] != '/' && text[end] != '\n')
      ++end;
    out.append(text.substr(i, start - i));
    if (end < text.size() && text[end] == '@') {
      out += "***";
      // Resumes at the '@' itself, so the next append copies it and the host behind it.
      i = end;
    } else {
      // Nothing was hidden; going on right after the scheme guarantees progress and still finds a
      // later URI.
      i = start;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

// ---- candidates ----

namespace {

// Runs of spaces yield no empty parts. The parts are views into s and must not outlive its text.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) parts.push_back(s.substr(i, j - i));
    i = j;
  }
  return parts;
}

// Succeeds only when the entire text is one number that fits T: "12a", an empty text and an
// overflowing value all fail.
template <typename T>
bool parse_number(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::optional<CandidateInfo> parse_candidate(std::string_view text) {
  if (text.substr(0, 2) == "a=") text.remove_prefix(2);
  if (text.substr(0, 10) == "candidate:") text.remove_prefix(10);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  auto parts = split_spaces(text);
  if (parts.size() < 8 || parts[6] != "typ") return std::nullopt;
  CandidateInfo info;
  info.foundation = std::string(parts[0]);
  // Read into 32 bits, then range checked, so the narrowing cast further down loses nothing.
  std::uint32_t port = 0;
  if (!parse_number(parts[1], info.component) || !parse_number(parts[3], info.priority) ||
      !parse_number(parts[5], port) || port > 65535 || parts[4].empty())
    return std::nullopt;
  info.transport = std::string(parts[2]);
  info.address = std::string(parts[4]);
  info.port = static_cast<std::uint16_t>(port);
  if (parts[7] == "host") info.type = CandidateType::Host;
  else if (parts[7] == "srflx") info.type = CandidateType::ServerReflexive;
  else if (parts[7] == "prflx") info.type = CandidateType::PeerReflexive;
  else if (parts[7] == "relay") info.type = CandidateType::Relay;
  else return std::nullopt;
  return info;
}

// ---- the offer ----

const std::vector<std::string>& h264_feedback_entries() {
  static const std::vector<std::string> entries = {
      "nack", "nack pli", "ccm fir", "goog-remb", "transport-cc", "nack", "nack pli", "transport-cc"};
  return entries;
}

namespace {

// Accepts LF and CRLF and drops empty lines; edit_offer puts a CRLF back after each line.
std::vector<std::string> split_lines(std::string_view sdp) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < sdp.size()) {
    size_t j = sdp.find('\n', i);
    if (j == std::string_view::npos) j = sdp.size();
    std::string_view line = sdp.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    i = j + 1;
  }
  return lines;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// Copies the lines one by one, changing only those inside a video section: old feedback lines for
// pt are dropped, the new block goes in once, and msid values are rewritten.
std::string edit_offer(std::string_view sdp, unsigned pt, std::string_view stream_id, std::string_view track_id) {
  auto lines = split_lines(sdp);
  // The trailing space keeps payload type 10 from matching lines of type 102.
  const std::string fb_prefix = "a=rtcp-fb:" + std::to_string(pt) + " ";
  const std::string fmtp_prefix = "a=fmtp:" + std::to_string(pt) + " ";
  const std::string rtpmap_prefix = "a=rtpmap:" + std::to_string(pt) + " ";
  std::vector<std::string> out;
  out.reserve(lines.size() + 8);
  bool in_video = false;
  bool inserted = false;
  std::string msid_value = std::string(stream_id) + " " + std::string(track_id);
  auto feedback_lines = [&] {
    std::vector<std::string> fb;
    for (const auto& e : h264_feedback_entries()) fb.push_back(fb_prefix + e);
    return fb;
  };
  // Position in out of the payload's rtpmap line, the fallback place for the feedback block when
  // no fmtp line turns up. An index, unlike an iterator, survives the vector's growth.
  size_t video_rtpmap_at = std::string::npos;
  for (const auto& line : lines) {
    if (starts_with(line, "m=")) {
      // A new section starts, so the video section just left can get no fmtp line any more; the
      // block goes in behind its rtpmap line.
      if (in_video && !inserted && video_rtpmap_at != std::string::npos) {
        auto fb = feedback_lines();
        out.insert(out.begin() + static_cast<long>(video_rtpmap_at) + 1, fb.begin(), fb.end());
        inserted = true;
      }
      in_video = starts_with(line, "m=video ");
      out.push_back(line);
      continue;
    }
    if (!in_video) {
      out.push_back(line);
      continue;
    }
    if (starts_with(line, fb_prefix)) continue;  // replaced as a whole below
    if (starts_with(line, "a=msid:")) {
      out.push_back("a=msid:" + msid_value);
      continue;
    }
    if (starts_with(line, "a=ssrc:")) {
      // Only the msid attribute of an ssrc line changes: "a=ssrc:1234 msid:x y" keeps its SSRC and
      // gets the new ids, while lines such as cname fall through unchanged.
      auto sp = line.find(' ');
      if (sp != std::string::npos && starts_with(std::string_view(line).substr(sp + 1), "msid:")) {
        out.push_back(line.substr(0, sp) + " msid:" + msid_value);
        continue;
      }
    }
    out.push_back(line);
    if (!inserted && starts_with(line, fmtp_prefix)) {
      auto fb = feedback_lines();
      out.insert(out.end(), fb.begin(), fb.end());
      inserted = true;
    }
    if (starts_with(line, rtpmap_prefix)) video_rtpmap_at = out.size() - 1;
  }
  // The same fallback for a video section that is the last one, with no later "m=" line to trigger
  // it.
  if (in_video && !inserted && video_rtpmap_at != std::string::npos) {
    auto fb = feedback_lines();
    out.insert(out.begin() + static_cast<long>(video_rtpmap_at) + 1, fb.begin(), fb.end());
  }
  std::string text;
  for (const auto& l : out) {
    text += l;
    text += "\r\n";
  }
  return text;
}

// ---- RTCP ----

namespace {

// The caller must have checked that four bytes are there. Widening before the shift keeps a top
// byte of 0x80 or more out of the sign bit of an int.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void read_report_blocks(std::span<const std::uint8_t> blocks, unsigned count, std::uint32_t sender,
                        std::vector<RtcpFeedback>& out) {
  // The announced count is not relied on alone: the loop also stops once fewer than the 24 bytes
  // of a block remain.
  for (unsigned i = 0; i < count && blocks.size() >= 24; ++i, blocks = blocks.subspan(24)) {
    RtcpFeedback f;
    f.kind = RtcpFeedback::Kind::ReceiverReport;
    f.sender_ssrc = sender;
    f.media_ssrc = be32(blocks.data());
    f.fraction_lost = blocks[4];
    std::uint32_t lost = (std::uint32_t(blocks[5]) << 16) | (std::uint32_t(blocks[6]) << 8) | blocks[7];
    // Extends the sign from bit 23: bytes FF FF FE give 0xFFFFFE, then 0xFFFFFFFE, which is -2.
    // Duplicated packets can make this count negative.
    f.cumulative_lost = (lost & 0x800000) ? static_cast<std::int32_t>(lost | 0xFF000000u) : static_cast<std::int32_t>(lost);
    f.highest_sequence = be32(blocks.data() + 8);
    f.jitter = be32(blocks.data() + 12);
    out.push_back(f);
  }
}

}  // namespace

std::vector<RtcpFeedback> parse_rtcp(std::span<const std::uint8_t> data) {
  std::vector<RtcpFeedback> out;
  while (data.size() >= 4) {
    std::uint8_t version = data[0] >> 6;
    std::uint8_t count = data[0] & 0x1F;
    std::uint8_t type = data[1];
    // The field counts 32-bit words minus one, so 6 means 28 bytes. The result is at least 4, so
    // each round consumes data and the loop ends.
    size_t length = (size_t(data[2]) << 8 | data[3]) * 4 + 4;
    if (version != 2 || length > data.size()) break;
    auto packet = data.subspan(0, length);
    data = data.subspan(length);
    std::uint32_t sender = packet.size() >= 8 ? be32(packet.data() + 4) : 0;
    // Report blocks start at byte 28: 4 of header, 4 of SSRC, 20 of sender info. A sender report
    // without blocks adds nothing to the result, while one too short for this falls through and is
    // kept as Other.
    if (type == 200 && packet.size() >= 28) {  // SR: 20 bytes of sender info after the SSRC
      read_report_blocks(packet.subspan(28), count, sender, out);
      continue;
    }
    if (type == 201 && packet.size() >= 8) {  // RR
      read_report_blocks(packet.subspan(8), count, sender, out);
      continue;
    }
    RtcpFeedback f;
    f.packet_type = type;
    f.format = count;
    f.sender_ssrc = sender;
    // Feedback packets carry the media SSRC at byte 8 and their own payload from byte 12. Type 205
    // gets its media SSRC here but stays Other, told apart by its format.
    if ((type == 205 || type == 206) && packet.size() >= 12) {
      f.media_ssrc = be32(packet.data() + 8);
      auto fci = packet.subspan(12);
      if (type == 206 && count == 1) {
        f.kind = RtcpFeedback::Kind::PictureLoss;
      } else if (type == 206 && count == 4) {
        f.kind = RtcpFeedback::Kind::FullIntraRequest;
      } else if (type == 206 && count == 15 && fci.size() >= 8 && std::memcmp(fci.data(), "REMB", 4) == 0) {
        // Six bits of exponent, then 18 of mantissa: bytes 0B D0 90 give exponent 2 and mantissa
        // 250000, so 1000000 bits per second.
        std::uint8_t exponent = fci[5] >> 2;
        std::uint32_t mantissa = (std::uint32_t(fci[5] & 0x03) << 16) | (std::uint32_t(fci[6]) << 8) | fci[7];
        f.kind = RtcpFeedback::Kind::Remb;
        // The exponent can reach 63, which would overflow a 64-bit integer shift; as a
        // floating-point value the result still fits.
        f.remb_bitrate = static_cast<float>(std::ldexp(static_cast<double>(mantissa), exponent));
      }
    }
    out.push_back(f);
  }
  return out;
}

// Takes no lock, so calls to add, empty and take on one object must not overlap.
void PendingFeedback::add(const std::vector<RtcpFeedback>& batch) {
  for (const RtcpFeedback& item : batch) {
    switch (item.kind) {
      case RtcpFeedback::Kind::PictureLoss:
      case RtcpFeedback::Kind::FullIntraRequest: {
        Losses& losses = item.kind == RtcpFeedback::Kind::PictureLoss ? picture_losses_ : intra_requests_;
        losses.newest = item;
        // Past the limit the count stays at 8, but newest is still replaced.
        losses.count = std::min(losses.count + 1, kMaxPendingLossReports);
        break;
      }
      case RtcpFeedback::Kind::ReceiverReport: receiver_report_ = item; break;
      case RtcpFeedback::Kind::Remb: remb_ = item; break;
      case RtcpFeedback::Kind::Other: other_ = item; break;
    }
  }
}

bool PendingFeedback::empty() const {
  return picture_losses_.count == 0 && intra_requests_.count == 0 && !receiver_report_ && !remb_ && !other_;
}

std::vector<RtcpFeedback> PendingFeedback::take() {
  std::vector<RtcpFeedback> out;
  for (Losses* losses : {&picture_losses_, &intra_requests_}) {
    // Only the newest report was stored, so three picture losses come out as three copies of the
    // last one.
    out.insert(out.end(), losses->count, losses->newest);
    // newest keeps its old value; a count of zero is what marks it as taken, here and in empty().
    losses->count = 0;
  }
  for (std::optional<RtcpFeedback>* kept : {&receiver_report_, &remb_, &other_}) {
    if (*kept) out.push_back(**kept);
    kept->reset();
  }
  return out;
}

}  // namespace webrtc
