#pragma once
// Trades as CSV (RFC 4180: fields quoted only when they must be, quotes
// doubled, CRLF line ends), one row per trade with its direction against the
// trade before it, as the time-and-sales table colours it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

class TradeCsv {
 public:
  // The first line.
  static constexpr std::string_view header = "time,price,size,exchange,direction\r\n";

  // One trade's line: "up" or "down" when its price differs from the last
  // trade's, else "flat" (also for the first).
  std::string row(std::string_view time, double price, std::int64_t size, std::string_view exchange);

 private:
  std::optional<double> last_price_;
};

// One field: as it is, or in double quotes with its quotes doubled when it
// holds a comma, a quote, a CR or an LF.
std::string csv_field(std::string_view text);

}  // namespace tarnwick
