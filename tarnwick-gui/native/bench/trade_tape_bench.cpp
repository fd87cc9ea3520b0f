// The trade tape at its cap of 1,000,000 trades: the heap it holds, beside
// the same trades kept as their CSV lines (as the tape kept them before);
// and an export of the full tape (snapshot, then the file written and synced
// on a thread of its own) while trades keep arriving, as the trades task
// adds them. Bars: at most 25 MB at the cap; no add waits more than 5 ms for
// the tape during the export.
//
//   ./tarnwick-gui/native/gui_trade_tape_bench

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "trade_csv.hpp"
#include "trade_tape.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A feed like the simulator's: a time of day per second, a dozen makers,
// prices around 42 in cents, round lots.
tarnwick::TradeUpdate market_trade(std::size_t i) {
  static const std::array<const char*, 12> makers = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX",  "MEMX",
                                                     "CDRG", "GSCO", "MSCO", "JPMS", "UBSS", "VIRT"};
  const std::size_t second = 34'200 + i / 50;
  std::array<char, 16> time{};
  std::snprintf(time.data(), time.size(), "%02zu:%02zu:%02zu", second / 3600 % 24, second / 60 % 60, second % 60);
  tarnwick::TradeUpdate t;
  t.time = time.data();
  t.exchange = makers[i * 7 % makers.size()];
  t.price = 42.0 + static_cast<double>(i * 37 % 200) / 100.0;
  t.size = static_cast<std::int64_t>(100 * (1 + i % 9));
  return t;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_memory_at_cap(benchmark::State& state) {
  const bool as_text = state.range(0) != 0;
  double megabytes = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const std::size_t before = heap_in_use();
    if (as_text) {
      tarnwick::TradeCsv rows;
      std::deque<std::string> lines;
      for (std::size_t i = 0; i < 1'100'000; ++i) {
        const auto t = market_trade(i);
        lines.push_back(rows.row(t.time, t.price, t.size, t.exchange));
        if (lines.size() > tarnwick_gui::TradeTape::kMaxTrades) lines.pop_front();
      }
      megabytes = static_cast<double>(heap_in_use() - before) / 1e6;
      benchmark::DoNotOptimize(&lines);
    } else {
      tarnwick_gui::TradeTape tape;
      for (std::size_t i = 0; i < 1'100'000; ++i) tape.add(market_trade(i));
      megabytes = static_cast<double>(heap_in_use() - before) / 1e6;
      benchmark::DoNotOptimize(&tape);
    }
  }
  state.counters["MB"] = megabytes;
}
BENCHMARK(BM_memory_at_cap)->ArgName("as_text")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The export's thread takes the snapshot and writes the file while this one
// adds trades; the longest add is the trades task's longest wait. With
// export:0 the same adds run for as long without an export: what the
// machine's scheduling alone gives (on 2 shared cores, a preempted add shows
// as a long one).
void BM_export_while_trading(benchmark::State& state) {
  const bool exporting = state.range(0) != 0;
  tarnwick_gui::TradeTape tape;
  std::size_t next = 0;
  for (; next < tarnwick_gui::TradeTape::kMaxTrades; ++next) tape.add(market_trade(next));
  std::vector<tarnwick::TradeUpdate> incoming;
  for (std::size_t i = 0; i < 100'000; ++i) incoming.push_back(market_trade(next + i));
  char templ[] = "/tmp/tarnwick-tape-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(templ);

  double longest_add_us = 0, snapshot_us = 0, export_ms = 0, adds = 0, over_5ms = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread exporter([&] {
      const auto start = Clock::now();
      if (exporting) {
        const auto snapshot = tape.snapshot();
        const auto taken = Clock::now();
        const auto written = tarnwick_gui::write_trade_export(dir, "ABAT", snapshot);
        if (!written) state.SkipWithError(written.error().c_str());
        snapshot_us = std::max(snapshot_us, std::chrono::duration<double, std::micro>(taken - start).count());
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      }
      export_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      done = true;
    });
    std::size_t i = 0;
    while (!done) {
      const auto start = Clock::now();
      tape.add(incoming[i++ % incoming.size()]);
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      longest_add_us = std::max(longest_add_us, us);
      over_5ms += us > 5000 ? 1 : 0;
    }
    exporter.join();
    adds += static_cast<double>(i);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
  }
  std::filesystem::remove_all(dir);
  state.counters["longest_add_us"] = longest_add_us;
  state.counters["adds_over_5ms"] = over_5ms;
  state.counters["snapshot_us"] = snapshot_us;
  state.counters["export_ms"] = export_ms;
  state.counters["adds"] = adds;
}
BENCHMARK(BM_export_while_trading)->ArgName("export")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
