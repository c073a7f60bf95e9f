/*
 * Turns a credentials record into JSON text and back, and moves that text to and from disk. Saving
 * encodes the record, writes it to a uniquely named temporary file beside the target and renames
 * that file over the target; reading loads the whole text, checks that it is UTF-8 and then
 * decodes it. Failures travel as common::Result values. The functions keep no state between calls,
 * so a caller that needs a read and a write as one step must hold a lock of its own.
 */
#include "config/credentials.h"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "common/wide.h"
#include "config/os_random.h"
#include "config/owner_file.h"

namespace config {
namespace {

constexpr std::string_view kTarget = "velkarion_connect_agent::config";

// A JSON string with the standard escapes; text outside ASCII stays UTF-8. Throws on invalid UTF-8.
std::string json_string(const std::string& text) {
  // The strict handler is what makes the dump throw. The quotes are part of the result: a"b comes
  // back as "a\"b", so encode_credentials adds none around values.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// A name of its own for one save, beside the target: "<name>.<16 hex digits>.tmp". Two savers (this
// process and "--set-password", or two threads) never write into each other's file.
common::Result<std::filesystem::path> unique_temporary_path(const std::filesystem::path& path) {
  uint8_t random[8];
  if (auto filled = fill_os_random(random, sizeof random); !filled)
    return std::move(filled).error().context(
        fmt::format("naming a temporary file beside {}", common::path_utf8_lossy(path)));
  std::string suffix = ".";
  // Two digits for every byte, zero-padded: 10 is written as 0a, so eight bytes always give 16
  // digits.
  for (uint8_t b : random) suffix += fmt::format("{:02x}", b);
  suffix += ".tmp";
  std::filesystem::path tmp = path;
  // Appends to the file name itself, where / would add a path component, so the temporary file
  // stays in the target's folder.
  tmp += suffix;
  return tmp;
}

}  // namespace

common::Result<std::filesystem::path> credentials_path_in(const std::optional<ProjectDirs>& dirs) {
  if (!dirs) return common::Error("could not determine a config directory for this platform");
  std::error_code ec;
  std::filesystem::create_directories(dirs->config_dir, ec);
  // Makes sure that what stands at the path is a folder even when creation reported no error. The
  // second !ec keeps an error from is_directory itself from being overwritten by not_a_directory.
  if (!ec && !std::filesystem::is_directory(dirs->config_dir, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec)
    return common::Error(ec.message())
        .context(fmt::format("creating config directory {}", common::path_utf8_lossy(dirs->config_dir)));
  return dirs->config_dir / kCredentialsFileName;
}

common::Result<std::filesystem::path> credentials_path() { return credentials_path_in(project_dirs()); }

common::Result<Credentials> decode_credentials(std::string_view text) {
  namespace json = common::json;
  // The JSON reader would skip a byte-order mark; the file format allows only blanks, tabs and line
  // breaks before the object.
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    return common::Error("expected value at line 1 column 1 (a byte-order mark is not JSON)");
  auto parsed = json::parse(text, json::Duplicates::Refuse);
  if (!parsed) return std::move(parsed).error();
  const json::Json& v = *parsed;
  if (!v.is_object())
    return common::make_error("invalid type: {}, expected a credentials object", json::type_name(v));

  // The first member that fails ends the decoding with its own error, so a half-filled record
  // never leaves this function.
  Credentials c;
  auto device_id = json::required<std::string>(v, "device_id");
  if (!device_id) return std::move(device_id).error();
  c.device_id = std::move(*device_id);
  auto device_secret = json::required<std::string>(v, "device_secret");
  if (!device_secret) return std::move(device_secret).error();
  c.device_secret = std::move(*device_secret);
  // encode_credentials leaves this member out when the record has no hash, so it is not read as a
  // required one; the ticket id and username below follow the same rule.
  auto hash = json::nullable<std::string>(v, "unattended_hash");
  if (!hash) return std::move(hash).error();
  c.unattended_hash = std::move(*hash);
  auto recovery = json::defaulted<bool>(v, "recovery_enabled", false);
  if (!recovery) return std::move(recovery).error();
  c.recovery_enabled = *recovery;
  auto ticket = json::nullable<std::string>(v, "recovery_ticket_id");
  if (!ticket) return std::move(ticket).error();
  c.recovery_ticket_id = std::move(*ticket);
  auto username = json::nullable<std::string>(v, "recovery_username");
  if (!username) return std::move(username).error();
  c.recovery_username = std::move(*username);
  return c;
}

std::optional<Credentials> load_credentials(const std::filesystem::path& path) {
  auto record = read_credentials(path);
  // An error and an absent record both come out as nothing here; a caller that must tell them
  // apart uses read_credentials.
  return record ? std::move(*record) : std::nullopt;
}

common::Result<std::optional<Credentials>> read_credentials(const std::filesystem::path& path) {
  auto text = read_file_shared(path);
  // read_file_shared gives nothing for every kind of failure, so the path's status is asked
  // afterwards to tell an absent file from one that cannot be read.
  if (!text) {
    std::error_code ec;
    if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found)
      return std::optional<Credentials>();
    return common::make_error("reading {}", common::path_utf8_lossy(path));
  }
  if (!common::is_valid_utf8(*text)) return std::optional<Credentials>();
  auto record = decode_credentials(*text);
  if (!record) {
    VCA_WARN(kTarget, "credential file is unreadable; registering again", {"err", record.error()});
    return std::optional<Credentials>();
  }
  // Decoding accepts empty strings, so a file with "device_id": "" gets this far and is turned
  // into no record here.
  if (record->device_id.empty() || record->device_secret.empty()) {
    VCA_WARN(kTarget, "credential file is incomplete; registering again");
    return std::optional<Credentials>();
  }
  return std::optional<Credentials>(std::move(*record));
}

common::Result<std::string> encode_credentials(const Credentials& c) {
  try {
    // The names are literals, so the views stay valid. The values are already JSON text and go
    // into the output as they are.
    std::vector<std::pair<std::string_view, std::string>> members;
    members.emplace_back("device_id", json_string(c.device_id));
    members.emplace_back("device_secret", json_string(c.device_secret));
    if (c.unattended_hash) members.emplace_back("unattended_hash", json_string(*c.unattended_hash));
    // Written even when false, while an optional member without a value is left out rather than
    // written as null.
    members.emplace_back("recovery_enabled", c.recovery_enabled ? "true" : "false");
    if (c.recovery_ticket_id) members.emplace_back("recovery_ticket_id", json_string(*c.recovery_ticket_id));
    if (c.recovery_username) members.emplace_back("recovery_username", json_string(*c.recovery_username));
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i) {
      // The comma comes before every member but the first, so none trails whichever optional
      // members are absent: three members give two commas.
      out += i == 0 ? "\n  " : ",\n  ";
      out += fmt::format("\"{}\": {}", members[i].first, members[i].second);
    }
    out += "\n}";
    return out;
  } catch (const std::exception&) {
    // The library's text would quote the offending byte, which may belong to the secret.
    return common::Error("a member is not valid UTF-8").context("encoding credentials");
  }
}

common::Result<FileStamp> save_credentials_stamped(const Credentials& credentials, const std::filesystem::path& path) {
  // Encoding comes first, so a record that cannot be encoded fails before anything is written to
  // disk.
  auto bytes = encode_credentials(credentials);
  if (!bytes) return std::move(bytes).error();
  auto tmp = unique_temporary_path(path);
  if (!tmp) return std::move(tmp).error();
  // A failed write needs no clean-up here, because this call removes its own incomplete file.
  auto written = write_new_owner_only_file(*tmp, *bytes);
  if (!written)
    return std::move(written).error().context(fmt::format("writing {}", common::path_utf8_lossy(*tmp)));
  if (auto replaced = replace_file(*tmp, path); !replaced) {
    // Nobody else knows this name: left behind, it would only be a stray copy of the secret.
    std::error_code ignored;
    // The removal has an error code of its own, so the caller still gets the rename's error.
    std::filesystem::remove(*tmp, ignored);
    return std::move(replaced).error().context(fmt::format("replacing {}", common::path_utf8_lossy(path)));
  }
  // Renaming keeps the file's identity, modification time and size, so this stamp still matches
  // once the file is at the target path.
  return *written;
}

common::Status save_credentials(const Credentials& credentials, const std::filesystem::path& path) {
  auto saved = save_credentials_stamped(credentials, path);
  if (!saved) return std::move(saved).error();
  return common::ok();
}

}  // namespace config
