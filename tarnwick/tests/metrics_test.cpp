/*
 * Checks the order-flow statistics that MetricsTracker builds from successive book updates:
 * pressure and its z-score, the running sum of imbalances, and the ticks of the best bid. The
 * helpers turn plain totals into book levels and pass them to the tracker. A tracker carries its
 * windows and last best bid from one call to the next, so the order of updates matters and
 * independent cases each start with a new one. The windowed sum under the imbalance figures is
 * also checked directly on a small ring.
 */
#include "metrics.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using tarnwick::AggregatedLevel;
using tarnwick::MetricsTracker;
using Levels = std::vector<AggregatedLevel>;

Levels levels(std::vector<std::int64_t> totals) {
  Levels out;
  double price = 10.0;
  // The price rises before it is stored, so the first level is at 10.01; one "MM" entry holds the
  // level's whole total.
  for (auto t : totals) out.push_back({price += 0.01, t, {{"MM", t}}});
  return out;
}

// A total of 0 becomes a side with no levels, not a level of size 0. The best bid is passed apart
// and need not match the levels' prices.
tarnwick::OrderFlowMetrics update(MetricsTracker& m, std::int64_t bid_total, std::int64_t ask_total,
                                  std::optional<double> best_bid = std::nullopt) {
  return m.update(bid_total ? levels({bid_total}) : Levels{}, ask_total ? levels({ask_total}) : Levels{}, best_bid);
}

TEST(MetricsTracker, PressureAndImbalance) {
  struct Case {
    std::int64_t bids, asks;
    double pressure;
    std::optional<double> imbalance;
  };
  // With both sides present, 300/100 gives pressure 3.0 and imbalance (300 - 100) / 400 = 0.5.
  // With no asks the pressure is 1.0, so nothing is divided by zero.
  const std::vector<Case> cases = {
      {0, 0, 1.0, std::nullopt},  // empty book: nothing enters the window
      {500, 0, 1.0, 1.0},
      {0, 300, 0.0, -1.0},
      {300, 100, 3.0, 0.5},
  };
  for (const auto& c : cases) {
    MetricsTracker m;
    const auto out = update(m, c.bids, c.asks);
    EXPECT_EQ(out.pressure, c.pressure) << c.bids << "/" << c.asks;
    EXPECT_EQ(out.cumulative_delta, c.imbalance.value_or(0.0));
    EXPECT_EQ(m.imbalance_window().size(), c.imbalance ? 1u : 0u);
    EXPECT_FALSE(out.pressure_z);
    EXPECT_EQ(out.upticks + out.downticks, 0u);
  }
  // Totals sum every level given, so the depth shown changes the statistics.
  MetricsTracker m;
  // The bids sum to 600 with three levels and to 300 with two; over 200 asks that is 3.0 and 1.5.
  const auto all = levels({100, 200, 300});
  const auto shallow = Levels(all.begin(), all.begin() + 2);
  EXPECT_EQ(m.update(all, levels({200}), std::nullopt).pressure, 3.0);
  EXPECT_EQ(m.update(shallow, levels({200}), std::nullopt).pressure, 1.5);
}

TEST(MetricsTracker, ZScoreFromTheFifthUpdate) {
  MetricsTracker flat;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(update(flat, 100, 100).pressure_z) << i;
  EXPECT_EQ(update(flat, 100, 100).pressure_z, 0.0);  // deviation 0: present and 0

  MetricsTracker m;
  for (int i = 0; i < 4; ++i) update(m, 100, 100);
  // The mean is 1.2 and the deviation, dividing by all 5 values, is 0.4, so z = (2 - 1.2) / 0.4 =
  // 2. Dividing by 4 would give about 1.79.
  const auto fifth = update(m, 200, 100);  // pressures 1, 1, 1, 1, 2
  ASSERT_TRUE(fifth.pressure_z);
  EXPECT_NEAR(*fifth.pressure_z, 2.0, 1e-12);

  // Only the last 20 pressures count: after 20 equal ones the spike is gone.
  for (int i = 0; i < 20; ++i) update(m, 100, 100);
  EXPECT_EQ(m.pressure_history().size(), 20u);
  EXPECT_EQ(update(m, 100, 100).pressure_z, 0.0);
}

TEST(MetricsTracker, ImbalanceWindowKeepsTheLastHundred) {
  MetricsTracker m;
  tarnwick::OrderFlowMetrics out;
  // Each update adds 0.5; the 101st pushes out the first, leaving 100 * 0.5 = 50.
  for (int i = 0; i < 101; ++i) out = update(m, 300, 100);
  EXPECT_EQ(m.imbalance_window().size(), 100u);
  EXPECT_NEAR(out.cumulative_delta, 50.0, 1e-9);
  // An empty book leaves the sum alone.
  EXPECT_EQ(update(m, 0, 0).cumulative_delta, out.cumulative_delta);
}

TEST(PushWindow, AddsFirstThenSubtractsTheDroppedValue) {
  // One slot more than the limit of 2 leaves room for the new value beside the one about to be
  // dropped.
  tarnwick::Ring<double, 3> window;
  double sum = 0.0;
  tarnwick::push_window(window, sum, 2, 0.1);
  tarnwick::push_window(window, sum, 2, 0.2);
  tarnwick::push_window(window, sum, 2, 0.3);
  EXPECT_EQ(window.size(), 2u);
  EXPECT_EQ(window[0], 0.2);
  // The incremental sum carries its rounding: value + old sum, then minus the
  // dropped value, which here differs from 0.2 + 0.3 in the last bit.
  EXPECT_EQ(sum, (0.3 + (0.2 + (0.1 + 0.0))) - 0.1);
  EXPECT_NE(sum, 0.2 + 0.3);
}

TEST(MetricsTracker, Ticks) {
  struct Case {
    const char* what;
    std::vector<std::optional<double>> bids;
    std::uint32_t up, down;
  };
  // A missing best bid keeps the old reference, so 10.0 to 10.5 across the gap is one uptick. A
  // step of 0.000008 is no tick, and one of 0.00002 is.
  const std::vector<Case> cases = {
      {"within tolerance of the previous each time", {10.0, 10.000008, 10.000016}, 0, 0},
      {"then a real move", {10.0, 10.000008, 10.000016, 10.0001}, 1, 0},
      {"across a gap", {10.0, std::nullopt, std::nullopt, std::nullopt, 10.5}, 1, 0},
      {"down", {10.0, 9.9, 9.8}, 0, 2},
      {"first best bid only sets the reference", {10.0}, 0, 0},
      // The tolerance is absolute, even at large prices.
      {"large prices", {100000.0, 100000.00002}, 1, 0},
  };
  for (const auto& c : cases) {
    MetricsTracker m;
    tarnwick::OrderFlowMetrics out;
    for (const auto& b : c.bids) out = update(m, 1, 1, b);
    EXPECT_EQ(out.upticks, c.up) << c.what;
    EXPECT_EQ(out.downticks, c.down) << c.what;
  }

  MetricsTracker m;
  tarnwick::OrderFlowMetrics out;
  update(m, 1, 1, 10.0);
  // This makes 13 upticks and 12 downticks; only the last 20 ticks are kept, 10 of each.
  for (int i = 0; i < 25; ++i) out = update(m, 1, 1, i % 2 == 0 ? 10.1 : 10.0);
  EXPECT_EQ(out.upticks + out.downticks, 20u);
  EXPECT_EQ(out.upticks, 10u);
  EXPECT_EQ(m.last_best_bid(), 10.1);
}

}  // namespace
