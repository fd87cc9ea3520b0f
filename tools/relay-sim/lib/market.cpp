/*
 * Simulates the market of one symbol: a book of kRows rows a side around a middle price that
 * wanders at random, with trades and running totals, each change encoded as a message. Messages
 * are numbered when they are wrapped, and one event can produce several, so those not yet sent
 * wait in pending_. Whatever returns a live message must send the queue's front first, or numbers
 * would leave out of order. The optional montage adds three scripted rows beside the random ones,
 * which follow the same middle price.
 */
#include "market.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace tarnwick::relay_sim {

namespace {

constexpr double kTick = 0.01;
constexpr const char* kMakers[Market::kRows] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX",  "MEMX",
                                                "CDRG", "GSCO", "MSCO", "JPMS", "UBSS", "VIRT"};

double cents(double p) { return std::round(p / kTick) * kTick; }

// The trade time as the relay prints it: UTC wall-clock time of day.
std::string time_of_day() {
  const auto now = std::chrono::system_clock::now();
  // Seconds since midnight UTC: 45296 prints as 12:34:56.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() % 86400;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  return buf;
}

}  // namespace

// Fills both sides without queuing messages, so a client learns this first book from snapshot().
// The ask makers are shifted by five, so row 0 has NSDQ on the bid and MEMX on the ask.
Market::Market(std::string symbol, double start_price, std::uint64_t seed)
    : symbol_(std::move(symbol)), rng_(seed), mid_(cents(start_price)) {
  for (std::size_t i = 0; i < kRows; ++i) {
    bids_[i] = Row{kMakers[i], quote(true, i), lot(), true};
    asks_[i] = Row{kMakers[(i + 5) % kRows], quote(false, i), lot(), true};
  }
}

double Market::quote(bool bid, std::size_t row) {
  // Deeper rows sit further from the middle, with some makers sharing a price.
  std::uniform_int_distribution<int> jitter(0, 1);
  // Whole division pairs the rows: row 4 is 3 or 4 ticks away, so a bid at a middle of 100.00
  // lands on 99.97 or 99.96. The distance is at least one tick, so a fresh quote never touches the
  // middle.
  const double away = kTick * static_cast<double>(1 + row / 2 + jitter(rng_));
  return cents(bid ? mid_ - away : mid_ + away);
}

std::int64_t Market::lot() { return 100 * std::uniform_int_distribution<std::int64_t>(1, 20)(rng_); }

// Moves the middle by at most one tick, then re-quotes the live rows it has reached or passed;
// without that, bids and asks could cross. Rows still on their own side keep their old price.
void Market::walk() {
  std::uniform_int_distribution<int> step(-1, 1);
  // The floor of ten ticks leaves room for the deepest quote below it, so bid prices stay
  // positive.
  mid_ = std::max(kTick * 10, cents(mid_ + kTick * step(rng_)));
  for (const bool bid : {true, false}) {
    auto& rows = bid ? bids_ : asks_;
    for (std::size_t i = 0; i < kRows; ++i) {
      Row& row = rows[i];
      if (!row.live || (bid ? row.price < mid_ : row.price > mid_)) continue;
      row.price = quote(bid, i);
      pending_.push_back(wrap(depth(bid, i, 1)));
    }
  }
}

// Reads the row as it is now, so callers change the row first. Operation 0 puts a row in, 1
// changes it and 2 takes it out.
DepthMessage Market::depth(bool bid, std::size_t row, std::int32_t operation) {
  const Row& r = bid ? bids_[row] : asks_[row];
  return DepthMessage{symbol_, static_cast<std::int32_t>(row), operation, bid ? "bid" : "ask", r.price, r.size,
                      r.maker};
}

std::vector<std::uint8_t> Market::contract_info() {
  return wrap(ContractInfoMessage{symbol_, symbol_ + " Synthetic Holdings Inc.", "Technology", "Simulated"});
}

std::vector<std::uint8_t> Market::snapshot() {
  SnapshotMessage s{symbol_, {}, {}};
  for (std::size_t i = 0; i < kRows; ++i) {
    if (bids_[i].live)
      s.bids.push_back({static_cast<std::int32_t>(i), "bid", bids_[i].price, bids_[i].size, bids_[i].maker});
    if (asks_[i].live)
      s.asks.push_back({static_cast<std::int32_t>(i), "ask", asks_[i].price, asks_[i].size, asks_[i].maker});
  }
  for (const Character& c : characters_) {
    if (!c.live) continue;
    (c.bid ? s.bids : s.asks).push_back({c.position, c.bid ? "bid" : "ask", c.price, c.size, c.maker});
  }
  return wrap(std::move(s));
}

std::vector<std::uint8_t> Market::depth_status(std::string_view text) {
  auto status = wrap(DepthStatusMessage{symbol_, text});
  if (pending_.empty()) return status;
  // Re-quotes still waiting were numbered before the status: they go first.
  pending_.push_back(std::move(status));
  auto message = std::move(pending_.front());
  pending_.pop_front();
  return message;
}

// Returns the oldest waiting message, which need not be the one passed in. With 7 and 8 waiting,
// passing 9 returns 7 and leaves 8 and 9 for later calls of next().
std::vector<std::uint8_t> Market::behind_pending(std::vector<std::uint8_t> message) {
  if (pending_.empty()) return message;
  pending_.push_back(std::move(message));
  auto first = std::move(pending_.front());
  pending_.pop_front();
  return first;
}

// Uses the first position past the regular rows, so no random change overwrites it. The row is
// sent but not stored, so snapshot() does not include it.
std::vector<std::uint8_t> Market::marker(std::int64_t size) {
  return behind_pending(wrap(DepthMessage{symbol_, static_cast<std::int32_t>(kRows), 1, "bid", kTick, size, "MARK"}));
}

std::vector<std::uint8_t> Market::crossing_bid() {
  // 100 ticks is 1.00 above the middle, while a fresh ask quote is only a few ticks above it.
  const double price = cents(mid_ + 100 * kTick);
  return behind_pending(
      wrap(DepthMessage{symbol_, static_cast<std::int32_t>(kRows + 1), 0, "bid", price, 100, "XCRS"}));
}

// A new event is made only when the queue is empty, so the re-quotes of one walk are all sent
// before the market moves again.
std::vector<std::uint8_t> Market::next() {
  if (pending_.empty()) {
    auto message = make_next();
    if (pending_.empty()) return message;
    // The re-quotes of a walk go first: they were numbered first.
    pending_.push_back(std::move(message));
  }
  auto message = std::move(pending_.front());
  pending_.pop_front();
  return message;
}

// While messages wait, this returns one of them instead of a trade. Trades made here skip
// make_next(), so any number of them in a row lead to a single totals message afterwards.
std::vector<std::uint8_t> Market::storm_trade() {
  if (!pending_.empty()) return next();
  return trade(std::uniform_int_distribution<int>(0, 1)(rng_) == 0);
}

// A trade at the touch of one side, printed by one of its makers.
std::vector<std::uint8_t> Market::trade(bool bid) {
  const auto& side = bid ? bids_ : asks_;
  double touch = side[0].price;
  std::string maker = side[0].maker;
  for (const auto& row : side) {
    if (row.live && (bid ? row.price > touch : row.price < touch)) {
      touch = row.price;
      maker = row.maker;
    }
  }
  const std::int64_t size = lot() / 2;
  volume_ += static_cast<double>(size);
  notional_ += touch * static_cast<double>(size);
  totals_due_ = true;
  return wrap(TradeMessage{symbol_, time_of_day(), touch, size, maker});
}

void Market::set_montage(bool on) {
  montage_ = on;
  characters_.clear();
  if (!on) return;
  // Positions past the marker's and the crossing bid's rows.
  const auto position = static_cast<std::int32_t>(kRows + 2);
  // montage_step() finds the iceberg at index 2, so this order matters. The holder can use one
  // position twice because rows are kept per side. The rows start live without a message and reach
  // clients through snapshot().
  characters_.push_back({kHolder, true, position, cents(mid_ - kTick), 300, true});
  characters_.push_back({kHolder, false, position, cents(mid_ + kTick), 300, true});
  characters_.push_back({kIceberg, false, position + 1, cents(mid_ + kTick), kIcebergShow, true});
}

void Market::place(Character& c, double price, std::int64_t size) {
  // Must be read before live is set below: a row that was away is inserted, one still showing is
  // updated.
  const std::int32_t operation = c.live ? 1 : 0;
  c.price = price;
  c.size = size;
  c.live = true;
  pending_.push_back(
      wrap(DepthMessage{symbol_, c.position, operation, c.bid ? "bid" : "ask", c.price, c.size, c.maker}));
}

std::vector<std::uint8_t> Market::print(double price, std::int64_t size, const std::string& maker) {
  volume_ += static_cast<double>(size);
  notional_ += price * static_cast<double>(size);
  totals_due_ = true;
  return wrap(TradeMessage{symbol_, time_of_day(), price, size, maker});
}

// Returns the montage's own message, or nothing when make_next() should go on with a random event.
// Moves go through place() into the queue, since one step can move several rows. After a print
// against the iceberg, the totals go out first, then the reduced size, and the full size returns 3
// to 8 steps later.
std::optional<std::vector<std::uint8_t>> Market::montage_step() {
  Character& iceberg = characters_[2];
  if (iceberg_hit_) {
    // Numbered after the print: whatever the step queues goes out before the
    // message it returns.
    iceberg_hit_ = false;
    if (iceberg.live) {
      iceberg.size = kIcebergShow - 300;
      return wrap(DepthMessage{symbol_, iceberg.position, 1, "ask", iceberg.price, iceberg.size, iceberg.maker});
    }
  }
  // The characters follow the inside (mid ± one tick) when the mid moves.
  for (Character& c : characters_) {
    const double inside = cents(c.bid ? mid_ - kTick : mid_ + kTick);
    if (c.away > 0) {
      if (--c.away == 0) place(c, inside, c.maker == kIceberg ? kIcebergShow : c.size);
      continue;
    }
    // An exact comparison works because both prices come from the same rounding of the middle plus
    // or minus one tick.
    if (c.live && c.price != inside) place(c, inside, c.maker == kIceberg ? kIcebergShow : c.size);
  }
  if (iceberg.refresh_in > 0 && --iceberg.refresh_in == 0 && iceberg.live) {
    // Back at the same price with its full size: the refresh.
    place(iceberg, iceberg.price, kIcebergShow);
  }
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double r = u(rng_);
  if (r < 0.08 && iceberg.live && iceberg.refresh_in == 0) {
    // A print against the iceberg's shown size, which then shows the rest.
    iceberg_hit_ = true;
    iceberg.refresh_in = std::uniform_int_distribution<int>(3, 8)(rng_);
    return print(iceberg.price, 300, kIceberg);
  }
  // Normally a 1 % chance. While the iceberg is away or waiting to refresh, draws below 0.08 also
  // end here, which makes it 9 %.
  if (r < 0.09) {
    const bool bid = u(rng_) < 0.5;
    const double touch = cents(bid ? mid_ - kTick : mid_ + kTick);
    const std::int64_t size = kBlockMin + 100 * std::uniform_int_distribution<std::int64_t>(0, 150)(rng_);
    return print(touch, size, kHolder);
  }
  if (r < 0.095 && iceberg.live && iceberg.refresh_in == 0) {
    // The iceberg steps away for a while, so the holder keeps the inside longer.
    iceberg.live = false;
    // Counted down once per step above; at zero place() inserts the row at the inside of that
    // moment.
    iceberg.away = 40;
    return wrap(DepthMessage{symbol_, iceberg.position, 2, "ask", iceberg.price, 0, iceberg.maker});
  }
  return std::nullopt;
}

// Totals owed from a trade come first, then the montage, then a random event: 8 % trades, 8 % rows
// leaving or returning, and otherwise a new quote for one row.
std::vector<std::uint8_t> Market::make_next() {
  if (totals_due_) {
    totals_due_ = false;
    // The average price weighted by size: 200 at 10.00 and 100 at 10.03 give 3003 / 300 = 10.01.
    return wrap(RtVolumeMessage{symbol_, volume_, volume_ > 0 ? notional_ / volume_ : 0.0});
  }
  if (montage_) {
    if (auto own = montage_step()) return std::move(*own);
  }
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::uniform_int_distribution<std::size_t> pick(0, kRows - 1);
  const double r = u(rng_);
  const bool bid = u(rng_) < 0.5;
  auto& rows = bid ? bids_ : asks_;
  // The same draw picks the event below, so trades and rows leaving or returning always follow a
  // walk, as do some plain quotes. Walking first means the event uses the new middle.
  if (r < 0.3) walk();

  if (r < 0.08) return trade(bid);
  const std::size_t i = pick(rng_);
  Row& row = rows[i];
  if (r < 0.16) {
    // Makers leave the book and come back.
    if (row.live) {
      row.live = false;
      return wrap(depth(bid, i, 2));
    }
    row.live = true;
    row.price = quote(bid, i);
    row.size = lot();
    return wrap(depth(bid, i, 0));
  }
  // A row that is out of the book has to be inserted again, not updated.
  if (!row.live) {
    row.live = true;
    row.price = quote(bid, i);
    row.size = lot();
    return wrap(depth(bid, i, 0));
  }
  row.price = quote(bid, i);
  row.size = lot();
  return wrap(depth(bid, i, 1));
}

}  // namespace tarnwick::relay_sim
