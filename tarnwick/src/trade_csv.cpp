#include "trade_csv.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace tarnwick {

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string TradeCsv::row(std::string_view time, double price, std::int64_t size, std::string_view exchange) {
  const char* direction = "flat";
  if (std::isfinite(price)) {
    if (last_price_ && price != *last_price_) direction = price > *last_price_ ? "up" : "down";
    last_price_ = price;
  }
  // Shortest round-trip form: the price as the relay sent it.
  std::array<char, 32> number{};
  const auto priced = std::to_chars(number.data(), number.data() + number.size(), price);
  std::string line = csv_field(time);
  line += ',';
  line.append(number.data(), priced.ptr);
  line += ',';
  line += std::to_string(size);
  line += ',';
  line += csv_field(exchange);
  line += ',';
  line += direction;
  line += "\r\n";
  return line;
}

}  // namespace tarnwick
