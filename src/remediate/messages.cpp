/*
 * Translates between the channel's text and typed messages. read_request turns incoming text into
 * a Request; send_reply writes a reply, using result_text for a RepairResult and reply_text for
 * the others, and then checks the size. A reply that is still too large is swapped for a Refused
 * before the text goes to the channel.
 */
#include "remediate/messages.h"

#include <fmt/format.h>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "webrtc/send_queue.h"

namespace remediate {
namespace json = common::json;

namespace {
constexpr std::string_view kServiceTarget = "velkarion_connect_agent::remediate::service";
}

common::Result<Request> read_request(std::string_view text) {
  auto parsed = json::parse(text, json::Duplicates::Refuse);
  if (!parsed) return std::move(parsed).error();
  if (!parsed->is_object()) return common::Error("a remediate message must be a JSON object");
  auto tag = json::required<std::string>(*parsed, "t");
  if (!tag) return std::move(tag).error();
  auto id = json::required<std::string>(*parsed, "id");
  if (!id) return std::move(id).error();
  if (*tag == "approve") return Request(Approve{std::move(*id)});
  if (*tag == "deny") return Request(Deny{std::move(*id)});
  if (*tag != "request") return common::make_error("unknown variant `{}`, expected one of `request`, `approve`, `deny`", *tag);
  // Approve and deny have returned by now, so their extra keys are ignored. id holds its own
  // string, so removing the two keys does not touch it.
  json::Json rest = std::move(*parsed);
  rest.erase("t");
  rest.erase("id");
  auto kind = read_kind(rest);
  if (!kind) return std::move(kind).error();
  return Request(RepairRequest{std::move(*id), std::move(*kind)});
}

namespace {
// OrderedJson keeps insertion order, so "t" and "id" come first and write_plan or write_outcome
// add theirs after. A reply type without an overload here does not compile.
struct ReplyJson {
  OrderedJson operator()(const Propose& r) const {
    OrderedJson j = {{"t", "propose"}, {"id", r.id}};
    write_plan(j, r.plan);
    return j;
  }
  OrderedJson operator()(const ConfirmAgain& r) const {
    return {{"t", "confirm_again"}, {"id", r.id}, {"warning", r.warning}};
  }
  OrderedJson operator()(const RepairResult& r) const {
    OrderedJson j = {{"t", "result"}, {"id", r.id}};
    write_outcome(j, r.outcome);
    return j;
  }
  OrderedJson operator()(const Refused& r) const { return {{"t", "refused"}, {"id", r.id}, {"reason", r.reason}}; }
};
}  // namespace

std::string reply_text(const RemediateReply& reply) { return compact(std::visit(ReplyJson{}, reply)); }

namespace service {

std::string result_text(const std::string& id, const Outcome& outcome, std::size_t max_size) {
  std::string text = reply_text(RepairResult{id, outcome});
  if (text.size() <= max_size) return text;
  Outcome shortened = outcome;
  // With 25 backups, 20 stay and a line for the other 5 follows.
  if (shortened.backups.size() > 20) {
    const size_t more = shortened.backups.size() - 20;
    shortened.backups.resize(20);
    shortened.backups.push_back(fmt::format("(and {} more — see the audit log)", more));
    text = reply_text(RepairResult{id, shortened});
    if (text.size() <= max_size) return text;
  }
  // The detail gives up what is still too much; JSON escaping can make it longer than its bytes, so the
  // cut is measured on the written text.
  constexpr std::string_view kEnd = "… (see the audit log)";
  const std::string detail = shortened.detail;
  size_t keep = detail.size();
  // The text is larger than max_size at the start of each pass, so the subtraction cannot wrap,
  // and keep shrinks each time, so the loop ends. With 100 bytes too many, a 500-byte plain detail
  // is cut to 400; the end mark adds bytes, so another pass cuts those off too. At keep 0 the text
  // is returned even if it is too long, and send_reply deals with it.
  while (true) {
    const size_t over = text.size() - max_size;
    keep = over >= keep ? 0 : keep - over;
    std::string_view cut = common::truncate_utf8(detail, keep);
    keep = cut.size();
    shortened.detail = std::string(cut) + std::string(kEnd);
    text = reply_text(RepairResult{id, shortened});
    if (text.size() <= max_size || keep == 0) return text;
  }
}

void send_reply(const SendText& channel, const RemediateReply& reply) {
  std::string text =
      std::holds_alternative<RepairResult>(reply)
          ? result_text(std::get<RepairResult>(reply).id, std::get<RepairResult>(reply).outcome)
          : reply_text(reply);
  if (!webrtc::fits_in_message("remediate", text.size())) {
    // The viewer is answered all the same, with the channel's refusal.
    const std::string& id = std::visit([](const auto& r) -> const std::string& { return r.id; }, reply);
    // Made before text is overwritten, as it reports the size of the rejected answer.
    std::string reason = fmt::format("the answer is too large to send ({} bytes)", text.size());
    text = reply_text(Refused{id, reason});
    // An id that alone fills a message cannot come back; the viewer still learns that a request failed.
    if (text.size() > kMaxReplySize) text = reply_text(Refused{"", std::move(reason)});
  }
  auto sent = channel(text);
  if (!sent) VCA_DEBUG(kServiceTarget, "could not send a remediate message", {"err", sent.error()});
}

}  // namespace service
}  // namespace remediate
