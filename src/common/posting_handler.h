// How the in-process channel and the watch keep a waiting Asio handler: type-erased, and completed by
// posting to the waiter's own executor, so a producer on any thread (a GStreamer or capture thread)
// never runs the waiter's code.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

namespace common::detail {

template <typename V>
using PostingHandler = std::function<void(boost::system::error_code, V)>;

template <typename V, typename ConcreteHandler>
PostingHandler<V> posting_handler(ConcreteHandler&& handler, boost::asio::cancellation_slot slot) {
  auto shared = std::make_shared<std::decay_t<ConcreteHandler>>(std::forward<ConcreteHandler>(handler));
  auto ex = boost::asio::get_associated_executor(*shared, boost::asio::system_executor());
  return [shared, ex, slot](boost::system::error_code ec, V value) mutable {
    boost::asio::post(ex, [shared, slot, ec, v = std::move(value)]() mutable {
      // The slot is cleared on the waiter's executor, where any cancellation is emitted too.
      if (slot.is_connected()) slot.clear();
      std::move (*shared)(ec, std::move(v));
    });
  };
}

}  // namespace common::detail
