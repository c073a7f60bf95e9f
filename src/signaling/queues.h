// The two in-process queues between the connection task and the rest of the agent: the outbound queue
// (many producers, written through SignalingSender handles) and the event queue (read by the run loop).
// Both are unbounded, so a producer never waits for the network and the task never waits for its reader.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "common/channel.h"
#include "signaling/envelope.h"

namespace signaling {

// A cloneable handle of the outbound queue. Every clone feeds the same queue, in one total order; the
// queue closes when the last handle is destroyed, which ends the connection task while it is connected.
class SignalingSender {
 public:
  SignalingSender() = default;
  explicit SignalingSender(common::Sender<std::string> inner) : inner_(std::move(inner)) {}

  // Queues one complete text message. Never waits; false (the message dropped) once the connection task
  // has ended.
  bool put(std::string text) const { return inner_.send(std::move(text)); }

  // True while the connection task is alive.
  bool is_open() const { return inner_.is_open(); }

 private:
  common::Sender<std::string> inner_;
};

struct Connected {};
struct Lost {};
struct Message {
  Envelope envelope;
};

// Connected, any number of Message, Lost, Connected, ... in the order they happened.
using SignalingEvent = std::variant<Connected, Message, Lost>;

using EventReceiver = common::Receiver<SignalingEvent>;
using EventSender = common::Sender<SignalingEvent>;
using OutboundReceiver = common::Receiver<std::string>;

}  // namespace signaling
