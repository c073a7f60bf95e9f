#include "ai_selfservice/session.h"

#include "common/https_post.h"

namespace ai_selfservice {

void SelfServiceSession::reset() {
  history.clear();
  failed_fixes.clear();
  turns = 0;
  fixes = 0;
  repair_started = now();
  stopped = false;
  stop_reason.reset();
}

common::Result<SelfServiceSession> make_session(std::string ticket_id, TurnClient client, MonotonicClock now) {
  // Every turn makes its own request; a library that cannot make one now will not later either.
  common::HttpsPost probe(client.api.base_url, "", client.api.ca_pem);
  if (!probe.valid())
    return common::Error("libcurl could not create a request handle")
        .context("building the self-service AI HTTP client");
  SelfServiceSession session;
  session.ticket_id = std::move(ticket_id);
  session.client = std::move(client);
  if (now) session.now = std::move(now);
  return session;
}

}  // namespace ai_selfservice
