// The text that goes to the AI service: the evidence laid out as one plain-text prompt, then walked
// line by line with credentials and identifying data taken out and every removal counted. Only the
// redacted text ever leaves the machine. The patterns are a fixed set, not a guarantee.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devices/finding.h"

namespace ai::redact {

struct EvidenceSection {
  std::string name;  // the excerpt's heading
  std::string text;  // the excerpt, any number of lines
};

struct Evidence {
  std::string subject;
  // Only severity, title and detail reach the prompt.
  std::vector<devices::Finding> findings;
  std::vector<EvidenceSection> sections;
};

struct RedactionReport {
  uint64_t emails = 0;
  uint64_t phones = 0;
  uint64_t imeis = 0;
  uint64_t macs = 0;
  uint64_t public_ips = 0;
  uint64_t credentials = 0;  // lines replaced by a credential prefix or a key word
  uint64_t user_paths = 0;

  // "nothing identifying was found", or the non-zero counts in field order joined by ", ".
  std::string summary() const;
  bool operator==(const RedactionReport&) const = default;
};

// Appends nothing for 0, "1 {singular}" for 1, "{count} {plural}" otherwise.
void push_count(std::vector<std::string>& parts, uint64_t count, std::string_view singular, std::string_view plural);

// The prompt (UTF-8) in its fixed template.
std::string build_prompt(const Evidence& evidence);

// The redaction of any text: every line (CR LF taken as one line end) followed by one line feed.
std::pair<std::string, RedactionReport> redact(std::string_view text);

// build_prompt, then redact.
std::pair<std::string, RedactionReport> prepare_prompt(const Evidence& evidence);

}  // namespace ai::redact
