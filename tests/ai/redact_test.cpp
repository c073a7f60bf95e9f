#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/redact/redact.h"

namespace {

using ai::redact::Evidence;
using ai::redact::RedactionReport;

// The counters in field order: emails, phones, imeis, macs, public_ips, credentials, user_paths.
RedactionReport counts(uint64_t e, uint64_t p, uint64_t i, uint64_t m, uint64_t ip, uint64_t c, uint64_t u) {
  return RedactionReport{e, p, i, m, ip, c, u};
}

struct LineCase {
  const char* in;
  const char* out;
  RedactionReport report;
};

TEST(Redaction, EachLineComesOutAsExpectedWithItsCounts) {
  const RedactionReport none{};
  const LineCase cases[] = {
      // Line rules: the first prefix in table order wins, a plain substring anywhere.
      {"key=sk-ant-api03-abcdef", "[credential removed: line contained a sk-ant-… value]", counts(0, 0, 0, 0, 0, 1, 0)},
      {"my desk-top is slow", "[credential removed: line contained a sk-… value]", counts(0, 0, 0, 0, 0, 1, 0)},
      {"Authorization: Bearer abc.def", "[credential removed: line contained a Bearer … value]",
       counts(0, 0, 0, 0, 0, 1, 0)},
      {"Password: hunter2", "Password=[redacted]", counts(0, 0, 0, 0, 0, 1, 0)},
      {"Password is: hunter2", "Password is: hunter2", none},
      {"pwd  =x", "pwd=[redacted]", counts(0, 0, 0, 0, 0, 1, 0)},
      {"token token=x", "token token=x", none},  // only the first occurrence of a word is looked at
      {"BSSID: 00:11:22:33:44:55", "BSSID=[redacted]", counts(0, 0, 0, 0, 0, 1, 0)},
      // The text kept in front of the marker is scanned too.
      {"ann@example.com token=abc", "[email] token=[redacted]", counts(1, 0, 0, 0, 0, 1, 0)},
      {"C:\\Users\\Ann\\secret=x", "C:\\Users\\[user]\\secret=[redacted]", counts(0, 0, 0, 0, 0, 1, 1)},
      // Profile paths.
      {"c:\\users\\Ann Lee\\Desktop", "C:\\Users\\[user] Lee\\Desktop", counts(0, 0, 0, 0, 0, 0, 1)},
      {"open C:\\Users\\", "open C:\\Users\\", none},
      // E-mail addresses.
      {"Write to ann.lee@mail.example.com.", "Write to [email].", counts(1, 0, 0, 0, 0, 0, 0)},
      {"ann@localhost", "ann@localhost", none},
      {"ann@.com", "ann@.com", none},
      // MAC addresses.
      {"mac 00:1A:2b:3C:4d:5E", "mac [mac]", counts(0, 0, 0, 1, 0, 0, 0)},
      {"mac 00-1A-2B-3C-4D-5E", "mac [mac]", counts(0, 0, 0, 1, 0, 0, 0)},
      {"mac 00:1A:2B-3C:4D:5E", "mac 00:1A:2B-3C:4D:5E", none},
      {"00:11:22:33:44:55:66", "[mac]:66", counts(0, 0, 0, 1, 0, 0, 0)},
      // IPv4 addresses: private ones stay, every other one goes.
      {"192.168.1.10 10.0.0.5 172.20.1.1 169.254.3.4 127.0.0.1 255.255.255.0",
       "192.168.1.10 10.0.0.5 172.20.1.1 169.254.3.4 127.0.0.1 255.255.255.0", none},
      {"172.32.0.1 203.0.113.7 100.64.0.1", "[ip] [ip] [ip]", counts(0, 0, 0, 0, 3, 0, 0)},
      {"1.2.3.4.5", "1.2.3.4.5", none},
      {"version 2.1.0.5", "version [ip]", counts(0, 0, 0, 0, 1, 0, 0)},
      {"at 203.0.113.7.", "at 203.0.113.7.", none},
      // IMEIs.
      {"imei 356938035643809", "imei [imei]", counts(0, 0, 1, 0, 0, 0, 0)},
      {"id 3569380356438091", "id 3569380356438091", none},
      {"imei 356938035643809.", "imei 356938035643809.", none},
      // Phone numbers.
      {"call 555-123-4567", "call [phone]", counts(0, 1, 0, 0, 0, 0, 0)},
      {"call 555 123 4567", "call [phone]", counts(0, 1, 0, 0, 0, 0, 0)},
      {"call +49 30 1234 5678 90", "call [phone]", counts(0, 1, 0, 0, 0, 0, 0)},
      {"n 1234567890123", "n 1234567890123", none},
      {"1234 5678 9012 3456", "1234 [phone]", counts(0, 1, 0, 0, 0, 0, 0)},
      {"(123) 456-7890", "(123) 456-7890", none},
      {"call 5551234567.", "call 5551234567.", none},
      {"2024-01-15 10:30:00 boot", "[phone]:30:00 boot", counts(0, 1, 0, 0, 0, 0, 0)},
      // Word starts are judged on the line's own characters; non-ASCII letters count as letters.
      {"x5551234567", "x5551234567", none},
      {"é5551234567", "é5551234567", none},
      {"٣5551234567", "٣5551234567", none},  // an Arabic-Indic digit is Numeric
  };
  for (const auto& c : cases) {
    auto [text, report] = ai::redact::redact(c.in);
    EXPECT_EQ(text, std::string(c.out) + "\n") << c.in;
    EXPECT_EQ(report, c.report) << c.in;
  }
}

TEST(Redaction, LineEndsAreOneLineFeedEach) {
  auto [text, report] = ai::redact::redact("a\r\n\r\nb\rc\nlast");
  EXPECT_EQ(text, "a\n\nb\rc\nlast\n");
  EXPECT_EQ(ai::redact::redact("x\n").first, "x\n");
}

TEST(Redaction, SummaryListsTheNonZeroCountsInOrder) {
  EXPECT_EQ(RedactionReport{}.summary(), "nothing identifying was found");
  EXPECT_EQ(counts(1, 0, 0, 0, 2, 0, 0).summary(), "1 email address, 2 public IP addresses");
  EXPECT_EQ(counts(0, 3, 1, 2, 0, 1, 2).summary(),
            "3 phone numbers, 1 IMEI, 2 MAC addresses, 1 credential, 2 user names in paths");
}

const char* const kClosing =
    "Identify the single most likely root cause, and say plainly what the person holding this device should do "
    "about it. Prefer the cheapest and least destructive step that could resolve it. If the evidence does not "
    "support a confident conclusion, say so in `confidence` and list what is missing in `unknowns` rather than "
    "guessing.\n";

TEST(EvidencePrompt, EmptyEvidenceIsTheOpeningTheSubjectAndTheClosing) {
  Evidence evidence{"this machine", {}, {}};
  EXPECT_EQ(ai::redact::build_prompt(evidence),
            std::string("Diagnose the following device.\n\nSUBJECT: this machine\n\n") + kClosing);
  auto [text, report] = ai::redact::prepare_prompt(evidence);
  EXPECT_EQ(text, ai::redact::build_prompt(evidence));
  EXPECT_EQ(report, RedactionReport{});
}

TEST(EvidencePrompt, FindingsAndSectionsInTheirTemplate) {
  Evidence evidence;
  evidence.subject = "serial device on /dev/ttyUSB0";
  evidence.findings.push_back(devices::Finding::make(devices::Severity::Warning, "T", "D", "the action"));
  evidence.findings.push_back(devices::Finding::make(devices::Severity::Critical, "Brown-out", "Reset loop", ""));
  evidence.sections.push_back({"blank", " \n\t\n "});
  evidence.sections.push_back({"serial output from /dev/ttyUSB0", "\n\n  rst:0x1\nboot: ok  \n\n"});
  std::string prompt = ai::redact::build_prompt(evidence);
  EXPECT_EQ(prompt, std::string("Diagnose the following device.\n\nSUBJECT: serial device on /dev/ttyUSB0\n\n"
                                "AUTOMATED FINDINGS (from rule-based checks):\n"
                                "- [WARNING] T: D\n"
                                "- [CRITICAL] Brown-out: Reset loop\n"
                                "\n"
                                "--- serial output from /dev/ttyUSB0 ---\n"
                                "rst:0x1\nboot: ok\n\n") +
                        kClosing);
  EXPECT_EQ(prompt.find("the action"), std::string::npos);
}

TEST(EvidencePrompt, RedactionEndsWithOneLineFeedAfterTheClosing) {
  Evidence evidence{"a", {}, {{"log", "line\r\nmail ann@example.com\r\n"}}};
  auto [text, report] = ai::redact::prepare_prompt(evidence);
  EXPECT_NE(text.find("--- log ---\nline\nmail [email]\n\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("rather than guessing.\n"));
  EXPECT_EQ(report.emails, 1u);
}

}  // namespace
