/*
 * Builds CSV lines by appending to a string the caller owns. Text cells go through the formula
 * guard first and the quoting second, so an added apostrophe ends up inside the quotes; numbers
 * bypass both. TradeCsv keeps the last finite price between calls, so rows must be made in trade
 * order for the direction column to be right.
 */
#include "trade_csv.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace tarnwick {
namespace {

void append_field(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    // A quote is written twice while copying: a"b leaves as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// The characters a spreadsheet reads as the start of a formula or of a
// command (tab and CR can hide one behind them).
bool starts_like_formula(std::string_view text) {
  // Only the first character decides, and the empty check comes first because front() on an empty
  // view is undefined.
  return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

void append_text_cell(std::string& out, std::string_view text) {
  if (!starts_like_formula(text)) {
    append_field(out, text);
    return;
  }
  // The text =1,2 becomes '=1,2 here, and its comma then makes append_field write "'=1,2".
  std::string guarded = "'";
  guarded += text;
  append_field(out, guarded);
}

const char* direction_word(TradeDirection direction) {
  switch (direction) {
    case TradeDirection::up: return "up";
    case TradeDirection::down: return "down";
    case TradeDirection::flat: break;
  }
  return "flat";
}

}  // namespace

TradeDirection TradeDirections::next(double price) {
  // Returns before last_price_ is touched, so the prices 10, NaN, 11 give flat, flat, up.
  if (!std::isfinite(price)) return TradeDirection::flat;
  TradeDirection direction = TradeDirection::flat;
  if (last_price_ && price != *last_price_)
    direction = price > *last_price_ ? TradeDirection::up : TradeDirection::down;
  last_price_ = price;
  return direction;
}

void append_trade_row(std::string& out, std::string_view time, double price, std::int64_t size,
                      std::string_view exchange, TradeDirection direction) {
  append_text_cell(out, time);
  out += ',';
  if (std::isfinite(price)) {
    // Shortest round-trip form: the price as the relay sent it.
    std::array<char, 32> number{};
    const auto priced = std::to_chars(number.data(), number.data() + number.size(), price);
    out.append(number.data(), priced.ptr);
  }
  out += ',';
  // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
  // of room.
  std::array<char, 24> count{};
  const auto counted = std::to_chars(count.data(), count.data() + count.size(), size);
  out.append(count.data(), counted.ptr);
  out += ',';
  append_text_cell(out, exchange);
  out += ',';
  out += direction_word(direction);
  out += "\r\n";
}

std::string TradeCsv::row(std::string_view time, double price, std::int64_t size, std::string_view exchange) {
  std::string line;
  append_trade_row(line, time, price, size, exchange, directions_.next(price));
  return line;
}

std::string csv_field(std::string_view text) {
  std::string out;
  append_field(out, text);
  return out;
}

std::string csv_text_cell(std::string_view text) {
  std::string out;
  append_text_cell(out, text);
  return out;
}

}  // namespace tarnwick
