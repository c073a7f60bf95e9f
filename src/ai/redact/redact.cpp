#include "ai/redact/redact.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "common/text.h"
#include "common/unicode_props.h"

namespace ai::redact {
namespace {

constexpr std::string_view kClosing =
    "Identify the single most likely root cause, and say plainly what the person holding this device should "
    "do about it. Prefer the cheapest and least destructive step that could resolve it. If the evidence does "
    "not support a confident conclusion, say so in `confidence` and list what is missing in `unknowns` rather "
    "than guessing.\n";

std::string_view severity_word(devices::Severity severity) {
  switch (severity) {
    case devices::Severity::Info:
      return "INFO";
    case devices::Severity::Warning:
      return "WARNING";
    case devices::Severity::Critical:
      return "CRITICAL";
  }
  return "INFO";
}

// Table order decides: the first prefix the line contains wins, wherever it stands in the line.
constexpr std::array<std::string_view, 8> kCredentialPrefixes = {
    "sk-ant-", "sk-", "ghp_", "gho_", "github_pat_", "xox", "AIza", "Bearer ",
};

constexpr std::array<std::string_view, 17> kKeyWords = {
    "password", "passwd",       "pwd",           "secret",      "token",         "api_key",
    "apikey",   "api-key",      "authorization", "auth_token",  "access_token",  "refresh_token",
    "private_key", "client_secret", "psk",       "wpa_passphrase", "ssid",
};

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// One line decoded to scalar values. The runs the recognisers measure (an e-mail local part, a
// domain, a digit run) are walked once: the last run found is kept, and a later word start inside it
// reuses its end instead of walking it again, so the pass stays linear without per-character tables.
class Line {
 public:
  explicit Line(std::string_view text) : text_(text) {
    chars_.reserve(text.size());
    offsets_.reserve(text.size() + 1);
    for (size_t i = 0; i < text.size();) {
      auto [cp, len] = common::decode_utf8_at(text, i);
      chars_.push_back(cp);
      offsets_.push_back(i);
      i += len;
    }
    offsets_.push_back(text.size());
  }

  size_t size() const { return chars_.size(); }
  std::string_view bytes(size_t from, size_t to) const { return text_.substr(offsets_[from], offsets_[to] - offsets_[from]); }

  bool alnum(size_t i) const {
    char32_t c = chars_[i];
    return common::is_unicode_alphabetic(c) || common::is_unicode_numeric(c);
  }
  // Neither alphanumeric nor "." (the end of the line counts as such a character).
  bool ends_word(size_t i) const { return i >= size() || (chars_[i] != '.' && !alnum(i)); }
  bool word_start(size_t i) const { return i == 0 || (chars_[i - 1] != '.' && !alnum(i - 1)); }
  size_t user_path(size_t i) const {
    static constexpr std::string_view kPrefix = "c:\\users\\";
    if (i + kPrefix.size() >= size()) return 0;  // at least one character must follow the prefix
    for (size_t k = 0; k < kPrefix.size(); ++k) {
      char32_t c = chars_[i + k];
      if (c >= 'A' && c <= 'Z') c |= 0x20;
      if (c != static_cast<unsigned char>(kPrefix[k])) return 0;
    }
    size_t j = i + kPrefix.size();
    while (j < size() && chars_[j] != '/' && chars_[j] != '\\' && !common::is_unicode_whitespace(chars_[j])) ++j;
    return j - i;
  }

  size_t email(size_t i) {
    size_t at_sign = run_end(local_, i, [this](size_t k) {
      char32_t c = chars_[k];
      return c == '%' || c == '+' || c == '-' || c == '.' || c == '_' || alnum(k);
    });
    if (at_sign == i || at_sign >= size() || chars_[at_sign] != '@') return 0;
    size_t start = at_sign + 1;
    if (domain_.start != start) measure_domain(start);
    // What remains without the trailing dots needs a dot that neither opens nor ends it.
    if (!domain_.last_dot || *domain_.last_dot == start) return 0;
    return domain_.end - i;
  }

  size_t mac(size_t i) const {
    if (i + 17 > size()) return 0;
    char32_t sep = chars_[i + 2];
    if (sep != ':' && sep != '-') return 0;
    for (size_t pair = 0; pair < 6; ++pair) {
      size_t p = i + pair * 3;
      if (!is_hex(chars_[p]) || !is_hex(chars_[p + 1])) return 0;
      if (pair < 5 && chars_[p + 2] != sep) return 0;
    }
    return 17;
  }

  size_t imei(size_t i) {
    size_t end = digit_end(i);
    return end - i == 15 && ends_word(end) ? 15 : 0;
  }

  // The length of a dotted address at `i` (0 when none) and whether it is public.
  std::pair<size_t, bool> ipv4(size_t i) {
    std::array<unsigned, 4> groups{};
    size_t j = i;
    for (size_t g = 0; g < 4; ++g) {
      size_t end = digit_end(j);
      if (end == j || end - j > 3) return {0, false};
      unsigned value = 0;
      for (size_t k = j; k < end; ++k) value = value * 10 + (chars_[k] - '0');
      if (value > 255) return {0, false};
      groups[g] = value;
      j = end;
      if (g < 3) {
        if (j + 1 >= size() || chars_[j] != '.') return {0, false};
        ++j;
      }
    }
    if (!ends_word(j)) return {0, false};
    unsigned a = groups[0], b = groups[1];
    bool private_range = a == 0 || a == 10 || a == 127 || a == 255 || (a == 169 && b == 254) ||
                         (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31);
    return {j - i, !private_range};
  }

  size_t phone(size_t i) const {
    size_t j = i;
    bool plus = j < size() && chars_[j] == '+';
    if (plus) ++j;
    size_t digits = 0;
    while (j < size()) {
      char32_t c = chars_[j];
      if (is_digit(c)) {
        // No number has more than 14 digits: stop rather than walk a long run to its end.
        if (++digits > 14) return 0;
        ++j;
      } else if ((c == '-' || c == ' ') && digits > 0 && j + 1 < size() && is_digit(chars_[j + 1])) {
        ++j;
      } else {
        break;
      }
    }
    size_t most = plus ? 14 : 12;
    if (digits < 10 || digits > most || !ends_word(j)) return 0;
    return j - i;
  }

 private:
  struct Run {
    size_t start = std::string_view::npos;
    size_t end = 0;
  };
  struct Domain {
    size_t start = std::string_view::npos;
    size_t end = 0;                  // without its trailing dots
    std::optional<size_t> last_dot;  // the last dot before `end`
  };

  // The end of the run of characters that `in_class` accepts, starting at `i`.
  template <typename InClass>
  size_t run_end(Run& cache, size_t i, InClass in_class) {
    if (cache.start != std::string_view::npos && i >= cache.start && i < cache.end) return cache.end;
    size_t j = i;
    while (j < size() && in_class(j)) ++j;
    cache = {i, j};
    return j;
  }

  size_t digit_end(size_t i) {
    return run_end(digits_, i, [this](size_t k) { return is_digit(chars_[k]); });
  }

  // The domain after an "@" at `start - 1`: alphanumerics, "-" and "."; domains after different "@"
  // never overlap, so each is walked once.
  void measure_domain(size_t start) {
    domain_ = Domain{start, start, std::nullopt};
    std::optional<size_t> last_dot;
    for (size_t j = start; j < size(); ++j) {
      char32_t c = chars_[j];
      if (c == '.') {
        last_dot = j;
        continue;
      }
      if (c != '-' && !alnum(j)) break;
      domain_.end = j + 1;
      domain_.last_dot = last_dot;
    }
  }

  std::string_view text_;
  std::vector<char32_t> chars_;
  std::vector<size_t> offsets_;
  Run local_, digits_;
  Domain domain_;
};

// The recognisers over one line's characters, in their fixed order.
void character_pass(std::string_view text, std::string& out, RedactionReport& report) {
  Line line(text);
  for (size_t i = 0; i < line.size();) {
    if (size_t n = line.user_path(i)) {
      out += "C:\\Users\\[user]";
      ++report.user_paths;
      i += n;
      continue;
    }
    if (line.word_start(i)) {
      size_t n = 0;
      if ((n = line.email(i))) {
        out += "[email]";
        ++report.emails;
      } else if ((n = line.mac(i))) {
        out += "[mac]";
        ++report.macs;
      } else if ((n = line.imei(i))) {
        out += "[imei]";
        ++report.imeis;
      } else if (auto [len, is_public] = line.ipv4(i); len > 0 && is_public) {
        // A private address is not consumed: the phone rule gets the same position.
        n = len;
        out += "[ip]";
        ++report.public_ips;
      } else if ((n = line.phone(i))) {
        out += "[phone]";
        ++report.phones;
      }
      if (n > 0) {
        i += n;
        continue;
      }
    }
    out += line.bytes(i, i + 1);
    ++i;
  }
}

void redact_line(std::string_view line, std::string& out, RedactionReport& report) {
  for (auto prefix : kCredentialPrefixes) {
    if (line.find(prefix) != std::string_view::npos) {
      out += fmt::format("[credential removed: line contained a {}… value]", prefix);
      ++report.credentials;
      return;
    }
  }
  // Only A to Z are folded, so a position in the copy is the same position in the line.
  std::string folded(line);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  for (auto word : kKeyWords) {
    size_t at = folded.find(word);
    if (at == std::string::npos) continue;
    size_t after = at + word.size();
    size_t i = after;
    while (i < line.size()) {
      auto [cp, len] = common::decode_utf8_at(line, i);
      if (!common::is_unicode_whitespace(cp)) break;
      i += len;
    }
    if (i < line.size() && (line[i] == ':' || line[i] == '=')) {
      // What stays in front of the marker can hold an address or a user name too.
      character_pass(line.substr(0, after), out, report);
      out += "=[redacted]";
      ++report.credentials;
      return;
    }
  }
  character_pass(line, out, report);
}

}  // namespace

void push_count(std::vector<std::string>& parts, uint64_t count, std::string_view singular, std::string_view plural) {
  if (count == 0) return;
  if (count == 1) {
    parts.push_back(fmt::format("1 {}", singular));
  } else {
    parts.push_back(fmt::format("{} {}", count, plural));
  }
}

std::string RedactionReport::summary() const {
  std::vector<std::string> parts;
  push_count(parts, emails, "email address", "email addresses");
  push_count(parts, phones, "phone number", "phone numbers");
  push_count(parts, imeis, "IMEI", "IMEIs");
  push_count(parts, macs, "MAC address", "MAC addresses");
  push_count(parts, public_ips, "public IP address", "public IP addresses");
  push_count(parts, credentials, "credential", "credentials");
  push_count(parts, user_paths, "user name in a path", "user names in paths");
  if (parts.empty()) return "nothing identifying was found";
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

std::string build_prompt(const Evidence& evidence) {
  std::string out = "Diagnose the following device.\n\n";
  out += "SUBJECT: ";
  out += evidence.subject;
  out += "\n\n";
  if (!evidence.findings.empty()) {
    out += "AUTOMATED FINDINGS (from rule-based checks):\n";
    for (const auto& f : evidence.findings) out += fmt::format("- [{}] {}: {}\n", severity_word(f.severity), f.title, f.detail);
    out += "\n";
  }
  for (const auto& section : evidence.sections) {
    auto text = common::trim_unicode_whitespace(section.text);
    if (text.empty()) continue;
    out += fmt::format("--- {} ---\n{}\n\n", section.name, text);
  }
  out += kClosing;
  return out;
}

std::pair<std::string, RedactionReport> redact(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  RedactionReport report;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    size_t stop = end;
    if (end < text.size() && stop > start && text[stop - 1] == '\r') --stop;
    redact_line(text.substr(start, stop - start), out, report);
    out += '\n';
    start = next;
  }
  return {std::move(out), report};
}

std::pair<std::string, RedactionReport> prepare_prompt(const Evidence& evidence) {
  return redact(build_prompt(evidence));
}

}  // namespace ai::redact
