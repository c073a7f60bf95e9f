// Internal to the adapter: the state behind a DataChannel handle (data_channel.cpp), which its peer
// connection creates, attaches to webrtcbin's channel and closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "common/channel.h"
#include "webrtc/send_queue.h"
#include "webrtc/gst_signals.h"
#include "webrtc/peer_connection.h"

namespace webrtc {

struct ChannelState : std::enable_shared_from_this<ChannelState> {
  std::string label;
  std::shared_ptr<detail::PostGate> gate = std::make_shared<detail::PostGate>();  // the peer connection's, once made
  // Opens are reported in creation order (see PeerState::settle_open), which needs the peer.
  std::function<void(bool opened)> settle;
  // Open handlers start on the peer's strand, one after the other in creation order.
  asio::any_io_executor open_executor;
  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;

  std::mutex mutex;
  GstWebRTCDataChannel* channel = nullptr;  // our reference; released once closed
  GstElement* webrtcbin = nullptr;          // our reference, for the channel's SCTP stream at its close
  bool stream_taken = false;                // the close took the channel's stream away from webrtcbin
  GstPad* discard = nullptr;                // where the closing channel's source then pushes (ours)
  DataChannel::EventHandler open_handler;
  DataChannel::EventHandler close_handler;
  DataChannel::MessageHandler message_handler;
  IncomingPace pace = IncomingPace::RequestsWaitForAnswers;
  bool open_seen = false, open_delivered = false;
  bool close_seen = false, close_delivered = false;
  bool pump_started = false;
  bool pump_running = false;
  // The close handler, once the close was seen while the pump ran: the pump runs it when it ends.
  DataChannel::EventHandler close_after_pump;
  bool close_running = false;
  // Set once the close has been seen and nothing runs for it any more; `close_waiters` then complete.
  bool close_finished = false;
  std::vector<std::function<void()>> close_waiters;
  // Everything the channel holds for its viewer counts here: a message of the far side until it was
  // handled, what the send queue holds until it went, what handlers hand on.
  std::shared_ptr<ChannelBound> bound = std::make_shared<ChannelBound>();
  std::shared_ptr<SendQueue> queue;
  std::uint64_t dropped = 0;  // messages of the far side dropped unhandled (after the close or an overrun)
  // A message of the far side with its count against the bound, released once it was handled.
  struct Incoming {
    DataChannelMessage message;
    HeldBytes held;
  };
  common::Sender<Incoming> tx;
  common::Receiver<Incoming> rx;
  std::vector<detail::SignalRef> signals;

  ChannelState(std::string l, asio::any_io_executor ex);
  ~ChannelState();

  // Takes over `ch` (the reference webrtcbin's create-data-channel returned) and listens to it.
  void attach(GstWebRTCDataChannel* ch, GstElement* bin);
  // Once the channel is closing: see data_channel.cpp.
  void take_stream_from_webrtcbin(GstWebRTCDataChannel* ch);

  // Hands over the handlers listening to webrtcbin's channel, which the peer's teardown disconnects on
  // the loop thread before the pipeline stops (the reference stays until the close is delivered).
  std::vector<detail::SignalRef> take_signals();

  GstWebRTCDataChannel* ref_channel();
  DataChannelState ready_state();
  std::uint64_t buffered_amount();
  // Hands one message to webrtcbin (the send queue's way down).
  common::Status send_now(const DataChannelMessage& message);

  static void spawn(asio::any_io_executor ex, DataChannel::EventHandler handler, std::string label);

  // On the strand from here on.
  void deliver_open();
  void deliver_close();

  void start_pump();
  void queue_message(DataChannelMessage message);
  // Marks the close as handled when nothing runs for it any more, and wakes its waiters.
  void finish_close_if_idle();
};

}  // namespace webrtc
