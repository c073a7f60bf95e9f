/*
 * Maps each channel state to its fixed log text; a value outside the enum falls past the switch to
 * "NotSetUp".
 */
#include "session/data_channel_seam.h"

namespace session {

std::string_view to_string(ChannelState state) {
  switch (state) {
    case ChannelState::Connecting: return "Connecting";
    case ChannelState::Open: return "Open";
    case ChannelState::Closing: return "Closing";
    case ChannelState::Closed: return "Closed";
    case ChannelState::NotSetUp: return "NotSetUp";
  }
  return "NotSetUp";
}

}  // namespace session
