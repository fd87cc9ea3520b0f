#pragma once
// The order book of one symbol: market-maker rows keyed by side and row
// position, and their aggregation into price levels for the ladder.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "l2_types.hpp"

namespace tarnwick {

enum class Side { Bid, Ask };
enum class DepthOperation { Insert, Update, Delete };

struct DepthUpdate {
  std::int32_t position = 0;
  Side side = Side::Bid;
  DepthOperation operation = DepthOperation::Insert;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;

  static DepthUpdate from_message(const DepthMessage& m);
  static DepthUpdate from_snapshot_entry(const SnapshotEntry& e);  // always Insert
};

struct L2Entry {
  std::string exchange;
  double price = 0.0;
  std::int64_t size = 0;
};

struct AggregatedLevel {
  double price = 0.0;
  std::int64_t total_size = 0;
  std::vector<std::pair<std::string, std::int64_t>> exchanges;  // largest size first
};

// (implementer of the core issue: fill in; keep the names above and below)
class L2Book;

}  // namespace tarnwick
