// Build-time generator of common/unicode_tables.h's tables from the Unicode Character Database
// files Debian ships in unicode-data: unicode_tables_gen <ucd folder> <output .cpp>.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Mapping = std::vector<char32_t>;

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, sep)) parts.push_back(part);
  if (!line.empty() && line.back() == sep) parts.push_back("");
  return parts;
}

std::string strip(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

Mapping code_points(const std::string& field) {
  Mapping out;
  std::istringstream in(field);
  std::string hex;
  while (in >> hex) out.push_back(static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
  return out;
}

bool open(std::ifstream& in, const std::string& path) {
  in.open(path);
  if (!in) std::cerr << "unicode_tables_gen: cannot read " << path << "\n";
  return static_cast<bool>(in);
}

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

// Sorted spans (first -> last) as disjoint ranges, merged where adjacent.
Ranges merge(const std::map<char32_t, char32_t>& sorted) {
  Ranges ranges;
  for (auto [first, last] : sorted) {
    if (!ranges.empty() && ranges.back().second + 1 == first) {
      ranges.back().second = last;
    } else {
      ranges.emplace_back(first, last);
    }
  }
  return ranges;
}

// The ranges of one property of DerivedCoreProperties.txt, merged where adjacent.
Ranges property(const std::string& path, const std::string& name) {
  std::ifstream in;
  if (!open(in, path)) return {};
  std::map<char32_t, char32_t> sorted;
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    auto fields = split(line, ';');
    if (fields.size() < 2 || strip(fields[1]) != name) continue;
    std::string span = strip(fields[0]);
    size_t dots = span.find("..");
    char32_t first = static_cast<char32_t>(std::stoul(span.substr(0, dots), nullptr, 16));
    char32_t last = dots == std::string::npos ? first
                                              : static_cast<char32_t>(std::stoul(span.substr(dots + 2), nullptr, 16));
    sorted[first] = last;
  }
  return merge(sorted);
}

void write_cases(std::ostream& out, const char* name, const std::map<char32_t, Mapping>& table) {
  out << "const CaseEntry " << name << "[] = {\n";
  for (const auto& [from, to] : table) {
    out << "  {0x" << std::hex << static_cast<uint32_t>(from) << ", " << std::dec << to.size() << ", {";
    for (size_t i = 0; i < to.size(); ++i) out << (i ? ", " : "") << "0x" << std::hex << static_cast<uint32_t>(to[i]);
    out << std::dec << "}},\n";
  }
  out << "};\nconst size_t " << name << "Size = " << table.size() << ";\n\n";
}

void write_ranges(std::ostream& out, const char* name, const Ranges& ranges) {
  out << "const Range " << name << "[] = {\n";
  for (auto [first, last] : ranges) {
    out << "  {0x" << std::hex << static_cast<uint32_t>(first) << ", 0x" << static_cast<uint32_t>(last) << std::dec << "},\n";
  }
  out << "};\nconst size_t " << name << "Size = " << ranges.size() << ";\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: unicode_tables_gen <ucd folder> <output.cpp>\n";
    return 2;
  }
  std::string dir = argv[1];
  std::map<char32_t, Mapping> lower, upper;

  // Numeric: the general categories Nd, Nl and No. A block given as a "<..., First>" and
  // "<..., Last>" pair of lines covers everything between them.
  std::map<char32_t, char32_t> numeric_spans;
  char32_t block_first = 0;
  std::ifstream data;
  if (!open(data, dir + "/UnicodeData.txt")) return 1;
  for (std::string line; std::getline(data, line);) {
    auto f = split(line, ';');
    if (f.size() < 14) continue;
    char32_t c = static_cast<char32_t>(std::stoul(f[0], nullptr, 16));
    bool numeric = f[2] == "Nd" || f[2] == "Nl" || f[2] == "No";
    if (f[1].find(", First>") != std::string::npos) {
      block_first = c;
      continue;
    }
    if (numeric) numeric_spans[f[1].find(", Last>") != std::string::npos ? block_first : c] = c;
    if (!f[12].empty()) upper[c] = code_points(f[12]);
    if (!f[13].empty()) lower[c] = code_points(f[13]);
  }

  // Unconditional full mappings replace the simple ones; entries with a condition (final sigma,
  // language-specific rules) are left out: the final-sigma rule is applied in code.
  std::ifstream special;
  if (!open(special, dir + "/SpecialCasing.txt")) return 1;
  for (std::string line; std::getline(special, line);) {
    line = line.substr(0, line.find('#'));
    auto f = split(line, ';');
    if (f.size() < 4) continue;
    if (f.size() > 4 && !strip(f[4]).empty()) continue;
    char32_t c = static_cast<char32_t>(std::stoul(strip(f[0]), nullptr, 16));
    lower[c] = code_points(f[1]);
    upper[c] = code_points(f[3]);
  }
  for (auto* table : {&lower, &upper}) {
    for (auto it = table->begin(); it != table->end();) {
      bool identity = it->second.size() == 1 && it->second[0] == it->first;
      it = identity ? table->erase(it) : std::next(it);
    }
  }

  auto cased = property(dir + "/DerivedCoreProperties.txt", "Cased");
  auto ignorable = property(dir + "/DerivedCoreProperties.txt", "Case_Ignorable");
  auto alphabetic = property(dir + "/DerivedCoreProperties.txt", "Alphabetic");
  auto numeric = merge(numeric_spans);
  if (cased.empty() || ignorable.empty() || lower.empty() || upper.empty() || alphabetic.empty() || numeric.empty()) {
    std::cerr << "unicode_tables_gen: incomplete Unicode data in " << dir << "\n";
    return 1;
  }

  std::ofstream out(argv[2]);
  out << "// Generated by unicode_tables_gen from " << dir << "; do not edit.\n"
      << "#include \"common/unicode_tables.h\"\n\nnamespace common::unicode_tables {\n\n";
  write_cases(out, "kLower", lower);
  write_cases(out, "kUpper", upper);
  write_ranges(out, "kCased", cased);
  write_ranges(out, "kCaseIgnorable", ignorable);
  write_ranges(out, "kAlphabetic", alphabetic);
  write_ranges(out, "kNumeric", numeric);
  out << "}  // namespace common::unicode_tables\n";
  return out ? 0 : 1;
}
