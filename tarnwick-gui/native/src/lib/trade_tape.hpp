#pragma once
// The trades received since the connect, for the export (Ctrl+E). Bounded:
// past the limit the oldest go, and the export says how many.
//
// A trade is kept in 16 bytes, not as its CSV line: the price as sent, and in
// one word its direction, its exchange as an index in a small table of the
// names seen, its time as a number when the text is one of the usual forms
// ("09:30:00", "09:30:00.125") and reads back to the same text, and its size.
// A trade that does not fit (another time form, the 256th name, a size past
// 33 million) keeps its texts and size beside it in its block. Trades sit in
// blocks of 4096; full blocks never change, so an export shares them and the
// lock is held only to copy the newest, partly filled one.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr.hpp"
#include "result.hpp"
#include "trade_csv.hpp"

namespace tarnwick_gui {

class TradeTape {
 public:
  static constexpr std::size_t kMaxTrades = 1'000'000;

  // At least one trade is kept.
  explicit TradeTape(std::size_t max_trades = kMaxTrades);
  ~TradeTape();

  // Keeps the trade; the oldest goes when the tape is full. Never waits for
  // an export longer than the copy of one block.
  void add(const tarnwick::TradeUpdate& trade);

  struct Block;

  // The trades kept at one moment, to be written on any thread while the tape goes on.
  class Snapshot {
   public:
    std::size_t trades() const { return trades_; }
    std::size_t dropped() const { return dropped_; }  // oldest trades no longer kept

    // The CSV, the header line and a line per trade, handed to `out` in
    // pieces of about a megabyte. Stops when `out` returns false; false then.
    bool write_csv(const std::function<bool(std::string_view)>& out) const;

   private:
    friend class TradeTape;
    std::vector<std::shared_ptr<const Block>> blocks_;
    std::size_t front_ = 0;  // trades at the start of the first block that were dropped
    std::size_t trades_ = 0;
    std::size_t dropped_ = 0;
    std::vector<std::string> exchanges_;
  };

  // Costs one block's copy under the lock, however long the tape.
  Snapshot snapshot() const;

 private:
  void drop_oldest();

  const std::size_t max_trades_;
  mutable std::mutex mutex_;
  tarnwick::TradeDirections directions_;
  std::vector<std::string> exchanges_;  // the names seen, in order; a trade holds an index
  std::deque<std::shared_ptr<const Block>> full_;
  std::shared_ptr<Block> newest_;  // the block being filled; only the tape sees it
  std::size_t front_ = 0;          // trades dropped from the oldest block (the first full one, else the newest)
  std::size_t kept_ = 0;
  std::size_t dropped_ = 0;
};

// Writes the trades to a new file "SYMBOL-trades-<UTC time>.csv" in
// `directory` (numbered when the name is taken) and syncs it to the disk; its
// path, or why not (a file that could not be written whole is removed). Waits
// for the disk: run it off the runtime's threads.
tarnwick::Result<std::filesystem::path> write_trade_export(const std::filesystem::path& directory,
                                                           const std::string& symbol,
                                                           const TradeTape::Snapshot& trades);

}  // namespace tarnwick_gui
