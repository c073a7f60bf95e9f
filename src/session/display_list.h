// The "disp" message: the machine's displays, which one is captured, and a label for each, so that the
// technician can pick another display with the "s" request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.h"
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/watch.h"
#include "session/data_channel_seam.h"

namespace session {

// One display as the platform lists it (virtual-screen pixels; index in enumeration order); its
// device name is not shown to the viewer.
using DisplayInfo = capture::DisplayInfo;

struct DisplayItem {
  uint32_t index = 0;
  std::string label;
  int32_t width = 0;
  int32_t height = 0;
  bool primary = false;
  friend bool operator==(const DisplayItem&, const DisplayItem&) = default;
};

struct DisplayList {
  uint32_t active = 0;
  std::vector<DisplayItem> items;
  friend bool operator==(const DisplayList&, const DisplayList&) = default;
};

// A display is primary exactly when its top-left corner is the virtual screen's origin.
bool is_primary(const DisplayInfo& display);
// "Display {index+1} — {w}×{h}", with " (main)" after it for the primary display.
std::string display_label(const DisplayInfo& display);

// The list for the displays in the order given, `active` being the captured display's index.
DisplayList make_display_list(const std::vector<DisplayInfo>& displays, uint32_t active);
// The same from the platform's enumeration result; on failure WARN "could not enumerate displays"
// {err} and nothing (the viewer keeps the list it has).
std::optional<DisplayList> make_display_list(const common::Result<std::vector<DisplayInfo>>& listed,
                                             uint32_t active);

// {"t":"disp","active":..,"items":[{"index","label","width","height","primary"},..]}, compact.
std::string encode_display_list(const DisplayList& list);

// One attempt to deliver a list on the "control" channel in the given state. Connecting: nothing is
// sent, the caller waits 50 ms and tries again (WaitAndRetry). Open: sends it and logs INFO "display list
// sent to the viewer" {count, active} or WARN "could not send the display list" {err}. Any other state:
// DEBUG "data channel will not open; giving up on the send" {other}, nothing sent. Both are Done.
enum class DisplaySend { WaitAndRetry, Done };
DisplaySend send_display_list(const DisplayList& list, ChannelState state, const SendText& send);

// The session's display-list watch: empty until the capture thread first publishes.
using DisplayListWriter = common::WatchSender<std::optional<DisplayList>>;
using DisplayListReader = common::WatchReceiver<std::optional<DisplayList>>;

// The display-list sender task: takes the newest list and delivers it with send_display_list (waiting
// 50 ms at a time while the channel connects), then waits for a newer one. Lists published while it
// waits collapse into the newest; `send` is the display list's state slot of the send queue, so lists
// that wait there for a viewer that does not read collapse too. Ends when the watch's writer (the
// capture thread) is gone.
boost::asio::awaitable<void> send_display_lists(DisplayListReader lists, ReadChannelState state, SendText send);

}  // namespace session
