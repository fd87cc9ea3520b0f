// Who holds the inside, on scripted books: the changes go through the tracker
// and the book as the depth task sends them, on a clock the test moves.

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "book.hpp"
#include "inside.hpp"
#include "payloads.hpp"

namespace {

using namespace std::chrono_literals;
using tarnwick::DepthOperation;
using tarnwick::DepthUpdate;
using tarnwick::Side;
using tarnwick_gui::InsideHolder;
using tarnwick_gui::InsidePayload;
using tarnwick_gui::InsideTracker;
using Clock = InsideTracker::Clock;

constexpr auto kTick = 100ms;

class InsideTest : public ::testing::Test {
 protected:
  Clock::time_point now = Clock::time_point{} + 1h;

  void change(Side side, std::int32_t position, DepthOperation op, double price, std::int64_t size,
              const std::string& mm) {
    const DepthUpdate update{position, side, op, price, size, mm};
    inside.on_change(update, book, now);
    book.apply_update(update);
  }
  void quote(Side side, std::int32_t position, double price, std::int64_t size, const std::string& mm) {
    change(side, position, DepthOperation::Update, price, size, mm);
  }
  void remove(Side side, std::int32_t position) { change(side, position, DepthOperation::Delete, 0.0, 0, ""); }
  void print(double price) { inside.on_print(price, book, now); }
  // `n` depth ticks, the clock moving one tick before each sample.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      now += kTick;
      inside.on_tick(book, now);
    }
  }
  const InsideHolder* holder(const std::vector<InsideHolder>& side, const std::string& mm) {
    for (const auto& h : side)
      if (h.mm == mm) return &h;
    return nullptr;
  }

  tarnwick::L2Book book{"ABAT"};
  InsideTracker inside;
};

// Shares count whole ticks: 6 of 10 at the best bid is 0.6 exactly; a market
// maker with two rows at the best price is there once with their sum; a tie
// at the best price counts for both; below the best counts nothing.
TEST_F(InsideTest, SharesAndSizesCountTicksAtTheBestPrice) {
  quote(Side::Bid, 0, 10.00, 300, "GSCO");
  quote(Side::Bid, 1, 10.00, 200, "GSCO");
  quote(Side::Bid, 2, 9.99, 900, "NITE");
  quote(Side::Ask, 0, 10.01, 100, "ARCA");
  ticks(6);
  quote(Side::Bid, 2, 10.02, 400, "NITE");  // NITE alone at the best now
  ticks(2);
  quote(Side::Bid, 2, 10.00, 800, "NITE");  // a tie with GSCO
  ticks(2);

  const InsidePayload p = inside.top(5, now);
  ASSERT_EQ(p.bid.size(), 2u);
  EXPECT_EQ(p.bid[0], (InsideHolder{"GSCO", 0.8, 500.0, 0}));
  EXPECT_EQ(p.bid[1], (InsideHolder{"NITE", 0.4, 600.0, 0}));
  ASSERT_EQ(p.ask.size(), 1u);
  EXPECT_EQ(p.ask[0], (InsideHolder{"ARCA", 1.0, 100.0, 0}));
  EXPECT_DOUBLE_EQ(p.window_s, 0.9);  // from the first sample to the last
}

// Hit at the inside and back at the same price with size within a second:
// one refresh per return, however many prints came before it.
TEST_F(InsideTest, RefreshCountsOncePerReturnWithinASecond) {
  struct Case {
    const char* name;
    std::vector<std::string> script;  // "print", "shrink", "restore", "insert", "wait 1.2", "move", "other"
    std::uint32_t refreshes;
  } cases[] = {
      {"shown less, then back to its size", {"print", "shrink", "restore"}, 1},
      {"two prints before one return", {"print", "print", "shrink", "restore"}, 1},
      {"two hits, two returns", {"print", "shrink", "restore", "print", "shrink", "restore"}, 2},
      {"gone and inserted again", {"print", "delete", "insert"}, 1},
      {"back too late", {"print", "shrink", "wait 1.2", "restore"}, 0},
      {"back at another price", {"print", "shrink", "move"}, 0},
      {"more size without a print", {"shrink", "restore"}, 0},
      {"a print away from its price", {"other", "shrink", "restore"}, 0},
      {"only shown less", {"print", "shrink"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    book = tarnwick::L2Book("ABAT");
    inside = InsideTracker();
    quote(Side::Ask, 0, 10.01, 500, "ICEB");
    quote(Side::Ask, 1, 10.02, 500, "ARCA");
    quote(Side::Bid, 0, 10.00, 500, "NITE");
    for (const auto& step : c.script) {
      now += 50ms;
      if (step == "print") print(10.01);
      if (step == "other") print(10.02);
      if (step == "shrink") quote(Side::Ask, 0, 10.01, 200, "ICEB");
      if (step == "restore") quote(Side::Ask, 0, 10.01, 500, "ICEB");
      if (step == "delete") remove(Side::Ask, 0);
      if (step == "insert") change(Side::Ask, 0, DepthOperation::Insert, 10.01, 500, "ICEB");
      if (step == "move") quote(Side::Ask, 0, 10.02, 500, "ICEB");
      if (step == "wait 1.2") now += 1200ms;
    }
    ticks(1);
    const InsidePayload p = inside.top(5, now);
    const InsideHolder* iceberg = holder(p.ask, "ICEB");
    ASSERT_NE(iceberg, nullptr);
    EXPECT_EQ(iceberg->refreshes, c.refreshes);
  }
}

// A print at the best bid watches the bid side only: an ask at that price
// (a crossed or locked book aside) is not hit.
TEST_F(InsideTest, APrintHitsTheSideWhoseBestPriceItIs) {
  quote(Side::Bid, 0, 10.00, 500, "NITE");
  quote(Side::Ask, 0, 10.01, 500, "ICEB");
  print(10.00);
  now += 100ms;
  quote(Side::Bid, 0, 10.00, 200, "NITE");
  quote(Side::Bid, 0, 10.00, 600, "NITE");
  quote(Side::Ask, 0, 10.01, 900, "ICEB");
  ticks(1);
  const InsidePayload p = inside.top(5, now);
  EXPECT_EQ(holder(p.bid, "NITE")->refreshes, 1u);
  EXPECT_EQ(holder(p.ask, "ICEB")->refreshes, 0u);
}

// Five minutes and no more: samples and refreshes older than the window
// leave the figures, and a market maker gone for the whole window leaves the list.
TEST_F(InsideTest, TheWindowSlides) {
  quote(Side::Bid, 0, 10.00, 500, "GSCO");
  quote(Side::Ask, 0, 10.01, 500, "ICEB");
  ticks(1000);  // 100 s of GSCO alone at the bid
  print(10.01);
  quote(Side::Ask, 0, 10.01, 500, "ICEB");  // the same size is no return
  quote(Side::Ask, 0, 10.01, 100, "ICEB");
  quote(Side::Ask, 0, 10.01, 400, "ICEB");  // the return
  quote(Side::Bid, 0, 10.00, 500, "NITE");  // NITE takes the row
  ticks(2000);                              // 200 s: the window is 3,000 ticks

  InsidePayload p = inside.top(5, now);
  EXPECT_NEAR(holder(p.bid, "GSCO")->share, 1000.0 / 3000.0, 1e-12);
  EXPECT_NEAR(holder(p.bid, "NITE")->share, 2000.0 / 3000.0, 1e-12);
  EXPECT_EQ(holder(p.ask, "ICEB")->refreshes, 1u);
  EXPECT_NEAR(p.window_s, 299.9, 1e-6);

  ticks(1000);  // GSCO's ticks and the refresh fall out of the window
  p = inside.top(5, now);
  EXPECT_EQ(holder(p.bid, "GSCO"), nullptr);
  EXPECT_DOUBLE_EQ(holder(p.bid, "NITE")->share, 1.0);
  EXPECT_EQ(holder(p.ask, "ICEB")->refreshes, 0u);
  EXPECT_DOUBLE_EQ(holder(p.ask, "ICEB")->avg_size, 400.0);
  EXPECT_FALSE(inside.watching());
}

// The five largest shares per side, in order; ties go to more refreshes,
// then to the name; rows without a market maker or a finite price are not counted.
TEST_F(InsideTest, TopFiveInOrder) {
  const char* names[] = {"AAAA", "BBBB", "CCCC", "DDDD", "EEEE", "FFFF", "GGGG"};
  for (int i = 0; i < 7; ++i) {
    quote(Side::Bid, i, 10.00, 100, names[i]);
    ticks(1);
  }
  quote(Side::Bid, 7, 10.00, 100, "");
  quote(Side::Bid, 8, std::nan(""), 100, "NANS");
  ticks(1);
  const InsidePayload p = inside.top(5, now);
  std::vector<std::string> order;
  for (const auto& h : p.bid) order.push_back(h.mm);
  EXPECT_EQ(order, (std::vector<std::string>{"AAAA", "BBBB", "CCCC", "DDDD", "EEEE"}));
  EXPECT_DOUBLE_EQ(p.bid[0].share, 1.0);
  EXPECT_DOUBLE_EQ(p.bid[4].share, 4.0 / 8.0);
}

TEST(InsidePayload, ItsJson) {
  InsidePayload p;
  p.window_s = 12.5;
  p.bid.push_back({"GSCO", 0.62, 480.0, 7});
  const auto j = tarnwick_gui::to_json(p);
  EXPECT_EQ(j.dump(),
            R"({"window_s":12.5,"bid":[{"mm":"GSCO","share":0.62,"avg_size":480.0,"refreshes":7}],"ask":[]})");
}

}  // namespace
