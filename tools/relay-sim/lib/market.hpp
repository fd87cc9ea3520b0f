#pragma once
// A synthetic market for one symbol: a dozen market makers quoting one row
// each on both sides around a random-walk price, with trades and session
// totals that agree with them. Every bid stays below the mid price and every
// ask above it, so the book never crosses unless asked to (crossing_bid).

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "l2_types.hpp"

namespace tarnwick::relay_sim {

class Market {
 public:
  Market(std::string symbol, double start_price, std::uint64_t seed);

  // Encoded envelopes, numbered from 1 in the order they are made.
  std::vector<std::uint8_t> contract_info();
  std::vector<std::uint8_t> snapshot();
  // A status message; re-quotes still waiting are sent first, in their order.
  std::vector<std::uint8_t> depth_status(std::string_view text);
  // The next depth change, trade or session total.
  std::vector<std::uint8_t> next();
  // A change to a row of its own (position kRows, maker "MARK", the lowest
  // bid) carrying `size`, so a reader can find it in the book; re-quotes
  // still waiting are sent first, in their order.
  std::vector<std::uint8_t> marker(std::int64_t size);
  bool has_pending() const { return !pending_.empty(); }
  // A bid of its own (position kRows + 1, maker "XCRS") a dollar above the
  // mid price, above every ask, so the book stays crossed; re-quotes still
  // waiting are sent first, in their order.
  std::vector<std::uint8_t> crossing_bid();
  // A trade at the touch, for trade storms; a re-quote still waiting goes first.
  std::vector<std::uint8_t> storm_trade();

  // Leaves the next sequence number out, as a relay that lost a message would.
  void skip_sequence() { ++seq_; }

  double price() const { return mid_; }
  static constexpr std::size_t kRows = 12;

  // The montage scenario: beside the dozen makers, HOLD quotes at the inside
  // on both sides nearly always; ICEB shows kIcebergShow at the best ask,
  // and after each print against it shows less, then refreshes to the full
  // size at the same price a few messages later; now and then a block print
  // of kBlockMin shares or more goes off at the touch. Switched on before
  // the snapshot is made.
  void set_montage(bool on);
  static constexpr const char* kHolder = "HOLD";
  static constexpr const char* kIceberg = "ICEB";
  static constexpr std::int64_t kIcebergShow = 500;
  static constexpr std::int64_t kBlockMin = 5000;

 private:
  struct Row {
    std::string maker;
    double price = 0.0;
    std::int64_t size = 0;
    bool live = true;
  };

  // Encodes at once: the message's texts are views into strings that may
  // not outlive the call.
  std::vector<std::uint8_t> wrap(L2Message m) { return encode_envelope(L2Envelope{++seq_, std::move(m)}); }
  // The message after the re-quotes still waiting, which were numbered first.
  std::vector<std::uint8_t> behind_pending(std::vector<std::uint8_t> message);
  std::vector<std::uint8_t> make_next();
  std::vector<std::uint8_t> trade(bool bid);
  // Moves the mid price and queues a re-quote of every row it passed.
  void walk();
  double quote(bool bid, std::size_t row);
  std::int64_t lot();
  DepthMessage depth(bool bid, std::size_t row, std::int32_t operation);

  // One of the montage scenario's characters: a row of its own on one side.
  struct Character {
    std::string maker;
    bool bid = false;
    std::int32_t position = 0;
    double price = 0.0;
    std::int64_t size = 0;
    bool live = false;
    int refresh_in = 0;  // messages until an iceberg shows its full size again
    int away = 0;        // messages until it quotes again after stepping away
  };
  // Puts a character at `price` with `size`, queued as an insert or update.
  void place(Character& c, double price, std::int64_t size);
  // The scenario's own message, when its turn has come (it may also queue re-quotes).
  std::optional<std::vector<std::uint8_t>> montage_step();
  std::vector<std::uint8_t> print(double price, std::int64_t size, const std::string& maker);

  std::string symbol_;
  std::mt19937_64 rng_;
  double mid_;
  std::uint64_t seq_ = 0;
  std::array<Row, kRows> bids_, asks_;
  double volume_ = 0.0, notional_ = 0.0;
  bool totals_due_ = false;
  std::deque<std::vector<std::uint8_t>> pending_;  // sent before anything new
  bool montage_ = false;
  std::vector<Character> characters_;  // HOLD bid, HOLD ask, ICEB ask
  bool iceberg_hit_ = false;           // its smaller size is the next message
};

}  // namespace tarnwick::relay_sim
