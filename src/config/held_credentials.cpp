#include "config/held_credentials.h"

#include <system_error>

namespace config {

HeldCredentials::HeldCredentials(std::filesystem::path path) : path_(std::move(path)) {
  auto guard = copy_.lock();
  // The stamp is taken before the read: a change in between shows as a newer stamp next time.
  guard->stamp = stamp_now();
  guard->record = load_credentials(path_);
}

std::optional<HeldCredentials::FileStamp> HeldCredentials::stamp_now() const {
  std::error_code ec;
  if (std::filesystem::status(path_, ec).type() == std::filesystem::file_type::not_found) return std::nullopt;
  // A part that cannot be read stays at its default: the stamp then changes when it can be read again.
  FileStamp stamp;
  auto modified = std::filesystem::last_write_time(path_, ec);
  if (!ec) stamp.modified = modified;
  auto size = std::filesystem::file_size(path_, ec);
  if (!ec) stamp.size = size;
  return stamp;
}

std::optional<Credentials> HeldCredentials::current() {
  auto guard = copy_.lock();
  auto stamp = stamp_now();
  // After an abnormal end under the lock the copy may not match the stamp: read the file again.
  if (guard.poisoned() || stamp != guard->stamp) {
    if (!stamp) {
      guard->record.reset();
      guard->stamp = stamp;
    } else if (auto read = read_credentials(path_)) {
      guard->record = std::move(*read);
      guard->stamp = stamp;
    }
    // A file that could not be read keeps its old stamp, so the next look tries again.
  }
  return guard->record;
}

common::Status HeldCredentials::save(const Credentials& record) {
  auto guard = copy_.lock();
  VCA_TRY_STATUS(save_credentials(record, path_));
  guard->record = record;
  guard->stamp = stamp_now();
  return common::ok();
}

void HeldCredentials::forget() {
  auto guard = copy_.lock();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  guard->record.reset();
  guard->stamp = stamp_now();
}

}  // namespace config
