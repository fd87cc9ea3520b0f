#pragma once
// The WebSocket relay client: keeps one symbol subscribed on the relay, turns
// every binary message into records on the five channels, answers the
// relay's pings and reconnects 5 seconds after any failure, until the
// shutdown signal says stop or a required reader is gone. The connection
// itself is ws_connection's; what a payload turns into is relay_feed's.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "relay_channels.hpp"
#include "relay_endpoints.hpp"
#include "watch.hpp"

namespace tarnwick::ws_client {

// Largest message accepted; a larger one ends the connection like any stream error.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
inline constexpr std::chrono::seconds kReconnectDelay = relay_endpoints::kWsReconnectDelay;

struct Options {
  // TLS settings for "wss" URLs (trust anchors, verification). Null: the
  // system trust store with peer verification; SNI and host-name checks are
  // always applied per connection.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// Runs until the shutdown signal turns true (or its sender is gone), or until
// the depth, trade or rt-volume reader is gone. Never fails outward: every
// problem is logged under "tarnwick::ws_client" and followed by a reconnect.
boost::asio::awaitable<void> subscribe(std::string symbol, std::string url, watch::Receiver shutdown,
                                       RelaySenders senders, Options options = {});

}  // namespace tarnwick::ws_client
