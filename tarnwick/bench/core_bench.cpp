// Decoding, book and metrics costs, each next to the figure it must meet:
// decode "depth" ≤ 100 ns and ≤ 2× a structure-only walk of the same bytes
// (BM_decode_* beside BM_walk_*), apply_update ≤ 50 ns, aggregating both sides
// of a 1,000-row-per-side book to 50 levels ≤ 50 µs, a metrics update ≤ 1 µs;
// and what recording a payload costs the client that received it.
//
// Heap allocations are counted by replacing global operator new; the
// "allocs" counter is per iteration.

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "book.hpp"
#include "l2_types.hpp"
#include "metrics.hpp"
#include "msgpack.hpp"
#include "recorder.hpp"

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace

// Kept out of line so the compiler does not pair an inlined malloc with the
// library's operator delete (or the reverse) and warn about a mismatch.
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tarnwick;

void count_allocs(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
}

std::vector<std::uint8_t> depth_bytes() {
  return encode_envelope({123456, DepthMessage{"AAPL", 3, 1, "bid", 187.25, 300, "NSDQ"}});
}

std::vector<std::uint8_t> trade_bytes() {
  return encode_envelope({123457, TradeMessage{"AAPL", "09:30:01.250", 187.27, 100, "NYSE"}});
}

std::vector<std::uint8_t> snapshot_bytes() {
  SnapshotMessage s{"AAPL", {}, {}};
  for (int i = 0; i < 50; ++i) {
    s.bids.push_back({i, "bid", 187.25 - 0.01 * i, 100 + i, "NSDQ"});
    s.asks.push_back({i, "ask", 187.26 + 0.01 * i, 200 + i, "ARCA"});
  }
  return encode_envelope({7, s});
}

void decode(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  const auto before = g_allocs.load();
  for (auto _ : state) {
    auto r = decode_envelope(bytes);
    benchmark::DoNotOptimize(r);
  }
  count_allocs(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void walk(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  for (auto _ : state) {
    msgpack::Reader r(bytes);
    bool ok = r.skip(0);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_decode_depth(benchmark::State& state) { decode(state, depth_bytes()); }
void BM_walk_depth(benchmark::State& state) { walk(state, depth_bytes()); }
void BM_decode_trade(benchmark::State& state) { decode(state, trade_bytes()); }
void BM_decode_snapshot100(benchmark::State& state) { decode(state, snapshot_bytes()); }
void BM_walk_snapshot100(benchmark::State& state) { walk(state, snapshot_bytes()); }

// A relay-like stream over 40 rows a side: mostly size and price changes of
// existing rows, some deletes and re-inserts.
void BM_apply_update(benchmark::State& state) {
  std::mt19937 rng(42);
  std::vector<DepthUpdate> updates(4096);
  for (auto& u : updates) {
    u.position = static_cast<std::int32_t>(rng() % 40);
    u.side = rng() % 2 ? Side::Bid : Side::Ask;
    const auto r = rng() % 10;
    u.operation = r == 0 ? DepthOperation::Delete : r == 1 ? DepthOperation::Insert : DepthOperation::Update;
    u.price = 100.0 + static_cast<double>(rng() % 200) * 0.01;
    u.size = 100 * static_cast<std::int64_t>(1 + rng() % 50);
    u.exchange = "MM" + std::to_string(rng() % 12);
  }
  L2Book book("AAPL");
  for (const auto& u : updates) book.apply_update(u);
  std::size_t i = 0;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    book.apply_update(updates[i]);
    i = (i + 1) & (updates.size() - 1);
  }
  count_allocs(state, before);
  benchmark::DoNotOptimize(book.update_count());
}

L2Book big_book() {
  // 1,000 rows a side over 200 distinct prices a side.
  L2Book book("AAPL");
  std::mt19937 rng(7);
  for (int p = 0; p < 1000; ++p) {
    const double tick = static_cast<double>(rng() % 200) * 0.01;
    book.apply_update({p, Side::Bid, DepthOperation::Insert, 100.0 - tick,
                       static_cast<std::int64_t>(100 * (1 + rng() % 20)), "MM" + std::to_string(rng() % 30)});
    book.apply_update({p, Side::Ask, DepthOperation::Insert, 100.01 + tick,
                       static_cast<std::int64_t>(100 * (1 + rng() % 20)), "MM" + std::to_string(rng() % 30)});
  }
  return book;
}

void BM_aggregate_both_sides_1000_rows(benchmark::State& state) {
  const L2Book book = big_book();
  for (auto _ : state) {
    auto bids = L2Book::aggregate(book.bids(), 50, true);
    auto asks = L2Book::aggregate(book.asks(), 50, false);
    benchmark::DoNotOptimize(bids);
    benchmark::DoNotOptimize(asks);
  }
}

void BM_metrics_update(benchmark::State& state) {
  const L2Book book = big_book();
  const auto bids = L2Book::aggregate(book.bids(), 50, true);
  const auto asks = L2Book::aggregate(book.asks(), 50, false);
  MetricsTracker tracker;
  double best = 100.0;
  std::uint32_t n = 0;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    best += (++n % 3 == 0) ? -0.01 : 0.01;
    auto out = tracker.update(bids, asks, best);
    benchmark::DoNotOptimize(out);
  }
  count_allocs(state, before);
}

BENCHMARK(BM_decode_depth);
BENCHMARK(BM_walk_depth);
BENCHMARK(BM_decode_trade);
BENCHMARK(BM_decode_snapshot100);
BENCHMARK(BM_walk_snapshot100);
BENCHMARK(BM_apply_update);
BENCHMARK(BM_aggregate_both_sides_1000_rows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_metrics_update);

// One received payload handed to the recorder, a 40-byte depth message as a
// busy relay sends it: off (one atomic load) and on (clock, lock, copy; the
// writer thread writes to a temporary folder meanwhile).
void BM_record_payload(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("tarnwick-bench-rec-" + std::to_string(getpid()));
  {
    tarnwick::RecorderOptions options;
    options.directory = dir;
    tarnwick::Recorder recorder(options);
    recorder.set_symbol("BENCH");
    recorder.set_enabled(state.range(0) != 0);
    const std::vector<std::uint8_t> payload(40, 0x5a);
    std::size_t n = 0;
    for (auto _ : state) {
      recorder.record(tarnwick::RecordSource::Relay, tarnwick::RecordTransport::WebSocket, tarnwick::RecordKind::Binary,
                      payload);
      // Below the writer's pace on purpose: a full queue would measure dropping instead.
      if (++n % 4096 == 0) recorder.flush();
    }
    state.counters["dropped"] = static_cast<double>(recorder.status().dropped);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_record_payload)->ArgName("record")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
