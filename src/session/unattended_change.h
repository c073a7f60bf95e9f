// The technician's "ua" request: turn unattended access on with a new password, or off. Changes only
// the unattended hash of the credentials file, hashes a new password and saves on the runtime's
// blocking pool, and answers the viewer with one "ua_result" message. Nothing here ever logs the password.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/result.h"
#include "session/data_channel_seam.h"

namespace session {

struct UnattendedSeams {
  // Whether a credentials record is there (the machine has registered): asked first, so that an
  // unregistered machine hashes nothing.
  std::function<bool()> registered;
  // Reads the record, lets `change` alter its unattended hash (none: no hash) and saves it, in one step
  // that no other change of the record can fall into; every other member is written back as read.
  // Nothing when there is no record (the machine has not registered); otherwise the save's outcome.
  std::function<std::optional<common::Status>(const std::function<void(std::optional<std::string>& hash)>& change)>
      change_hash;
  // Validates the password against the unattended-password rules and hashes it (Argon2id PHC string);
  // the error's outermost text is the first failing rule's message. Runs on the blocking pool.
  std::function<common::Result<std::string>(const std::string& password)> hash_password;
  // Sends one text message on the "control" channel.
  SendText send_control;
  // Whether the session that asked has ended; empty: it never does. A request of an ended session
  // changes nothing: it is not started, and one whose hash was under way is neither saved nor answered.
  std::function<bool()> session_ended;
  // The blocking pool for the hashing and the save; nullptr: the current runtime's.
  boost::asio::thread_pool* blocking_pool = nullptr;
};

struct UnattendedResult {
  bool ok = false;
  std::string message;
  friend bool operator==(const UnattendedResult&, const UnattendedResult&) = default;
};

// Overwrites a password's bytes and empties it, before its buffer is released.
void wipe(std::string& secret);

// {"message":..,"ok":..,"t":"ua_result"} in compact form.
std::string encode_unattended_result(const UnattendedResult& result);

// The blocking job: hashes with `hash`, then overwrites and discards the password.
common::Result<std::string> hash_password_blocking(
    const std::function<common::Result<std::string>(const std::string&)>& hash, std::string password);

// Carries out one request (a password turns access on, none turns it off), logs INFO "technician changed
// unattended access" {ok}, sends the answer (a failed send is silent) and returns the outcome.
boost::asio::awaitable<UnattendedResult> change_unattended_access(UnattendedSeams seams,
                                                                  std::optional<std::string> password);

// The control channel's "ua" hook (ControlContext::change_unattended) over these seams. It is a plain
// function object that returns the coroutine, not a capturing lambda coroutine, whose captures g++ 12
// does not keep safely.
std::function<boost::asio::awaitable<void>(std::optional<std::string>)> unattended_changer(UnattendedSeams seams);

}  // namespace session
