// Trades as CSV rows: RFC 4180 quoting and the direction against the trade before.

#include "trade_csv.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

TEST(TradeCsv, QuotesOnlyWhatMustBeQuoted) {
  const std::pair<const char*, const char*> cases[] = {
      {"ARCA", "ARCA"},
      {"", ""},
      {"A,B", "\"A,B\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {"  spaced ", "  spaced "},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tarnwick::csv_field(in), out) << in;
}

TEST(TradeCsv, RowsCarryTheirDirectionAgainstTheTradeBefore) {
  tarnwick::TradeCsv csv;
  EXPECT_EQ(tarnwick::TradeCsv::header, "time,price,size,exchange,direction\r\n");
  const struct {
    double price;
    const char* row;
  } cases[] = {
      {42.01, "09:30:00,42.01,100,ARCA,flat\r\n"},
      {42.02, "09:30:00,42.02,100,ARCA,up\r\n"},
      {42.02, "09:30:00,42.02,100,ARCA,flat\r\n"},
      {41.995, "09:30:00,41.995,100,ARCA,down\r\n"},
      {std::numeric_limits<double>::quiet_NaN(), "09:30:00,nan,100,ARCA,flat\r\n"},
      {42.0, "09:30:00,42,100,ARCA,up\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv.row("09:30:00", c.price, 100, "ARCA"), c.row) << c.price;
}
