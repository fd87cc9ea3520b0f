#pragma once
// The order book of one symbol: market-maker rows keyed by side and row
// position, and their aggregation into price levels for the ladder.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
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

// The records of a snapshot: every "bids" entry in list order, then every
// "asks" entry, all inserts; each entry's own side decides where it applies.
std::vector<DepthUpdate> snapshot_updates(std::span<const SnapshotEntry> bids, std::span<const SnapshotEntry> asks);
std::vector<DepthUpdate> snapshot_updates(const SnapshotMessage& m);

struct L2Entry {
  std::string exchange;
  double price = 0.0;
  std::int64_t size = 0;

  bool operator==(const L2Entry&) const = default;
};

struct AggregatedLevel {
  double price = 0.0;
  std::int64_t total_size = 0;
  std::vector<std::pair<std::string, std::int64_t>> exchanges;  // largest size first

  bool operator==(const AggregatedLevel&) const = default;
};

// One side's rows by position. Node-based, but a row update of a known
// position reuses its node, and exchange codes fit the small-string buffer,
// so steady-state updates do not allocate.
using BookSide = std::unordered_map<std::int32_t, L2Entry>;

// Rows whose price is NaN or infinite are held like any other (a later update
// or delete of their position works as usual) but take no part in the best
// prices or the levels: those need ordered prices.
class L2Book {
 public:
  explicit L2Book(std::string symbol = {});

  // One hash-table insert, assign or erase; always counts the update.
  void apply_update(const DepthUpdate& update);

  std::optional<double> best_bid() const;  // O(rows)
  std::optional<double> best_ask() const;  // O(rows)
  // Best ask minus best bid when both exist; negative for a crossed book.
  std::optional<double> spread() const;

  // Price levels of one side, highest price first when `descending`, cut to
  // `max_levels`. O(rows) grouping plus a partial sort of the levels.
  static std::vector<AggregatedLevel> aggregate(const BookSide& side, std::size_t max_levels, bool descending);

  const BookSide& bids() const noexcept { return bids_; }
  const BookSide& asks() const noexcept { return asks_; }
  std::uint64_t update_count() const noexcept { return update_count_; }
  std::chrono::steady_clock::time_point last_update() const noexcept { return last_update_; }
  const std::string& symbol() const noexcept { return symbol_; }

 private:
  std::string symbol_;
  std::chrono::steady_clock::time_point last_update_;
  BookSide bids_;
  BookSide asks_;
  std::uint64_t update_count_ = 0;
};

// The key that groups prices into levels: price × 10000 rounded half away
// from zero, saturated to the int64 range, NaN giving 0.
std::int64_t price_key(double price) noexcept;

}  // namespace tarnwick
