// The running agent's one copy of the credentials record. Admission, the online announcement and the
// show-id window all read it, and every change the agent makes itself (a registration, a rejection, a
// ticket link, the technician's unattended-access change) goes through it, so what the person is told
// is always what admits. A change made by another process ("--set-password", "--clear-password") is
// picked up at the next read, because every read first compares the file's stamp (which file it is,
// its modification time and its size) with the one the copy was taken from.
//
// Shared between the run loop, the ticket link and the sessions, which run on different threads;
// every operation takes the lock for its whole length, file access included.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/poison_mutex.h"
#include "common/result.h"
#include "config/credentials.h"
#include "config/owner_file.h"

namespace config {

class HeldCredentials {
 public:
  // Takes its first copy from the file at `path` now.
  explicit HeldCredentials(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // The record in force. The file is read again first when it changed since the copy was taken: a file
  // that is gone means no record; one that is there but cannot be read leaves the copy as it was, so a
  // passing read failure neither drops the unattended password nor the device's identity (and the
  // next call tries the file again).
  std::optional<Credentials> current();

  // Saves `record` to the file and holds it; after a failed save the copy stays as it was.
  common::Status save(const Credentials& record);

  // Reads the record in force (as current() does), lets `change` alter it and saves the result, in one
  // step under the lock: no save through this copy (a registration, a rejection) can fall between the
  // read and the write and be overwritten. Nothing when there is no record to change (nothing is
  // saved then); otherwise the save's outcome, after which the copy holds what was saved.
  std::optional<common::Status> update(const std::function<void(Credentials&)>& change);

  // Holds no record any more and deletes the file; a failed delete changes nothing else.
  void forget();

 private:
  struct Copy {
    std::optional<Credentials> record;
    std::optional<FileStamp> stamp;  // none: no file was there
  };
  using Guard = common::PoisonableMutex<Copy>::Guard;

  // Brings the copy up to date with the file, under the caller's lock.
  void refresh(Guard& guard);
  common::Status save_locked(Guard& guard, const Credentials& record);

  std::filesystem::path path_;
  common::PoisonableMutex<Copy> copy_;
};

using SharedHeldCredentials = std::shared_ptr<HeldCredentials>;

}  // namespace config
