#include "config/held_credentials.h"

#include <system_error>

namespace config {

HeldCredentials::HeldCredentials(std::filesystem::path path) : path_(std::move(path)) {
  auto guard = copy_.lock();
  // The stamp is taken before the read: a change in between shows as a newer stamp next time.
  guard->stamp = stamp_of_file(path_);
  guard->record = load_credentials(path_);
}

void HeldCredentials::refresh(Guard& guard) {
  auto stamp = stamp_of_file(path_);
  // After an abnormal end under the lock the copy may not match the stamp: read the file again.
  if (!guard.poisoned() && stamp == guard->stamp) return;
  if (!stamp) {
    guard->record.reset();
    guard->stamp = stamp;
  } else if (auto read = read_credentials(path_)) {
    guard->record = std::move(*read);
    guard->stamp = stamp;
  }
  // A file that could not be read keeps its old stamp, so the next look tries again.
}

std::optional<Credentials> HeldCredentials::current() {
  auto guard = copy_.lock();
  refresh(guard);
  return guard->record;
}

common::Status HeldCredentials::save_locked(Guard& guard, const Credentials& record) {
  // The stamp comes from the file as written, before the rename: a save by someone else right after
  // this one is a different file, never taken for this one.
  auto stamp = save_credentials_stamped(record, path_);
  if (!stamp) return std::move(stamp).error();
  guard->record = record;
  guard->stamp = *stamp;
  return common::ok();
}

common::Status HeldCredentials::save(const Credentials& record) {
  auto guard = copy_.lock();
  return save_locked(guard, record);
}

std::optional<common::Status> HeldCredentials::update(const std::function<void(Credentials&)>& change) {
  auto guard = copy_.lock();
  refresh(guard);
  if (!guard->record) return std::nullopt;
  Credentials changed = *guard->record;
  change(changed);
  return save_locked(guard, changed);
}

void HeldCredentials::forget() {
  auto guard = copy_.lock();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  guard->record.reset();
  guard->stamp = stamp_of_file(path_);
}

}  // namespace config
