#pragma once
// Trades as CSV (RFC 4180: fields quoted only when they must be, quotes
// doubled, CRLF line ends), one row per trade with its direction against the
// trade before it, as the time-and-sales table colours it.
//
// The texts come from the relay as they are, so a text cell that a
// spreadsheet would take for a formula (it starts with =, +, -, @, a tab or a
// CR) gets a leading apostrophe and shows as the text it is. Numbers we write
// stay numbers; a price that is no number (NaN, infinite) is an empty cell.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

enum class TradeDirection : std::uint8_t { flat, up, down };

// "up" or "down" when a trade's price differs from the last finite price
// before it, else "flat" (also for the first, and for a price that is no number).
class TradeDirections {
 public:
  TradeDirection next(double price);

 private:
  std::optional<double> last_price_;
};

// The first line.
inline constexpr std::string_view trade_csv_header = "time,price,size,exchange,direction\r\n";

// Appends one trade's line to `out`.
void append_trade_row(std::string& out, std::string_view time, double price, std::int64_t size,
                      std::string_view exchange, TradeDirection direction);

// The lines of trades in arrival order.
class TradeCsv {
 public:
  static constexpr std::string_view header = trade_csv_header;

  std::string row(std::string_view time, double price, std::int64_t size, std::string_view exchange);

 private:
  TradeDirections directions_;
};

// One field: as it is, or in double quotes with its quotes doubled when it
// holds a comma, a quote, a CR or an LF.
std::string csv_field(std::string_view text);

// One text cell: a field, after an apostrophe when the text starts like a formula.
std::string csv_text_cell(std::string_view text);

}  // namespace tarnwick
