#include "main/error_report.h"

#include <fmt/format.h>

namespace app {
namespace {

void append_indented(std::string& out, const std::string& text, size_t indent) {
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    if (!first) out.append(indent, ' ');
    out.append(line);
    out += '\n';
    first = false;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::string format_error_report(const common::Error& error) {
  const auto& chain = error.chain();
  // The outermost text stands as written: only causes are indented (a multi-line message such as a
  // usage text keeps its own layout).
  std::string out = "Error: " + chain.front() + "\n";
  if (chain.size() == 1) return out;
  out += "\nCaused by:\n";
  if (chain.size() == 2) {
    out += "    ";
    append_indented(out, chain[1], 4);
    return out;
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    out += fmt::format("{:>5}: ", i - 1);
    append_indented(out, chain[i], 7);
  }
  return out;
}

}  // namespace app
