#include "session/unattended_change.h"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/runtime.h"
#include "session/capture_command.h"

namespace session {

void wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

namespace {

// A password on its way to the blocking pool: wiped when dropped, also when the job never runs.
struct SecretText {
  std::string text;
  explicit SecretText(std::string t) : text(std::move(t)) {}
  SecretText(SecretText&& other) noexcept : text(std::move(other.text)) { other.text.clear(); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText& operator=(SecretText&&) = delete;
  ~SecretText() { wipe(text); }
};

// The hashing job's outcome: the job's own result, or a text saying why it did not finish.
struct JobOutcome {
  std::optional<common::Result<std::string>> result;
  std::string failure;
};

}  // namespace

std::string encode_unattended_result(const UnattendedResult& result) {
  // nlohmann::json keeps members byte-sorted: message, ok, t.
  nlohmann::json j;
  j["message"] = result.message;
  j["ok"] = result.ok;
  j["t"] = "ua_result";
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

common::Result<std::string> hash_password_blocking(
    const std::function<common::Result<std::string>(const std::string&)>& hash, std::string password) {
  struct Wiper {
    std::string& s;
    ~Wiper() { wipe(s); }
  } wiper{password};
  return hash(password);
}

boost::asio::awaitable<UnattendedResult> change_unattended_access(UnattendedSeams seams,
                                                                  std::optional<std::string> password) {
  constexpr const char* kNotRegistered = "this machine has not registered yet";
  constexpr const char* kSessionEnded = "the session has ended";
  UnattendedResult outcome;
  // Set when the request gets as far as changing the record: the new hash, or none to turn access off.
  std::optional<std::optional<std::string>> new_hash;
  auto session_ended = [&seams] { return seams.session_ended && seams.session_ended(); };

  if (session_ended()) {
    if (password) wipe(*password);
    VCA_DEBUG(kLogTarget, "dropping an unattended-access change: its session has ended");
    co_return UnattendedResult{false, kSessionEnded};
  }
  if (!seams.registered || !seams.registered()) {
    if (password) wipe(*password);
    outcome = {false, kNotRegistered};
  } else if (!password) {
    new_hash.emplace();
  } else {
    auto job = [hash = seams.hash_password, secret = SecretText(std::move(*password))]() mutable {
      return hash_password_blocking(hash, std::move(secret.text));
    };
    password.reset();
    JobOutcome done;
    try {
      if (seams.blocking_pool != nullptr)
        done.result.emplace(co_await common::run_blocking(*seams.blocking_pool, std::move(job)));
      else
        done.result.emplace(co_await common::run_blocking(std::move(job)));
    } catch (const std::exception& e) {
      done.failure = e.what();
    } catch (...) {
      done.failure = "the hashing job ended abnormally";
    }
    if (!done.result)
      outcome = {false, fmt::format("internal error: {}", done.failure)};
    else if (!*done.result)
      outcome = {false, done.result->error().message()};
    else
      new_hash.emplace(std::move(**done.result));
    if (session_ended()) {
      if (new_hash && *new_hash) wipe(**new_hash);
      VCA_DEBUG(kLogTarget, "dropping an unattended-access change: its session ended while it was hashed");
      co_return UnattendedResult{false, kSessionEnded};
    }
  }

  if (new_hash) {
    // The record is read only now, after the slow hash, and changed and saved in one step: whatever
    // was saved meanwhile (a registration) is kept.
    std::string prepared;
    auto change = [&](std::optional<std::string>& hash) {
      if (*new_hash)
        prepared = "Unattended access is now on with the new password.";
      else
        prepared = hash ? "Unattended access is now off." : "Unattended access was already off.";
      hash = std::move(*new_hash);
    };
    // The save writes (and on Windows may wait out a reader of) the credentials file: on the blocking
    // pool, never on a worker that applies the viewer's input.
    std::optional<common::Status> saved;
    if (seams.change_hash) {
      auto save = [&seams, &change] { return seams.change_hash(change); };
      if (seams.blocking_pool != nullptr)
        saved = co_await common::run_blocking(*seams.blocking_pool, std::move(save));
      else
        saved = co_await common::run_blocking(std::move(save));
    }
    if (!saved)
      outcome = {false, kNotRegistered};
    else if (*saved)
      outcome = {true, std::move(prepared)};
    else
      outcome = {false, fmt::format("could not save: {}", saved->error().message())};
  }

  VCA_INFO(kLogTarget, "technician changed unattended access", {"ok", outcome.ok});
  if (seams.send_control) (void)seams.send_control(encode_unattended_result(outcome));
  co_return outcome;
}

namespace {
boost::asio::awaitable<void> change_and_forget(UnattendedSeams seams, std::optional<std::string> password) {
  co_await change_unattended_access(std::move(seams), std::move(password));
}
}  // namespace

std::function<boost::asio::awaitable<void>(std::optional<std::string>)> unattended_changer(UnattendedSeams seams) {
  return [seams = std::move(seams)](std::optional<std::string> password) {
    return change_and_forget(seams, std::move(password));
  };
}

}  // namespace session
