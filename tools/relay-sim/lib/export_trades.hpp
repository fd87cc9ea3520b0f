#pragma once
// The trades of a recording as CSV, for review outside the program.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "result.hpp"

namespace tarnwick::relay_sim {

struct TradeExport {
  std::string csv;  // the header line and a row per trade, in arrival order
  std::size_t trades = 0;
  // Why the records ended before the file did (a cut or damaged record).
  std::optional<std::string> warning;
};

// The relay's binary records that decode to trades, over either transport;
// everything else is passed over. An error when the bytes are no recording.
Result<TradeExport> export_trades(std::span<const std::uint8_t> recording);

}  // namespace tarnwick::relay_sim
