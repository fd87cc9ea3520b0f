// Who holds the inside: what its bookkeeping costs the depth task.
//
// A book of 50 price levels a side quoted by 40 market makers (four rows a
// level, 200 a side). BM_change: one book change as the depth task applies
// it, with the tracker's look at it (tracker:1) or without (tracker:0); the
// difference is the bookkeeping's cost per change (bar: 0.2 µs). A print at
// the best price comes every 64 changes, so hit market makers are being
// watched for their return, as in a busy market; its own cost is spread over
// the changes. BM_tick: one depth tick's sample and the panel's payload (the
// top five a side, its JSON and the text), with five minutes of samples
// behind it (bar: 1 ms).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "book.hpp"
#include "inside.hpp"
#include "payloads.hpp"

namespace {

using tarnwick::DepthOperation;
using tarnwick::DepthUpdate;
using tarnwick::Side;
using tarnwick_gui::InsideTracker;

constexpr int kLevels = 50;
constexpr int kRowsPerLevel = 4;
constexpr int kMakers = 40;

std::string maker(int i) { return "MM" + std::to_string(10 + i % kMakers); }

// The book's rows, every one an update of its own position.
std::vector<DepthUpdate> rows() {
  std::vector<DepthUpdate> out;
  for (const Side side : {Side::Bid, Side::Ask}) {
    for (int level = 0; level < kLevels; ++level) {
      for (int r = 0; r < kRowsPerLevel; ++r) {
        const int position = level * kRowsPerLevel + r;
        const double price = side == Side::Bid ? 100.00 - 0.01 * level : 100.01 + 0.01 * level;
        out.push_back({position, side, DepthOperation::Update, price, 100 * (1 + (position * 7) % 20),
                       maker(position * 3 + (side == Side::Ask ? 1 : 0))});
      }
    }
  }
  return out;
}

// Changes as a market sends them: sizes up and down at the same places, a
// quarter of them at the best price of either side.
std::vector<DepthUpdate> changes(const std::vector<DepthUpdate>& book) {
  std::vector<DepthUpdate> out;
  for (int i = 0; i < 4096; ++i) {
    const bool inside = i % 4 == 0;
    const std::size_t row = inside ? (i / 4) % kRowsPerLevel + (i % 8 == 0 ? 0 : kLevels * kRowsPerLevel)
                                   : static_cast<std::size_t>((i * 37) % (2 * kLevels * kRowsPerLevel));
    DepthUpdate u = book[row];
    u.size = 100 * (1 + (i * 13) % 20);
    out.push_back(u);
  }
  return out;
}

void BM_change(benchmark::State& state) {
  const bool tracked = state.range(0) != 0;
  tarnwick::L2Book book("ABAT");
  const auto initial = rows();
  for (const auto& u : initial) book.apply_update(u);
  const auto stream = changes(initial);
  InsideTracker inside;
  auto now = InsideTracker::Clock::now();
  std::size_t i = 0;
  std::uint64_t watched = 0;
  for (auto _ : state) {
    const DepthUpdate& u = stream[i % stream.size()];
    if (tracked) {
      if (i % 64 == 0) inside.on_print(i % 128 == 0 ? 100.00 : 100.01, book, now);
      inside.on_change(u, book, now);
      watched += inside.watching() ? 1 : 0;
    }
    book.apply_update(u);
    now += std::chrono::microseconds(100);  // 10,000 changes a second
    ++i;
  }
  if (tracked) state.counters["watching"] = static_cast<double>(watched) / static_cast<double>(i);
}
BENCHMARK(BM_change)->ArgName("tracker")->Arg(0)->Arg(1);

void BM_tick(benchmark::State& state) {
  tarnwick::L2Book book("ABAT");
  const auto initial = rows();
  for (const auto& u : initial) book.apply_update(u);
  const auto stream = changes(initial);
  InsideTracker inside;
  auto now = InsideTracker::Clock::now();
  std::size_t i = 0;
  // Five minutes of ticks behind the measured ones, with the best prices' makers changing.
  auto step = [&] {
    for (int k = 0; k < 50; ++k) book.apply_update(stream[i++ % stream.size()]);
    now += std::chrono::milliseconds(100);
    inside.on_tick(book, now);
  };
  for (int t = 0; t < 3000; ++t) step();
  for (auto _ : state) {
    step();
    const tarnwick_gui::InsidePayload payload = inside.top(5, now);
    const std::string text = tarnwick_gui::json_text(tarnwick_gui::to_json(payload));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_tick)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
