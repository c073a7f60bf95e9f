#include "transfer/inbox.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"

namespace transfer::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInternalState = "internal state was unavailable";
constexpr std::string_view kPartialReplaced = "the partial file was replaced while it was being received";
// How often a put or a done searches again when the name it chose was taken meanwhile.
constexpr int kFreeNameRounds = 8;

// Every scalar value of the name (valid UTF-8: it came in a JSON string).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = common::decode_utf8_at(s, i);
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The device names Windows keeps in every folder. The digits include the superscripts ¹ ² ³, which
// Windows also reads as port numbers.
bool is_reserved_device(std::string_view base) {
  static constexpr std::string_view kFixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  static constexpr std::string_view kDigits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
                                                 "\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
  for (auto fixed : kFixed)
    if (ascii_iequal(base, fixed)) return true;
  if (base.size() < 4 || !(ascii_iequal(base.substr(0, 3), "COM") || ascii_iequal(base.substr(0, 3), "LPT")))
    return false;
  return std::find(std::begin(kDigits), std::end(kDigits), base.substr(3)) != std::end(kDigits);
}

// The part before the first dot, without the trailing blanks and dots that Windows drops from it:
// "CON .txt" names the console as "CON.txt" does.
std::string_view device_part(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.remove_suffix(1);
  return base;
}

std::string_view refusal_reason(std::string_view name) {
  constexpr std::string_view kNotPlain = "the name must be a plain file name, not a path";
  constexpr std::string_view kBadChar = "the name contains a character that is not allowed";
  std::vector<char32_t> cps = code_points(name);
  if (std::all_of(cps.begin(), cps.end(), [](char32_t c) { return common::is_unicode_whitespace(c); }))
    return "the name is empty";
  if (common::is_unicode_whitespace(cps.front()) || common::is_unicode_whitespace(cps.back())) return kBadChar;
  if (cps.size() > kMaxNameChars) return "the name is too long";
  if (name.find_first_of("/\\") != std::string_view::npos) return kNotPlain;
  if (name.find(':') != std::string_view::npos) return "the name contains a stream marker";
  if (name.find_first_not_of('.') == std::string_view::npos) return kNotPlain;
  for (char32_t c : cps) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return kBadChar;
    if (c < 0x80 && std::string_view("\"*<>?|").find(static_cast<char>(c)) != std::string_view::npos) return kBadChar;
  }
  if (name.back() == '.') return kBadChar;
  if (is_reserved_device(device_part(name))) return "that name is reserved by Windows";
  // Joined to a folder the name must stay exactly one ordinary component below it.
  fs::path as_path = path_from_utf8(name);
  auto components = std::distance(as_path.begin(), as_path.end());
  if (components != 1 || as_path.has_root_name() || as_path.has_root_directory() || as_path == "." ||
      as_path == "..")
    return kNotPlain;
  return {};
}

// Any entry counts, links included whatever they point to (a link is never followed here). A path that
// cannot be examined counts as free: the creation of the partial file still refuses an existing entry.
bool entry_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

fs::path partial_path_for(const fs::path& final_path) {
  fs::path partial = final_path;
  partial += ".partial";
  return partial;
}

struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};

NameParts split_name(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string file_exists_text() { return std::make_error_code(std::errc::file_exists).message(); }

std::vector<fs::path> held_final_paths(const std::map<std::string, IncomingFile>& files, const std::string& except_id) {
  std::vector<fs::path> held;
  for (const auto& [id, f] : files)
    if (id != except_id) held.push_back(f.final_path);
  return held;
}

// Another program may rename, replace or delete a partial file while it is open; what it leaves at the
// partial name is its own, never the agent's to change.
void warn_partial_replaced(const IncomingFile& f) {
  VCA_WARN(kTarget, kPartialReplaced, {"id", f.id}, {"path", path_to_utf8(f.partial_path)});
}

// Deletes the partial file and closes it. Only the file written here is deleted, and only while it is
// still at its partial name; a failure to delete is ignored.
void remove_partial(IncomingFile& f) {
  auto removed = f.file.remove_from(f.partial_path);
  if (removed && *removed == RemoveOutcome::Replaced) warn_partial_replaced(f);
  f.file.close();
}

}  // namespace

std::optional<fs::path> profile_dir() {
  if (auto v = common::env_unicode("USERPROFILE")) return path_from_utf8(*v);
  if (auto v = common::env_unicode("HOME")) return path_from_utf8(*v);
  return std::nullopt;
}

fs::path inbox_dir(const fs::path& profile) { return profile / "Downloads" / "Velkarion AI Dunmarle"; }

std::optional<std::string> check_name(std::string_view name) {
  std::string_view reason = name.empty() ? std::string_view("the name is empty") : refusal_reason(name);
  if (reason.empty()) return std::nullopt;
  return fmt::format("{} ({})", reason, name);
}

std::optional<fs::path> free_final_path(const fs::path& folder, std::string_view name, const std::vector<fs::path>& held) {
  // A name is also taken when its partial name is: that entry may be a saved file or a planted link, and
  // the partial file of the chosen name is always created new.
  auto taken = [&](const fs::path& p) {
    return entry_at(p) || entry_at(partial_path_for(p)) || std::find(held.begin(), held.end(), p) != held.end();
  };
  fs::path candidate = folder / path_from_utf8(name);
  if (!taken(candidate)) return candidate;
  NameParts parts = split_name(name);
  for (int n = 1; n <= kMaxClashNumber; ++n) {
    std::string numbered = parts.extension ? fmt::format("{} ({}).{}", parts.stem, n, *parts.extension)
                                           : fmt::format("{} ({})", parts.stem, n);
    candidate = folder / path_from_utf8(numbered);
    if (!taken(candidate)) return candidate;
  }
  // The last resort is checked as well: taking it unseen would overwrite what is there.
  candidate = folder / path_from_utf8(parts.stem + ".partial");
  if (!taken(candidate)) return candidate;
  return std::nullopt;
}

common::Result<IncomingFile> create_inbox_file(std::string id, std::string name, std::uint64_t size,
                                               const std::vector<fs::path>& held) {
  if (size == 0) return common::Error(std::string(kFileEmpty));
  if (size > kInboxLimit) return common::Error(std::string(kFileTooLarge));
  auto profile = profile_dir();
  if (!profile) return common::Error("could not determine the user profile directory");
  fs::path folder = inbox_dir(*profile);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return common::make_error("creating the inbox directory {}", path_to_utf8(folder));
  if (auto refusal = check_name(name)) return common::Error(std::move(*refusal));

  // Something may take the partial name between the search and the creation; the next search then
  // counts it as taken. A few rounds cover entries that keep appearing.
  for (int round = 0; round < kFreeNameRounds; ++round) {
    auto final_path = free_final_path(folder, name, held);
    if (!final_path) break;
    fs::path partial_path = partial_path_for(*final_path);
    auto file = OutputFile::create(partial_path);
    if (!file) return common::make_error("could not create the file: {}", file.error().to_string());
    if (*file)
      return IncomingFile{std::move(id), std::move(name), size, 0, std::move(partial_path), std::move(*final_path),
                          std::move(**file), 0};
  }
  return common::make_error("could not create the file: {}", file_exists_text());
}

std::optional<TransferReply> put_file(Files& files, Current& current, const Request::Put& put) {
  VCA_INFO(kTarget, "viewer is sending a file", {"id", put.id}, {"name", put.name}, {"size", put.size});
  std::vector<fs::path> held;
  {
    auto guard = files.lock();
    if (!guard.poisoned()) held = held_final_paths(*guard, put.id);
  }
  // Each file in flight holds an open file; a same-id put replaces its entry and does not count.
  common::Result<IncomingFile> created = common::Error(std::string(kTooManyFiles));
  if (held.size() < kMaxFilesInFlight) created = create_inbox_file(put.id, put.name, put.size, held);
  if (!created) {
    const std::string& reason = created.error().message();
    VCA_WARN(kTarget, "refusing the incoming file", {"reason", reason});
    return TransferReply{TransferReply::Err{put.id, reason}};
  }
  {
    auto guard = files.lock();
    if (guard.poisoned()) {
      remove_partial(*created);
      return TransferReply{TransferReply::Err{put.id, std::string(kInternalState)}};
    }
    // A file in flight under the same id is dropped: closed, its partial file left where it is.
    (*guard).insert_or_assign(put.id, std::move(*created));
  }
  *current.lock() = put.id;
  return TransferReply{TransferReply::Ready{put.id}};
}

void abandon(Files& files, const std::string& id) {
  std::optional<IncomingFile> gone;
  {
    auto guard = files.lock();
    if (guard.poisoned()) return;
    auto it = guard->find(id);
    if (it == guard->end()) return;
    gone.emplace(std::move(it->second));
    guard->erase(it);
  }
  remove_partial(*gone);
}

std::optional<TransferReply> receive_chunk(Files& files, Current& current, std::span<const std::uint8_t> bytes) {
  std::optional<std::string> id = *current.lock();
  if (!id) {
    VCA_DEBUG(kTarget, "a binary chunk arrived with no transfer in flight; ignoring");
    return std::nullopt;
  }
  std::string reason;
  {
    auto guard = files.lock();
    if (guard.poisoned()) return std::nullopt;
    auto it = guard->find(*id);
    if (it == guard->end()) return std::nullopt;
    IncomingFile& f = it->second;
    std::uint64_t total = f.received + bytes.size();
    if (total < f.received) total = UINT64_MAX;
    if (total > f.size) {
      reason = "the transfer sent more data than it announced";
    } else {
      f.received = total;
      if (auto written = f.file.write(bytes); !written) {
        reason = fmt::format("could not write to disk: {}", written.error().to_string());
      } else {
        auto percent = static_cast<std::uint8_t>(std::min(f.received, f.size) * 100 / f.size);
        if (percent == f.last_percent) return std::nullopt;
        f.last_percent = percent;
        return TransferReply{TransferReply::Progress{*id, f.received}};
      }
    }
  }
  VCA_WARN(kTarget, "abandoning the transfer", {"id", *id}, {"reason", reason});
  abandon(files, *id);
  current.lock()->reset();
  return TransferReply{TransferReply::Err{*id, std::move(reason)}};
}

TransferReply finish_incoming(Files& files, const std::string& id) {
  std::optional<IncomingFile> taken;
  std::vector<fs::path> held;
  {
    auto guard = files.lock();
    if (guard.poisoned()) return TransferReply{TransferReply::Err{id, std::string(kInternalState)}};
    auto it = guard->find(id);
    if (it == guard->end()) return TransferReply{TransferReply::Err{id, "no such transfer"}};
    taken.emplace(std::move(it->second));
    guard->erase(it);
    held = held_final_paths(*guard, id);
  }
  IncomingFile& f = *taken;
  if (f.received != f.size) {
    remove_partial(f);
    return TransferReply{
        TransferReply::Err{id, fmt::format("the transfer ended early: {} of {} bytes arrived", f.received, f.size)}};
  }
  // The file stays open for the rename, which moves only the file written here: a link or another file
  // put at the partial name meanwhile is never saved. The rename never replaces either: a file that
  // has appeared at the final path keeps its bytes, and the received file takes the next free name
  // instead. A few rounds cover files that keep appearing.
  std::optional<fs::path> target = f.final_path;
  std::string failure = file_exists_text();
  for (int round = 0; round < kFreeNameRounds && target; ++round) {
    auto renamed = f.file.rename_from(f.partial_path, *target);
    if (!renamed) {
      failure = renamed.error().to_string();
      break;
    }
    if (*renamed == RenameOutcome::Replaced) {
      warn_partial_replaced(f);
      f.file.close();
      return TransferReply{TransferReply::Err{id, std::string(kPartialReplaced)}};
    }
    if (*renamed == RenameOutcome::Renamed) {
      f.file.close();
      std::string path = path_to_utf8(*target);
      VCA_INFO(kTarget, "file received", {"id", id}, {"path", path});
      return TransferReply{TransferReply::Saved{id, std::move(path)}};
    }
    target = free_final_path(target->parent_path(), f.name, held);
  }
  remove_partial(f);
  return TransferReply{TransferReply::Err{id, fmt::format("could not finalise the file: {}", failure)}};
}

TransferReply done_file(Files& files, Current& current, const std::string& id) {
  TransferReply reply = finish_incoming(files, id);
  current.lock()->reset();
  return reply;
}

void cancel_file(Files& files, Current& current, const std::string& id) {
  abandon(files, id);
  current.lock()->reset();
  VCA_INFO(kTarget, "transfer cancelled by the viewer", {"id", id});
}

}  // namespace transfer::service
