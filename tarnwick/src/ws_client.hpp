#pragma once
// The WebSocket relay client: keeps one symbol subscribed on the relay, turns
// every binary message into records on the five channels, answers the
// relay's pings and reconnects 5 seconds after any failure, until the
// shutdown signal says stop or a required reader is gone.
//
// dispatch_l2_message, replay_snapshot_entries and track_sequence are the
// steps every relay transport shares.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "l2_types.hpp"
#include "relay_channels.hpp"
#include "watch.hpp"

namespace tarnwick::ws_client {

// Largest message accepted; a larger one ends the connection like any stream error.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
inline constexpr std::chrono::seconds kReconnectDelay{5};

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
                                       Sender<DepthUpdate> depth, Sender<TradeUpdate> trade,
                                       Sender<RtVolumeUpdate> rt_volume,
                                       Sender<std::optional<CompanyInfo>> company_info, Sender<std::string> status,
                                       Options options = {});

// Sends the record(s) of one message, each send waiting for room; the
// payload the message was decoded from must outlive the call. False when
// the depth, trade or rt-volume reader is gone; gone company-info and status
// readers are ignored, and a snapshot whose reader goes away stops quietly.
boost::asio::awaitable<bool> dispatch_l2_message(L2Message message, RelaySenders& senders);

// One insert per entry, bids then asks, each with its entry's own side; stops
// at the first failed send.
boost::asio::awaitable<void> replay_snapshot_entries(std::vector<SnapshotEntry> bids, std::vector<SnapshotEntry> asks,
                                                     Sender<DepthUpdate>& depth);

// Stores seq as the last number and returns how many messages were skipped:
// seq - last - 1 when last is not 0 and seq > last + 1, else 0.
std::uint64_t sequence_gap(std::uint64_t seq, std::uint64_t& last);

// sequence_gap, logging WARN "L2 seq gap: …" when messages were skipped.
void track_sequence(std::uint64_t seq, std::uint64_t& last);

}  // namespace tarnwick::ws_client
