/*
 * Keeps rolling per-maker, per-side counts of time spent at the best price and of returns after a
 * hit. A print puts the makers at the touched best price under watch, and a later book change that
 * brings one back in time becomes a refresh. Each tick samples both sides of the book. Samples and
 * refreshes go into time-ordered queues as well as running totals, so expiry subtracts exactly
 * what was added and a ranking never rescans the window. This relies on callers passing times that
 * do not go backwards.
 */
#include "inside.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwick_gui {
namespace {

// Also the offset within a maker's pair of figures: id 3 has its bid at index 6 and its ask at
// index 7.
constexpr int kBid = 0;
constexpr int kAsk = 1;

// The best price's key of one side, or none for a side without a finite price.
std::optional<std::int64_t> best_key(const tarnwick::BookSide& side, bool highest) {
  std::optional<std::int64_t> best;
  // Scans the whole side, so the result does not depend on the order in which the rows are kept.
  for (const auto& [position, row] : side) {
    if (!std::isfinite(row.price)) continue;
    const std::int64_t key = tarnwick::price_key(row.price);
    if (!best || (highest ? key > *best : key < *best)) best = key;
  }
  return best;
}

}  // namespace

InsideTracker::Id InsideTracker::find_id(const std::string& name) const {
  const auto it = ids_.find(name);
  return it == ids_.end() ? kNoId : it->second;
}

InsideTracker::Id InsideTracker::id_of(const std::string& name) {
  if (const Id id = find_id(name); id != kNoId) return id;
  // Ids are never given back, so the limit counts every name seen since the tracker was made, not
  // just those in the window.
  if (names_.size() >= kMaxNames) return kNoId;
  const Id id = static_cast<Id>(names_.size());
  names_.push_back(name);
  ids_.emplace(name, id);
  // May reallocate, so a Figures reference must not be held across a call to this method.
  figures_.resize(names_.size() * 2);
  return id;
}

void InsideTracker::check_return(const tarnwick::DepthUpdate& update, const tarnwick::L2Book& book,
                                 Clock::time_point now) {
  // A watch whose deadline equals `now` still counts; it lapses only after that.
  std::erase_if(watched_, [now](const Watch& w) { return w.until < now; });
  if (watched_.empty() || update.operation == tarnwick::DepthOperation::Delete || update.size <= 0) return;
  const Id id = find_id(update.exchange);
  if (id == kNoId) return;
  const int side = update.side == tarnwick::Side::Bid ? kBid : kAsk;
  const std::int64_t key = tarnwick::price_key(update.price);
  const auto watch = std::find_if(watched_.begin(), watched_.end(),
                                  [&](const Watch& w) { return w.id == id && w.side == side && w.price == key; });
  if (watch == watched_.end()) return;
  const tarnwick::BookSide& rows = side == kBid ? book.bids() : book.asks();
  const auto before = rows.find(update.position);
  // Compares with the row still in the book, since the update is not applied yet. If the maker
  // shows 300 at the hit price, an update to 500 is a return, while one to 300 or 100 is not.
  const bool back = update.operation == tarnwick::DepthOperation::Insert || before == rows.end() ||
                    before->second.exchange != update.exchange || tarnwick::price_key(before->second.price) != key ||
                    before->second.size < update.size;
  if (!back) return;
  figures(id, side).refreshes += 1;
  refreshes_.push_back({now, id, side});
  watched_.erase(watch);
}

void InsideTracker::on_print(double price, const tarnwick::L2Book& book, Clock::time_point now) {
  if (!std::isfinite(price)) return;
  const std::int64_t key = tarnwick::price_key(price);
  for (const int side : {kBid, kAsk}) {
    const tarnwick::BookSide& rows = side == kBid ? book.bids() : book.asks();
    const auto best = best_key(rows, side == kBid);
    if (!best || *best != key) continue;
    for (const auto& [position, row] : rows) {
      if (row.exchange.empty() || !std::isfinite(row.price) || tarnwick::price_key(row.price) != key) continue;
      const Id id = id_of(row.exchange);
      if (id == kNoId) continue;
      // Hit again before it came back: one return still counts once.
      auto watch =
          std::find_if(watched_.begin(), watched_.end(), [&](const Watch& w) { return w.id == id && w.side == side; });
      // One watch per maker and side: a newer hit moves its price and deadline instead of adding a
      // second.
      if (watch == watched_.end()) watch = watched_.insert(watched_.end(), Watch{id, side, key, now});
      watch->price = key;
      watch->until = now + kRefreshWithin;
    }
  }
}

void InsideTracker::on_tick(const tarnwick::L2Book& book, Clock::time_point now) {
  // Counted even when a side has no best price, so an empty side lowers its makers' shares.
  ticks_.push_back(now);
  for (const int side : {kBid, kAsk}) {
    const tarnwick::BookSide& rows = side == kBid ? book.bids() : book.asks();
    const auto best = best_key(rows, side == kBid);
    if (!best) continue;
    at_best_.clear();
    for (const auto& [position, row] : rows) {
      if (row.exchange.empty() || !std::isfinite(row.price) || tarnwick::price_key(row.price) != *best) continue;
      const Id id = id_of(row.exchange);
      if (id == kNoId) continue;
      // A market maker with several rows at the price is there once, with their sum.
      auto it = std::find_if(at_best_.begin(), at_best_.end(), [id](const auto& p) { return p.first == id; });
      if (it == at_best_.end())
        at_best_.emplace_back(id, row.size);
      else
        it->second += row.size;
    }
    // Totals change only after all ids are assigned, and each maker gains one tick however many
    // rows it has.
    for (const auto& [id, size] : at_best_) {
      Figures& f = figures(id, side);
      f.ticks += 1;
      f.size_sum += size;
      presence_.push_back({now, id, side, size});
    }
  }
  slide(now);
}

void InsideTracker::slide(Clock::time_point now) {
  // Ticks and presence share this cutoff, so a maker's tick count cannot exceed the number of
  // ticks held and its share stays within 1.
  const Clock::time_point cutoff = now - kWindow;
  while (!ticks_.empty() && ticks_.front() <= cutoff) ticks_.pop_front();
  while (!presence_.empty() && presence_.front().at <= cutoff) {
    const Presence& p = presence_.front();
    Figures& f = figures(p.id, p.side);
    f.ticks -= 1;
    f.size_sum -= p.size;
    presence_.pop_front();
  }
  while (!refreshes_.empty() && refreshes_.front().at <= cutoff) {
    figures(refreshes_.front().id, refreshes_.front().side).refreshes -= 1;
    refreshes_.pop_front();
  }
}

InsidePayload InsideTracker::top(std::size_t per_side, Clock::time_point now) {
  slide(now);
  InsidePayload payload;
  if (!ticks_.empty()) payload.window_s = std::chrono::duration<double>(now - ticks_.front()).count();
  const double ticks = static_cast<double>(ticks_.size());
  for (const int side : {kBid, kAsk}) {
    std::vector<InsideHolder>& out = side == kBid ? payload.bid : payload.ask;
    for (Id id = 0; id < names_.size(); ++id) {
      const Figures& f = figures(id, side);
      // A maker with refreshes but no samples left is still listed, with share and average size 0.
      if (f.ticks == 0 && f.refreshes == 0) continue;
      // With 200 ticks held, a maker present in 50 of them with sizes adding up to 15000 gets
      // share 0.25 and average size 300.
      out.push_back({.mm = names_[id],
                     .share = ticks > 0 ? static_cast<double>(f.ticks) / ticks : 0.0,
                     .avg_size = f.ticks > 0 ? static_cast<double>(f.size_sum) / static_cast<double>(f.ticks) : 0.0,
                     .refreshes = f.refreshes});
    }
    const auto order = [](const InsideHolder& a, const InsideHolder& b) {
      if (a.share != b.share) return a.share > b.share;
      if (a.refreshes != b.refreshes) return a.refreshes > b.refreshes;
      return a.mm < b.mm;
    };
    // Only the entries that are kept get sorted; the name as last tie-break makes their order
    // repeatable.
    const std::size_t keep = std::min(per_side, out.size());
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep), out.end(), order);
    out.resize(keep);
  }
  return payload;
}

}  // namespace tarnwick_gui
