#include "devices/windows_events.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "common/wide.h"

namespace devices::windows_events {

namespace fs = std::filesystem;

std::string fault_query() {
  return fmt::format("*[System[(Level=1 or Level=2) and TimeCreated[timediff(@SystemTime) <= {}]]]", 604800000);
}

std::optional<std::string> element_text(std::string_view xml, std::string_view name) {
  const auto open = xml.find(fmt::format("<{}", name));
  if (open == std::string_view::npos) return std::nullopt;
  const auto tag_end = xml.find('>', open);
  if (tag_end == std::string_view::npos) return std::nullopt;
  const auto close = xml.find(fmt::format("</{}>", name), tag_end + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(common::trim_unicode_whitespace(xml.substr(tag_end + 1, close - tag_end - 1)));
}

std::optional<std::string> attribute_value(std::string_view xml, std::string_view marker, std::string_view attribute) {
  const auto start = xml.find(marker);
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = xml.find('>', start);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view tag = xml.substr(start, end - start);
  const auto at = tag.find(fmt::format("{}=", attribute));
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t quote_at = at + attribute.size() + 1;
  if (quote_at >= tag.size() || (tag[quote_at] != '"' && tag[quote_at] != '\'')) return std::nullopt;
  const auto close = tag.find(tag[quote_at], quote_at + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(tag.substr(quote_at + 1, close - quote_at - 1));
}

std::string event_text(std::string_view xml) {
  const auto system_end = xml.find("</System>");
  if (system_end == std::string_view::npos) return {};
  const std::string_view rest = xml.substr(system_end + 9);
  std::string flat;
  flat.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '<') {
      const auto close = rest.find('>', i);
      if (close == std::string_view::npos) break;  // an unclosed tag drops the rest
      flat += ' ';
      i = close;
    } else if (rest[i] == '>') {
      flat += ' ';
    } else {
      flat += rest[i];
    }
  }
  return common::collapse_unicode_whitespace(flat);
}

std::optional<std::uint32_t> parse_event_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<EventRecord> record_from_xml(std::string_view xml) {
  auto provider = attribute_value(xml, "<Provider", "Name");
  if (!provider) return std::nullopt;
  const auto id_text = element_text(xml, "EventID");
  if (!id_text) return std::nullopt;
  const auto id = parse_event_id(*id_text);
  if (!id) return std::nullopt;
  return EventRecord{std::move(*provider), attribute_value(xml, "<TimeCreated", "SystemTime").value_or(""),
                     event_text(xml), *id};
}

common::Result<std::vector<EventRecord>> read_recent_faults(EventChannel& log) {
  std::vector<EventRecord> all;
  const std::string query = fault_query();
  for (const std::string channel : {"System", "Application"}) {
    auto results = log.query(channel, query);
    if (!results) {
      common::Error err = std::move(results).error().context(fmt::format("opening the {} event channel", channel));
      VCA_WARN(kTarget, "could not read this event channel", {"channel", channel}, {"err", err.message()});
      continue;
    }
    std::vector<char16_t> buffer(kRenderBufferBytes / 2, u'\0');
    std::vector<EventRecord> records;
    // The batch that reaches the mark is finished, so a channel yields at most 415 records.
    while (records.size() < kRecordsPerChannel) {
      auto batch = log.next(*results, kBatchSize);
      if (!batch || batch->empty()) break;
      for (const auto event : *batch) {
        if (auto used = log.render(event, buffer)) {
          const std::size_t units = std::min(*used / 2, buffer.size());
          const std::string xml = common::utf16_to_utf8(common::utf16_until_nul(buffer.data(), units));
          if (auto record = record_from_xml(xml)) records.push_back(std::move(*record));
        }
        log.close(event);
      }
    }
    log.close(*results);
    std::move(records.begin(), records.end(), std::back_inserter(all));
  }
  return all;
}

common::Result<std::vector<EventRecord>> read_recent_faults() {
  auto log = platform_event_channel();
  return read_recent_faults(*log);
}

std::vector<CrashDump> list_crash_dumps(const std::vector<fs::path>& folders) {
  std::vector<CrashDump> dumps;
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be listed, or stops part-way, keeps what it gave.
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      // Only the extension is read as text; the path keeps the name as it is, Unicode or not.
      const std::string name = common::path_utf8_lossy(it->path().filename());
      if (name == "." || name == "..") continue;
      const auto dot = name.rfind('.');
      if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "dmp") continue;
      dumps.push_back(CrashDump{folder / it->path().filename(), entry_size(it->path())});
    }
  }
  return dumps;
}

std::vector<fs::path> crash_dump_folders() {
  std::vector<fs::path> folders{minidump_folder()};
  if (auto local = common::env_unicode("LOCALAPPDATA")) folders.push_back(common::path_from_utf8(*local) / "CrashDumps");
  return folders;
}

std::vector<CrashDump> list_crash_dumps() { return list_crash_dumps(crash_dump_folders()); }

}  // namespace devices::windows_events
