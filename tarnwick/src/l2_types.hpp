#pragma once
// The relay's wire messages: one MessagePack envelope per binary payload, and
// the short JSON control texts that travel beside them.
//
// A decoded message's texts are views into the payload it came from, so
// decoding copies nothing: use the message while the payload lives, and turn
// it into its records (which own their texts) before the payload goes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.hpp"

namespace tarnwick {

struct SnapshotEntry {
  std::int32_t position = 0;
  std::string_view side;
  double price = 0.0;
  std::int64_t size = 0;
  std::string_view exchange;  // empty when absent
};

struct DepthMessage {
  std::string_view symbol;
  std::int32_t position = 0;
  std::int32_t operation = 0;
  std::string_view side;
  double price = 0.0;
  std::int64_t size = 0;
  std::string_view exchange;
};

struct TradeMessage {
  std::string_view symbol;
  std::string_view time;
  double price = 0.0;
  std::int64_t size = 0;
  std::string_view exchange;
};

struct RtVolumeMessage {
  std::string_view symbol;
  double total_volume = 0.0;
  double vwap = 0.0;
};

struct ContractInfoMessage {
  std::string_view symbol;
  std::string_view long_name;
  std::string_view industry;
  std::string_view category;
};

struct SnapshotMessage {
  std::string_view symbol;
  std::vector<SnapshotEntry> bids;
  std::vector<SnapshotEntry> asks;
};

struct DepthStatusMessage {
  std::string_view symbol;
  std::string_view message;
};

// Alternatives in the order of the wire's variant index (0 "depth" … 5 "depth_status").
using L2Message =
    std::variant<DepthMessage, TradeMessage, RtVolumeMessage, ContractInfoMessage, SnapshotMessage, DepthStatusMessage>;

struct L2Envelope {
  std::uint64_t seq = 0;
  L2Message message;
};

// Decodes one payload; bytes after the first complete value are not examined.
Result<L2Envelope> decode_envelope(std::span<const std::uint8_t> payload);
Result<L2Envelope> decode_envelope(std::string_view payload);

// Canonical encoding (text keys, smallest integer encodings); used by the
// relay simulator, the tests and the benchmarks.
std::vector<std::uint8_t> encode_envelope(const L2Envelope& envelope);

// Control texts, compact JSON with members in wire order.
std::string subscribe_text(std::string_view symbol);
std::string authenticate_text(std::string_view api_key);
std::string pong_text();

enum class RelayText { Ping, Status, Unknown, NotJson };
// Classifies a relay text frame by its "type" member.
RelayText classify_relay_text(std::string_view text);

// The relay's authenticate answer counts as success when it holds "ok" (with quotes).
bool auth_reply_ok(std::string_view line);

}  // namespace tarnwick
