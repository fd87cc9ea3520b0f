#pragma once
// The loop that keeps a feed connected, shared by the WebSocket and QUIC relay
// clients and the LULD band feed: look at the stop signal, make one attempt
// (connect, run the connection to its end), then either end, or wait the
// client's fixed delay and go again, unless the signal changes meanwhile.
// What a client logs and counts at each turn is its own; the order of the
// turns is this one.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "watch.hpp"

namespace tarnwick::reconnect {

// What follows an attempt.
enum class Next {
  End,        // the task ends
  Reconnect,  // `reconnecting` (the client's line and count), then the delay
  Retry,      // the delay without a word, then `retrying` and the next attempt
};

struct Client {
  // One connection from its connect to its end. What it holds goes when it
  // returns, so no ended connection is held through the delay.
  std::function<boost::asio::awaitable<Next>()> attempt;
  std::chrono::steady_clock::duration delay{};
  // Before an attempt the signal said stop (by value, as watch::stop_now
  // looks: raised, or its sender gone); the task ends.
  std::function<void(watch::Stop)> stopped = [](watch::Stop) {};
  std::function<void()> reconnecting = [] {};
  std::function<void()> retrying = [] {};
};

// Attempts until one says End, the signal says stop before one, or it
// changes (or its sender goes) during a delay.
boost::asio::awaitable<void> run(watch::Receiver& stop, Client client);

}  // namespace tarnwick::reconnect
