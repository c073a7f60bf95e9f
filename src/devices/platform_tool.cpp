#include "devices/platform_tool.h"

#include <filesystem>
#include <system_error>

#include "common/runtime.h"
#include "common/text.h"
#include "common/wide.h"

namespace devices::platform_tool {
namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

}  // namespace

std::vector<std::string> split_windows_path(std::string_view value) {
  std::vector<std::string> entries;
  std::string current;
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  entries.push_back(std::move(current));
  return entries;
}

std::vector<std::string> path_entries(std::string_view value) {
#ifdef _WIN32
  return split_windows_path(value);
#else
  std::vector<std::string> entries;
  std::size_t start = 0;
  for (std::size_t colon; (colon = value.find(':', start)) != std::string_view::npos; start = colon + 1)
    entries.emplace_back(value.substr(start, colon - start));
  entries.emplace_back(value.substr(start));
  return entries;
#endif
}

bool is_absolute_entry(std::string_view entry) {
  if (entry.empty()) return false;
  return common::path_from_utf8(entry).is_absolute();
}

std::string executable_name(std::string_view tool) {
#ifdef _WIN32
  return std::string(tool) + ".exe";
#else
  return std::string(tool);
#endif
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  const bool ends_with_separator = !out.empty() && (out.back() == '/' || out.back() == kSeparator);
  if (!out.empty() && !ends_with_separator) out += kSeparator;
  out.append(name);
  return out;
}

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(common::path_from_utf8(path), ec);
  return !ec && std::filesystem::is_regular_file(status);
}

std::optional<std::string> find(std::string_view name, const std::vector<std::string>& folders) {
  if (auto path = common::env_unicode("PATH")) {
    for (const auto& entry : path_entries(*path)) {
      if (!is_absolute_entry(entry)) continue;
      auto candidate = join(entry, name);
      if (is_regular_file(candidate)) return candidate;
    }
  }
  for (const auto& folder : folders) {
    auto candidate = join(folder, name);
    if (is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string combined_text(std::string_view out, std::string_view err) {
  std::string text = common::utf8_lossy(out);
  std::string err_text = common::utf8_lossy(err);
  if (!common::trim_unicode_whitespace(err_text).empty()) {
    text += '\n';
    text += err_text;
  }
  return text;
}

boost::asio::awaitable<common::Result<std::optional<common::ChildOutput>>> run_raw(std::string program,
                                                                                   std::vector<std::string> args,
                                                                                   std::chrono::milliseconds limit) {
  common::ChildRequest request;
  request.program = std::move(program);
  request.args = std::move(args);
  request.input = common::ChildInput::Inherit;
  auto job = [request = std::move(request), limit] {
    return common::run_child(request, limit, common::AtLimit::LeaveRunning);
  };
  co_return co_await common::run_blocking(std::move(job));
}

}  // namespace devices::platform_tool
