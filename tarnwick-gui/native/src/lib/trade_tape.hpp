#pragma once
// The trades received since the connect, kept as CSV rows for the export
// (Ctrl+E). Bounded: past the limit the oldest rows go, and the export says
// how many.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

#include "ibkr.hpp"
#include "result.hpp"
#include "trade_csv.hpp"

namespace tarnwick_gui {

class TradeTape {
 public:
  static constexpr std::size_t kMaxTrades = 1'000'000;

  explicit TradeTape(std::size_t max_trades = kMaxTrades) : max_trades_(max_trades) {}

  void add(const tarnwick::TradeUpdate& trade);

  struct Csv {
    std::string text;         // the header line and a line per trade kept
    std::size_t trades = 0;   // lines after the header
    std::size_t dropped = 0;  // oldest trades no longer kept
  };
  Csv csv() const;

 private:
  const std::size_t max_trades_;
  mutable std::mutex mutex_;
  tarnwick::TradeCsv rows_csv_;
  std::deque<std::string> rows_;
  std::size_t dropped_ = 0;
};

// Writes the tape to a new file "SYMBOL-trades-<UTC time>.csv" in `directory`
// (numbered when the name is taken); its path, or why not.
tarnwick::Result<std::filesystem::path> write_trade_export(const std::filesystem::path& directory,
                                                           const std::string& symbol, const std::string& text);

}  // namespace tarnwick_gui
