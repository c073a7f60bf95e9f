/*
 * Turns the platform's displays into a labelled list, encodes it as JSON and delivers it to the
 * viewer. The sender task takes a list from the watch, polls the channel state until an attempt is
 * settled, then sleeps until the watch changes or its writer is gone.
 */
#include "session/display_list.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "session/capture_command.h"

namespace session {

bool is_primary(const DisplayInfo& display) { return display.left == 0 && display.top == 0; }

// The index is widened before 1 is added, so the largest 32-bit index does not wrap to 0. Index 0
// at the origin with 1920 by 1080 pixels reads "Display 1 — 1920×1080 (main)".
std::string display_label(const DisplayInfo& display) {
  // U+2014 EM DASH between number and size, U+00D7 MULTIPLICATION SIGN between width and height.
  std::string label = fmt::format("Display {} \u2014 {}\u00d7{}", static_cast<uint64_t>(display.index) + 1,
                                  display.width, display.height);
  if (is_primary(display)) label += " (main)";
  return label;
}

// `active` is stored as given and not checked against the displays, so it may match no item.
DisplayList make_display_list(const std::vector<DisplayInfo>& displays, uint32_t active) {
  DisplayList list;
  list.active = active;
  list.items.reserve(displays.size());
  for (const auto& d : displays)
    list.items.push_back(DisplayItem{d.index, display_label(d), d.width, d.height, is_primary(d)});
  return list;
}

std::optional<DisplayList> make_display_list(const common::Result<std::vector<DisplayInfo>>& listed,
                                             uint32_t active) {
  if (!listed) {
    VCA_WARN(kLogTarget, "could not enumerate displays", {"err", listed.error()});
    return std::nullopt;
  }
  return make_display_list(*listed, active);
}

std::string encode_display_list(const DisplayList& list) {
  nlohmann::ordered_json j;
  j["t"] = "disp";
  j["active"] = list.active;
  auto items = nlohmann::ordered_json::array();
  for (const auto& item : list.items) {
    nlohmann::ordered_json o;
    o["index"] = item.index;
    o["label"] = item.label;
    o["width"] = item.width;
    o["height"] = item.height;
    o["primary"] = item.primary;
    items.push_back(std::move(o));
  }
  j["items"] = std::move(items);
  // Invalid UTF-8 is replaced, since the library's default handler would throw from here.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Done means only that the attempt is over: a refused send is logged and also counts as Done, so
// the caller does not repeat that list.
DisplaySend send_display_list(const DisplayList& list, ChannelState state, const SendText& send) {
  if (state == ChannelState::Connecting) return DisplaySend::WaitAndRetry;
  if (state != ChannelState::Open) {
    VCA_DEBUG(kLogTarget, "data channel will not open; giving up on the send", {"other", to_string(state)});
    return DisplaySend::Done;
  }
  auto sent = send(encode_display_list(list));
  if (sent)
    VCA_INFO(kLogTarget, "display list sent to the viewer", {"count", list.items.size()}, {"active", list.active});
  else
    VCA_WARN(kLogTarget, "could not send the display list", {"err", sent.error()});
  return DisplaySend::Done;
}

// The state is read anew on each attempt. An empty watch value skips the inner loop and goes
// straight to waiting for a change.
boost::asio::awaitable<void> send_display_lists(DisplayListReader lists, ReadChannelState state, SendText send) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::optional<DisplayList> list = lists.take();
    while (list) {
      // The list taken is the one sent, even if a newer one arrives while the channel connects; `send`
      // puts it in the display list's slot of the send queue, where a newer one replaces it.
      if (send_display_list(*list, state(), send) == DisplaySend::Done) break;
      boost::asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    // as_tuple delivers an error as a value instead of an exception, so a failed wait ends the
    // task with a plain return.
    auto [ec, changed] = co_await lists.async_changed(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || !changed) co_return;
  }
}

}  // namespace session
