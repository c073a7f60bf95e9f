#include "session/control_channel.h"

#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"

namespace session {

namespace {

using common::json::Json;

std::optional<ResolutionTier> parse_mode(const std::string& mode, bool& known) {
  known = true;
  if (mode == "auto") return std::nullopt;
  if (mode == "high") return ResolutionTier::Full;
  if (mode == "medium") return ResolutionTier::Medium;
  if (mode == "low") return ResolutionTier::Low;
  known = false;
  return std::nullopt;
}

// The request of an object whose "t" is "s", "q" or "ua"; Undecodable when a member is missing or
// mistyped.
DecodedControlMessage decode_request(const Json& value, const std::string& tag) {
  const Undecodable undecodable{true, tag};
  if (tag == "s") {
    auto index = common::json::required<uint32_t>(value, "i");
    if (!index) return undecodable;
    return ControlRequest(SwitchDisplayRequest{*index});
  }
  if (tag == "q") {
    auto mode = common::json::required<std::string>(value, "mode");
    if (!mode) return undecodable;
    bool known = false;
    auto tier = parse_mode(*mode, known);
    if (!known) return undecodable;
    return ControlRequest(QualityRequest{tier});
  }
  // "ua": "password" is read only when "enable" is true, and taken as given (an empty one included).
  auto enable = common::json::required<bool>(value, "enable");
  if (!enable) return undecodable;
  if (!*enable) return ControlRequest(UnattendedRequest{std::nullopt});
  auto password = common::json::required<std::string>(value, "password");
  if (!password) return undecodable;
  return ControlRequest(UnattendedRequest{std::move(*password)});
}

void log_undecodable(const Undecodable& u, std::string_view text) {
  // A "ua" message carries a password, and a text that is not JSON may be one cut short: neither is
  // written to the log, only what kind of message it was and its length.
  if (u.parsed && u.tag != "ua") {
    VCA_DEBUG(kLogTarget, "undecodable control message", {"text", text});
  } else {
    VCA_DEBUG(kLogTarget, "undecodable control message", {"type", u.parsed ? "ua" : "not JSON"},
              {"bytes", text.size()});
  }
}

void inject(ControlContext& context, input::Control control) {
  if (!context.injector) return;
  auto guard = context.injector->lock();
  if (guard.poisoned()) {
    VCA_WARN(kLogTarget, "injector mutex poisoned; dropping input");
    return;
  }
  if (!*guard || !**guard) {
    std::optional<capture::CaptureRegion> region;
    if (context.capture_region) region = context.capture_region();
    if (!region) {
      VCA_WARN(kLogTarget, "no capture region yet; dropping input");
      return;
    }
    VCA_INFO(kLogTarget, "input injector ready", {"region", capture::to_string(*region)});
    *guard = context.new_injector(*region);
    if (!**guard) return;
  }
  VCA_TRACE(kLogTarget, "applying input", {"control", input::to_string(control)});
  (**guard)->inject(std::move(control));
}

void act(ControlContext& context, const SwitchDisplayRequest& request) {
  VCA_INFO(kLogTarget, "viewer asked for another display", {"display_index", request.display_index});
  // The index is not checked here: the capture thread answers an index that does not exist.
  context.commands.send(SwitchDisplay{request.display_index});
}

void act(ControlContext& context, const QualityRequest& request) {
  VCA_INFO(kLogTarget, "technician set a manual quality level", {"tier", log_name(request.tier)});
  if (context.manual_quality) {
    auto guard = context.manual_quality->lock();
    if (!guard.poisoned()) *guard = request.tier;
  }
  // A manual tier takes effect at once; "auto" waits for the RTCP reader's next decision. The command
  // goes out even when the choice could not be stored.
  if (request.tier) context.commands.send(downscale_for(*request.tier));
}

}  // namespace

DecodedControlMessage decode_control_message(std::string_view text) {
  auto parsed = common::json::parse(text, common::json::Duplicates::Refuse);
  if (!parsed) return Undecodable{false, std::nullopt};
  Json value = std::move(*parsed);

  std::optional<std::string> tag;
  if (value.is_object() && !value.empty()) {
    auto t = value.find("t");
    if (t != value.end() && t->is_string()) {
      std::string name = t->get<std::string>();
      if (name == "s" || name == "q" || name == "ua") return decode_request(value, name);
      tag.emplace(std::move(name));
    }
  }

  // Input path. The decoder reads a key record's modifiers from "mod_"; only the top level is renamed.
  if (value.is_object()) {
    auto mod = value.find("mod");
    if (mod != value.end()) {
      Json moved = std::move(*mod);
      value.erase("mod");
      value["mod_"] = std::move(moved);
    }
  }
  auto control = input::deserialize_control(value);
  if (!control) return Undecodable{true, std::move(tag)};
  return std::move(*control);
}

void on_control_open(CaptureCommandSender commands) {
  VCA_INFO(kLogTarget, "control channel open");
  commands.send(ForceKeyframe{});
}

void on_control_close(InjectorSlot& slot) {
  {
    auto guard = slot.lock();
    if (!guard.poisoned() && *guard && **guard) (**guard)->release_held_input();
  }
  VCA_INFO(kLogTarget, "control channel closed; released all held input");
}

boost::asio::awaitable<void> handle_control_message(ControlContext context, std::string bytes) {
  VCA_TRACE(kLogTarget, "control message received", {"bytes", bytes.size()});
  if (!common::is_valid_utf8(bytes)) {
    VCA_WARN(kLogTarget, "control message was not valid UTF-8");
    co_return;
  }

  DecodedControlMessage decoded = decode_control_message(bytes);

  if (auto* undecodable = std::get_if<Undecodable>(&decoded)) {
    log_undecodable(*undecodable, bytes);
    co_return;
  }
  if (auto* control = std::get_if<input::Control>(&decoded)) {
    inject(context, std::move(*control));
    co_return;
  }
  auto& request = std::get<ControlRequest>(decoded);
  if (auto* sw = std::get_if<SwitchDisplayRequest>(&request)) {
    act(context, *sw);
  } else if (auto* q = std::get_if<QualityRequest>(&request)) {
    act(context, *q);
  } else if (auto* ua = std::get_if<UnattendedRequest>(&request)) {
    // The message text holds the password too: clear it before the (slow) change runs.
    const std::size_t size = bytes.size();
    for (auto& c : bytes) c = 0;
    bytes.clear();
    if (context.queue_unattended) context.queue_unattended(std::move(ua->password), size);
  }
}

}  // namespace session
