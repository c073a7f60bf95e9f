#include "session/data_channel_seam.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "webrtc/peer_connection.h"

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

boost::asio::awaitable<void> wait_for_room(const ReadChannelState& state, const HasRoom& has_room) {
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  while (has_room && !has_room() && state && state() == ChannelState::Open) {
    pause.expires_after(webrtc::kDrainWait);
    boost::system::error_code ec;
    co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

}  // namespace session
