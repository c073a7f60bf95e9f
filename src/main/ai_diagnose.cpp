#include "main/ai_diagnose.h"

#include <cstdio>

#include <fmt/format.h>

#include "ai/redact/redact.h"
#include "common/process_args.h"
#include "common/runtime.h"
#include "common/text.h"

namespace app {
namespace {

size_t scalar_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) i += common::decode_utf8_at(text, i).second;
  return n;
}

// Left-aligned in `width` characters (scalar values, not bytes or display columns).
std::string padded(std::string_view text, size_t width) {
  std::string out(text);
  for (size_t n = scalar_count(text); n < width; ++n) out += ' ';
  return out;
}

std::string_view confidence_name(ai::analyse::Confidence confidence) {
  switch (confidence) {
    case ai::analyse::Confidence::High:
      return "High";
    case ai::analyse::Confidence::Medium:
      return "Medium";
    case ai::analyse::Confidence::Low:
      return "Low";
  }
  return "Low";
}

std::string_view risk_label(ai::analyse::StepRisk risk) {
  switch (risk) {
    case ai::analyse::StepRisk::Safe:
      return "safe";
    case ai::analyse::StepRisk::Caution:
      return "CAUTION";
    case ai::analyse::StepRisk::Destructive:
      return "DESTRUCTIVE";
  }
  return "CAUTION";
}

bool has(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

constexpr std::string_view kNothingToDiagnose =
    "  Nothing to diagnose — no faults were found on this machine or on\n"
    "  anything attached to it.\n"
    "\n";

constexpr std::string_view kNoKey =
    "  No API key is set, so nothing was sent.\n"
    "\n"
    "  The findings above came from local rules and need no key. Deeper\n"
    "  analysis — correlating them and naming one root cause — does:\n"
    "\n"
    "    set ZORV_ANTHROPIC_API_KEY=sk-ant-api03-...\n"
    "    velkarion-connect-agent --ai-diagnose --yes\n"
    "\n";

constexpr std::string_view kNotSent =
    "  Nothing has been sent. Re-run with --yes to send the above for analysis:\n"
    "\n"
    "    velkarion-connect-agent --ai-diagnose --yes\n"
    "\n"
    "  To see exactly what would be sent first:\n"
    "\n"
    "    velkarion-connect-agent --ai-diagnose --show-prompt\n"
    "\n";

constexpr std::string_view kClosing =
    "  These are recommendations. Nothing was executed, and this agent will\n"
    "  never carry out a suggested step on its own.\n"
    "\n";

std::string diagnosis_text(const ai::analyse::Diagnosis& d) {
  std::string out = "\n  ";
  for (int i = 0; i < 58; ++i) out += "═";
  out += fmt::format("\n  {}\n\n  Root cause ({} confidence):\n    {}\n\n", d.summary, confidence_name(d.confidence),
                     d.root_cause);
  if (!d.steps.empty()) {
    out += "  What to do, cheapest and safest first:\n";
    for (size_t i = 0; i < d.steps.size(); ++i) {
      const auto& step = d.steps[i];
      out += fmt::format("    {}. [{}] {}\n       {}\n", i + 1, risk_label(step.risk), step.action, step.why);
    }
    out += "\n";
  }
  if (!d.unknowns.empty()) {
    out += "  Not determinable from this evidence:\n";
    for (const auto& u : d.unknowns) out += fmt::format("    - {}\n", u);
    out += "\n";
  }
  out += kClosing;
  return out;
}

struct EnumerateJob {
  diagnostics::EnumerateDevices enumerate;
  common::Result<devices::Inventory> operator()() const { return enumerate(); }
};

struct ListPortsJob {
  diagnostics::ListSerialPorts list;
  common::Result<std::vector<devices::serial::SerialPortEntry>> operator()() const { return list(); }
};

}  // namespace

AiDiagnoseContext::AiDiagnoseContext()
    : args(common::process_args()), print([](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
      }) {}

boost::asio::awaitable<common::Status> ai_diagnose(AiDiagnoseContext context) {
  const auto& print = context.print;
  print("\n  Collecting evidence...\n");
  ai::redact::Evidence evidence;
  std::vector<std::string> subject_parts;

  // Every source that fails is left out without a word: the others still count.
  EnumerateJob enumerate{context.probes.enumerate_devices};
  auto inventory = co_await common::run_blocking(std::move(enumerate));
  if (inventory) {
    size_t faulty = 0;
    for (const auto& device : inventory->devices) {
      if (!device.health.is_problem() || !device.health.problem) continue;
      const auto& problem = *device.health.problem;
      ++faulty;
      evidence.findings.push_back(devices::Finding::make(
          devices::Severity::Warning, fmt::format("{} (problem code {})", device.name, problem.code),
          fmt::format("{} {}", problem.summary, problem.likely_cause), ""));
    }
    if (faulty > 0) subject_parts.push_back(fmt::format("{} faulty device(s) on this PC", faulty));
    print(fmt::format("    PC devices      : {} attached, {} faulty\n", inventory->devices.size(), faulty));
  }

  auto phones = co_await context.probes.list_android_devices();
  if (phones) {
    for (const auto& phone : *phones) {
      auto report = co_await context.probes.diagnose_android_device(phone);
      const std::string& label = phone.model ? *phone.model : phone.serial;
      subject_parts.push_back(fmt::format("Android device {}", label));
      evidence.findings.insert(evidence.findings.end(), report.findings.begin(), report.findings.end());
      print(fmt::format("    Android {}: {} finding(s)\n", padded(label, 12), report.findings.size()));
    }
  }

  ListPortsJob list{context.probes.list_serial_ports};
  auto ports = co_await common::run_blocking(std::move(list));
  if (ports && !ports->empty()) {
    auto heard = co_await diagnostics::run_serial_job(context.probes, std::move(*ports));
    if (heard) {
      for (const auto& probe : *heard) {
        subject_parts.push_back(fmt::format("serial device on {}", probe.port));
        evidence.findings.insert(evidence.findings.end(), probe.findings.begin(), probe.findings.end());
        if (!common::trim_unicode_whitespace(probe.text).empty())
          evidence.sections.push_back({fmt::format("serial output from {}", probe.port), probe.text});
        print(fmt::format("    Serial {}: {} finding(s)\n", padded(probe.port, 13), probe.findings.size()));
      }
    }
  }

  print("\n");
  if (evidence.findings.empty() && evidence.sections.empty()) {
    print(kNothingToDiagnose);
    co_return common::ok();
  }

  if (subject_parts.empty()) {
    evidence.subject = "this machine";
  } else {
    for (size_t i = 0; i < subject_parts.size(); ++i) evidence.subject += (i ? "; " : "") + subject_parts[i];
  }
  auto [prompt, redaction] = ai::redact::prepare_prompt(evidence);
  print(fmt::format("  Ready to analyse: {}\n  {} finding(s), {} log excerpt(s)\n"
                    "  {} characters would be sent to Anthropic's API.\n  Redaction removed: {}\n\n",
                    evidence.subject, evidence.findings.size(), evidence.sections.size(), scalar_count(prompt),
                    redaction.summary()));

  auto key = context.api_key();
  if (!key) {
    print(kNoKey);
    co_return common::ok();
  }
  if (!has(context.args, "--yes")) {
    print(kNotSent);
    if (has(context.args, "--show-prompt")) print(fmt::format("  ── begin ──\n{}\n  ── end ──\n\n", prompt));
    co_return common::ok();
  }

  print("  Analysing...\n");
  // Looked up again right before sending; a key removed meanwhile leaves the one first found.
  if (auto again = context.api_key()) key = std::move(again);
  std::string api_key = std::move(*key);
  auto diagnosis = co_await ai::analyse::diagnose(api_key, prompt, context.endpoint);
  if (!diagnosis) co_return std::move(diagnosis).error();
  print(diagnosis_text(*diagnosis));
  co_return common::ok();
}

}  // namespace app
