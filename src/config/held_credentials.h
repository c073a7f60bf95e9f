// The running agent's one copy of the credentials record. Admission, the online announcement and the
// show-id window all read it, and every change the agent makes itself (a registration, a rejection, a
// ticket link, the technician's unattended-access change) goes through it, so what the person is told
// is always what admits. A change made by another process ("--set-password", "--clear-password") is
// picked up at the next read, because every read first compares the file's modification time and size
// with what they were when the copy was taken.
//
// Shared between the run loop, the ticket link and the sessions, which run on different threads;
// every operation takes the lock for its whole length, file access included.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/poison_mutex.h"
#include "common/result.h"
#include "config/credentials.h"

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

  // Holds no record any more and deletes the file; a failed delete changes nothing else.
  void forget();

 private:
  struct FileStamp {
    std::filesystem::file_time_type modified{};
    std::uintmax_t size = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct Copy {
    std::optional<Credentials> record;
    std::optional<FileStamp> stamp;  // none: no file was there
  };

  std::optional<FileStamp> stamp_now() const;

  std::filesystem::path path_;
  common::PoisonableMutex<Copy> copy_;
};

using SharedHeldCredentials = std::shared_ptr<HeldCredentials>;

}  // namespace config
