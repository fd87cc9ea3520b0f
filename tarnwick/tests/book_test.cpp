/*
 * Drives an order book through rows built by row() or taken from depth and snapshot messages, then
 * checks the stored rows, the best prices and the levels that aggregate() derives from them. An
 * update addresses a row by side and position, while best prices and levels go by price, so
 * several tests put the best price away from row 0. Each book test starts from its own book; the
 * last test checks the price rounding by itself.
 */
#include "book.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using tarnwick::AggregatedLevel;
using tarnwick::DepthOperation;
using tarnwick::DepthUpdate;
using tarnwick::L2Book;
using tarnwick::Side;

// The argument order differs from the field order of DepthUpdate, which is position, side,
// operation, price, size, exchange.
DepthUpdate row(Side side, std::int32_t position, double price, std::int64_t size, std::string exchange = "MM",
                DepthOperation op = DepthOperation::Insert) {
  return {position, side, op, price, size, std::move(exchange)};
}

using Pairs = std::vector<std::pair<std::string, std::int64_t>>;

TEST(L2Book, NewBookIsEmpty) {
  const auto before = std::chrono::steady_clock::now();
  L2Book book("AAPL");
  EXPECT_EQ(book.symbol(), "AAPL");
  EXPECT_EQ(book.update_count(), 0u);
  EXPECT_GE(book.last_update(), before);
  EXPECT_FALSE(book.best_bid());
  EXPECT_FALSE(book.best_ask());
  EXPECT_FALSE(book.spread());
  EXPECT_TRUE(L2Book::aggregate(book.bids(), 15, true).empty());
}

TEST(L2Book, ApplyUpdate) {
  L2Book book("S");
  // Bids at positions 0 to 4 get prices 10 down to 6 and sizes 100 to 104, so a row that moved
  // would show by its price.
  for (int p = 0; p < 5; ++p) book.apply_update(row(Side::Bid, p, 10.0 - p, 100 + p));

  // Insert at 2 replaces row 2 and shifts nothing.
  book.apply_update(row(Side::Bid, 2, 9.5, 7, "NEW"));
  ASSERT_EQ(book.bids().size(), 5u);
  EXPECT_EQ(book.bids().at(2).exchange, "NEW");
  EXPECT_EQ(book.bids().at(2).size, 7);
  EXPECT_EQ(book.bids().at(3).price, 7.0);
  EXPECT_EQ(book.bids().at(4).price, 6.0);

  // An update of an empty position creates the row; the sides are independent.
  book.apply_update(row(Side::Ask, 2, 11.0, 5, "A", DepthOperation::Update));
  EXPECT_EQ(book.asks().at(2).price, 11.0);
  EXPECT_EQ(book.bids().at(2).price, 9.5);

  // Size 0 removes, whatever the operation.
  book.apply_update(row(Side::Bid, 4, 6.0, 0, "MM", DepthOperation::Update));
  book.apply_update(row(Side::Bid, 3, 7.0, 0, "MM", DepthOperation::Insert));
  EXPECT_EQ(book.bids().count(4), 0u);
  EXPECT_EQ(book.bids().count(3), 0u);

  // A delete of an empty position changes nothing but is still counted.
  const auto bids_before = book.bids();
  const auto count_before = book.update_count();
  const auto time_before = std::chrono::steady_clock::now();
  book.apply_update(row(Side::Bid, 42, 1.0, 1, "MM", DepthOperation::Delete));
  EXPECT_EQ(book.bids(), bids_before);
  EXPECT_EQ(book.update_count(), count_before + 1);
  EXPECT_GE(book.last_update(), time_before) << "the time of this update, not of the one before";
  // Five initial rows, the replacing insert, the ask, two removals and the delete that found
  // nothing: 5 + 1 + 1 + 2 + 1 = 10.
  EXPECT_EQ(book.update_count(), 10u);
}

TEST(L2Book, DepthMessagesAndSnapshotsAsRecords) {
  L2Book book("S");
  // "BID" in upper case is the ask side; operation 7 is an update.
  book.apply_update(DepthUpdate::from_message({"S", 0, 7, "BID", 5.0, 10, "X"}));
  EXPECT_EQ(book.asks().count(0), 1u);
  EXPECT_TRUE(book.bids().empty());

  // A snapshot naming rows 0-4 leaves rows 5-9 that an earlier feed filled.
  for (int p = 0; p < 10; ++p) book.apply_update(row(Side::Bid, p, 1.0 + p, 1));
  tarnwick::SnapshotMessage snap{"S", {}, {}};
  for (int p = 0; p < 5; ++p) snap.bids.push_back({p, "bid", 2.0, 3, "SNAP"});
  // The snapshot is applied as ordinary row updates with nothing cleared first, so rows 0-4 are
  // overwritten and row 9 keeps its price of 1 + 9 = 10.
  for (const auto& u : tarnwick::snapshot_updates(snap)) book.apply_update(u);
  EXPECT_EQ(book.bids().size(), 10u);
  EXPECT_EQ(book.bids().at(4).exchange, "SNAP");
  EXPECT_EQ(book.bids().at(9).price, 10.0);
}

TEST(L2Book, BestPricesAndSpread) {
  L2Book book("S");
  book.apply_update(row(Side::Bid, 0, 10.0, 1));
  // The better bid sits at position 1, so taking row 0 as the best would fail here.
  book.apply_update(row(Side::Bid, 1, 10.5, 1));
  EXPECT_EQ(book.best_bid(), 10.5);
  EXPECT_FALSE(book.spread());
  book.apply_update(row(Side::Ask, 0, 10.75, 1));
  book.apply_update(row(Side::Ask, 1, 11.0, 1));
  EXPECT_EQ(book.best_ask(), 10.75);
  EXPECT_DOUBLE_EQ(*book.spread(), 0.25);
  // A crossed book gives a negative spread.
  book.apply_update(row(Side::Bid, 2, 11.5, 1));
  EXPECT_DOUBLE_EQ(*book.spread(), -0.75);
}

TEST(L2Book, NonFinitePricesStayOutOfBestPricesAndLevels) {
  L2Book book("S");
  // An ordering comparison with NaN is false, so a maximum search that starts from one would keep
  // it; positive infinity would win among bids and negative infinity among asks. NaN rows stand
  // both before and after the finite 10.0, so the result cannot hang on where they are.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  book.apply_update(row(Side::Bid, 0, nan, 1));
  book.apply_update(row(Side::Bid, 1, 10.0, 2));
  book.apply_update(row(Side::Bid, 2, inf, 3));
  book.apply_update(row(Side::Bid, 3, nan, 4));
  book.apply_update(row(Side::Bid, 4, 9.0, 5));
  book.apply_update(row(Side::Ask, 0, -inf, 1));
  EXPECT_EQ(book.bids().size(), 5u);  // held, so later updates of those rows still work
  EXPECT_EQ(book.best_bid(), 10.0);
  EXPECT_FALSE(book.best_ask());
  const auto levels = L2Book::aggregate(book.bids(), 10, true);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].price, 10.0);
  EXPECT_EQ(levels[1].price, 9.0);
  EXPECT_TRUE(L2Book::aggregate(book.asks(), 10, false).empty());
}

// Levels are expected at a resolution of 0.0001: 10.00001 and 10.00004 scale to 100000.1 and
// 100000.4 and round to 100000, while 10.0001 and 10.0002 give 100001 and 100002. Within a level,
// rows run from the largest size down, and two rows of one maker stay separate entries.
TEST(L2Book, AggregateGroupsByRoundedPrice) {
  L2Book book("S");
  book.apply_update(row(Side::Bid, 0, 10.00001, 100, "A"));
  book.apply_update(row(Side::Bid, 1, 10.00004, 300, "B"));
  book.apply_update(row(Side::Bid, 2, 10.0001, 200, "C"));
  book.apply_update(row(Side::Bid, 3, 10.0002, 50, ""));
  book.apply_update(row(Side::Bid, 4, 10.00001, 200, "A"));  // same maker again, same level
  const auto levels = L2Book::aggregate(book.bids(), 15, true);
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_DOUBLE_EQ(levels[0].price, 10.0002);
  EXPECT_EQ(levels[0].exchanges, (Pairs{{"", 50}}));
  EXPECT_DOUBLE_EQ(levels[1].price, 10.0001);
  EXPECT_EQ(levels[2].total_size, 600);
  EXPECT_EQ(levels[2].exchanges, (Pairs{{"B", 300}, {"A", 200}, {"A", 100}}));
  // The first-visited row names the level.
  const double first = [&] {
    // Walks the same container that aggregate() was given, so the expected price follows its
    // iteration order instead of assuming one.
    for (const auto& [p, r] : book.bids()) {
      if (p == 0 || p == 1 || p == 4) return r.price;
    }
    return 0.0;
  }();
  EXPECT_EQ(levels[2].price, first);

  const auto asks = [&] {
    L2Book b("S");
    for (int p = 0; p < 3; ++p) b.apply_update(row(Side::Ask, p, 20.0 - p, 1));
    return L2Book::aggregate(b.asks(), 15, false);
  }();
  ASSERT_EQ(asks.size(), 3u);
  EXPECT_EQ(asks[0].price, 18.0);
  EXPECT_EQ(asks[2].price, 20.0);

  EXPECT_TRUE(L2Book::aggregate(book.bids(), 0, true).empty());
  // The limit counts levels, not rows, and keeps the best prices: the level near 10.0 is left out
  // although it has three rows.
  const auto two = L2Book::aggregate(book.bids(), 2, true);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_DOUBLE_EQ(two[1].price, 10.0001);
}

TEST(L2Book, EqualSizesKeepVisitOrder) {
  L2Book book("S");
  // Every third row, 14 of the 40, has size 10 and the rest 20. With a short list an unstable sort
  // could keep the order by chance.
  for (int p = 0; p < 40; ++p) {
    book.apply_update(row(Side::Ask, p, 5.0, p % 3 == 0 ? 10 : 20, "E" + std::to_string(p)));
  }
  Pairs want_big, want_small;
  // Splitting the visit order by size and joining the two parts gives what a stable sort by
  // descending size must produce.
  for (const auto& [p, r] : book.asks()) (r.size == 20 ? want_big : want_small).emplace_back(r.exchange, r.size);
  want_big.insert(want_big.end(), want_small.begin(), want_small.end());
  const auto levels = L2Book::aggregate(book.asks(), 1, false);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].exchanges, want_big);
}

// Converting a double outside the int64 range is undefined in C++, so extremes have to be clamped
// rather than cast. NaN shares key 0 with a price of zero, so the key alone cannot tell them
// apart.
TEST(PriceKey, RoundsHalfAwayAndSaturates) {
  using tarnwick::price_key;
  const std::vector<std::pair<double, std::int64_t>> cases = {
      {10.00004, 100000},
      {10.00005, 100001},  // 100000.5 after scaling rounds away from zero
      {-0.00005, -1},
      {0.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& [price, key] : cases) EXPECT_EQ(price_key(price), key) << price;
}

}  // namespace
