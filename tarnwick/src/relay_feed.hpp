#pragma once
// What every relay transport does with a received payload: decode it, check
// its sequence number, and hand its records to the five channels. The
// WebSocket and QUIC clients differ only in how payloads arrive and in the
// text and logger of their gap line.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <spdlog/logger.h>
#include <boost/asio/awaitable.hpp>

#include "l2_types.hpp"
#include "relay_channels.hpp"
#include "result.hpp"

namespace tarnwick {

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

// A transport's gap line: its logger and its text, filled with the number
// missed, the last number and the new one.
struct GapLine {
  spdlog::logger& logger;
  fmt::format_string<std::uint64_t, std::uint64_t, std::uint64_t> text;
};

// sequence_gap, logging the transport's WARN line when messages were skipped;
// true when it did.
bool track_sequence(std::uint64_t seq, std::uint64_t& last, const GapLine& gap);

// One connection's feed: its senders, its last sequence number and its gap line.
struct RelayFeed {
  RelaySenders& senders;
  GapLine gap;
  std::uint64_t last_seq = 0;
};

// Decodes one payload, tracks its sequence number (a logged gap counts in the
// senders' health) and hands its records over. A book change, nearly all the traffic, goes into the depth channel at
// once while it has room, without a coroutine frame: then nothing is left to
// do. Otherwise the result is the dispatch to await (false: a required reader
// is gone); the payload must outlive it. An undecodable payload gives its
// decode error.
Result<std::optional<boost::asio::awaitable<bool>>> feed_payload(std::span<const std::uint8_t> payload,
                                                                 RelayFeed& feed);

}  // namespace tarnwick
