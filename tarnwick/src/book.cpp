#include "book.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwick {

DepthUpdate DepthUpdate::from_message(const DepthMessage& m) {
  DepthUpdate u;
  u.position = m.position;
  u.side = m.side == "bid" ? Side::Bid : Side::Ask;
  u.operation = m.operation == 0   ? DepthOperation::Insert
                : m.operation == 2 ? DepthOperation::Delete
                                   : DepthOperation::Update;
  u.price = m.price;
  u.size = m.size;
  u.exchange.assign(m.exchange);
  return u;
}

DepthUpdate DepthUpdate::from_snapshot_entry(const SnapshotEntry& e) {
  DepthUpdate u;
  u.position = e.position;
  u.side = e.side == "bid" ? Side::Bid : Side::Ask;
  u.operation = DepthOperation::Insert;
  u.price = e.price;
  u.size = e.size;
  u.exchange.assign(e.exchange);
  return u;
}

std::vector<DepthUpdate> snapshot_updates(std::span<const SnapshotEntry> bids, std::span<const SnapshotEntry> asks) {
  std::vector<DepthUpdate> out;
  out.reserve(bids.size() + asks.size());
  for (const auto& e : bids) out.push_back(DepthUpdate::from_snapshot_entry(e));
  for (const auto& e : asks) out.push_back(DepthUpdate::from_snapshot_entry(e));
  return out;
}

std::vector<DepthUpdate> snapshot_updates(const SnapshotMessage& m) { return snapshot_updates(m.bids, m.asks); }

std::int64_t price_key(double price) noexcept {
  if (std::isnan(price)) return 0;
  const double r = std::round(price * 10000.0);  // halves away from zero
  // 2^63 is exact as a double; anything at or above it does not fit.
  constexpr double two63 = 9223372036854775808.0;
  if (r >= two63) return std::numeric_limits<std::int64_t>::max();
  if (r < -two63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

L2Book::L2Book(std::string symbol) : symbol_(std::move(symbol)), last_update_(std::chrono::steady_clock::now()) {
  // A relay book has a few dozen rows a side; sizing up front avoids rehashes
  // during the first snapshot.
  bids_.reserve(64);
  asks_.reserve(64);
}

void L2Book::apply_update(const DepthUpdate& update) {
  BookSide& table = update.side == Side::Bid ? bids_ : asks_;
  if (update.operation == DepthOperation::Delete || update.size == 0) {
    table.erase(update.position);
  } else {
    L2Entry& row = table[update.position];
    row.exchange = update.exchange;
    row.price = update.price;
    row.size = update.size;
  }
  last_update_ = std::chrono::steady_clock::now();
  ++update_count_;
}

namespace {

template <class Better>
std::optional<double> best(const BookSide& side, Better better) {
  std::optional<double> out;
  for (const auto& [position, row] : side) {
    if (!std::isfinite(row.price)) continue;
    if (!out || better(row.price, *out)) out = row.price;
  }
  return out;
}

// Grouping scratch: an open-addressing table from price key to level index,
// sized to at least twice the rows so probes stay short.
class LevelIndex {
 public:
  explicit LevelIndex(std::size_t rows) {
    std::size_t cap = 16;
    while (cap < rows * 2) cap <<= 1;
    mask_ = cap - 1;
    keys_.resize(cap);
    slots_.assign(cap, -1);
  }

  // The level index for `key`, or -1 with the slot reserved for `next`.
  std::int32_t find_or_insert(std::int64_t key, std::int32_t next) {
    auto h = static_cast<std::size_t>(static_cast<std::uint64_t>(key) * 0x9e3779b97f4a7c15ull >> 32);
    for (;; h = (h + 1) & mask_) {
      std::size_t i = h & mask_;
      if (slots_[i] < 0) {
        keys_[i] = key;
        slots_[i] = next;
        return -1;
      }
      if (keys_[i] == key) return slots_[i];
    }
  }

 private:
  std::size_t mask_;
  std::vector<std::int64_t> keys_;
  std::vector<std::int32_t> slots_;
};

struct LevelDraft {
  double price;
  std::uint64_t total;  // wraps instead of overflowing on absurd sizes
  std::uint32_t rows;
};

}  // namespace

std::optional<double> L2Book::best_bid() const {
  return best(bids_, [](double a, double b) { return a > b; });
}

std::optional<double> L2Book::best_ask() const {
  return best(asks_, [](double a, double b) { return a < b; });
}

std::optional<double> L2Book::spread() const {
  const auto bid = best_bid();
  const auto ask = best_ask();
  if (!bid || !ask) return std::nullopt;
  return *ask - *bid;
}

std::vector<AggregatedLevel> L2Book::aggregate(const BookSide& side, std::size_t max_levels, bool descending) {
  if (max_levels == 0 || side.empty()) return {};

  // Pass 1, in the table's iteration order: group rows by price key. The
  // first row seen of a key names its level.
  LevelIndex index(side.size());
  std::vector<LevelDraft> drafts;
  std::vector<std::pair<std::int32_t, const L2Entry*>> visited;  // (level, row) in visit order
  visited.reserve(side.size());
  for (const auto& [position, row] : side) {
    if (!std::isfinite(row.price)) continue;
    const auto next = static_cast<std::int32_t>(drafts.size());
    std::int32_t level = index.find_or_insert(price_key(row.price), next);
    if (level < 0) {
      level = next;
      drafts.push_back({row.price, 0, 0});
    }
    drafts[level].total += static_cast<std::uint64_t>(row.size);
    ++drafts[level].rows;
    visited.emplace_back(level, &row);
  }

  // Choose the shown levels before building their pair lists, so levels cut
  // by the maximum cost nothing more.
  std::vector<std::int32_t> order(drafts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int32_t>(i);
  const std::size_t shown = std::min(max_levels, order.size());
  const auto by_price = [&](std::int32_t a, std::int32_t b) {
    return descending ? drafts[a].price > drafts[b].price : drafts[a].price < drafts[b].price;
  };
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown), order.end(), by_price);

  std::vector<std::int32_t> rank(drafts.size(), -1);
  std::vector<AggregatedLevel> out(shown);
  for (std::size_t r = 0; r < shown; ++r) {
    const LevelDraft& d = drafts[order[r]];
    rank[order[r]] = static_cast<std::int32_t>(r);
    out[r].price = d.price;
    out[r].total_size = static_cast<std::int64_t>(d.total);
    out[r].exchanges.reserve(d.rows);
  }
  for (const auto& [level, row] : visited) {
    if (rank[level] >= 0) out[rank[level]].exchanges.emplace_back(row->exchange, row->size);
  }

  // Largest size first; equal sizes keep their visit order (stable).
  for (auto& level : out) {
    auto& pairs = level.exchanges;
    if (pairs.size() <= 16) {
      for (std::size_t i = 1; i < pairs.size(); ++i) {
        for (std::size_t j = i; j > 0 && pairs[j - 1].second < pairs[j].second; --j) {
          std::swap(pairs[j - 1], pairs[j]);
        }
      }
    } else {
      std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    }
  }
  return out;
}

}  // namespace tarnwick
