// Trades as CSV rows: RFC 4180 quoting, text cells that cannot start a
// formula, numbers that stay numbers, and the direction against the trade before.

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
      {std::numeric_limits<double>::quiet_NaN(), "09:30:00,,100,ARCA,flat\r\n"},
      {-std::numeric_limits<double>::quiet_NaN(), "09:30:00,,100,ARCA,flat\r\n"},
      {std::numeric_limits<double>::infinity(), "09:30:00,,100,ARCA,flat\r\n"},
      {42.0, "09:30:00,42,100,ARCA,up\r\n"},
      {-1.5, "09:30:00,-1.5,100,ARCA,down\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv.row("09:30:00", c.price, 100, "ARCA"), c.row) << c.price;
}

// A text that a spreadsheet would run as a formula gets an apostrophe before
// it; quoting then applies to the whole cell. Only the first character counts.
TEST(TradeCsv, TextCellsNeverStartAFormula) {
  const std::pair<const char*, const char*> cases[] = {
      {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
      {"+1", "'+1"},
      {"-2", "'-2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\t=1", "'\t=1"},
      {"\r=1", "\"'\r=1\""},
      {"=1,2", "\"'=1,2\""},
      {"=\"x\"", "\"'=\"\"x\"\"\""},
      {"a=b", "a=b"},
      {" =1", " =1"},
      {"\n=1", "\"\n=1\""},
      {"'", "'"},
      {"", ""},
      {"ARCA", "ARCA"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tarnwick::csv_text_cell(in), out) << in;
}

// Both texts of a row are cells of that kind; the numbers we write are not
// texts, so a negative size or price stays a number.
TEST(TradeCsv, RowsGuardTheirTextsAndKeepTheirNumbers) {
  tarnwick::TradeCsv csv;
  EXPECT_EQ(csv.row("=NOW()", -3.25, -100, "@X"), "'=NOW(),-3.25,-100,'@X,flat\r\n");
  EXPECT_EQ(csv.row("-09:30:00", 1e21, 9223372036854775807, "+,-"),
            "'-09:30:00,1e+21,9223372036854775807,\"'+,-\",up\r\n");
}
