// The feed-health readout's own costs, each beside what it adds at 10,000
// relay messages a second: counting one message as the relay client does
// (health:1) against the client without it (health:0), and one depth tick's
// readout (the figures, their JSON and its text), taken ten times a second.
// The readout's share of a core is 10,000 × (count health:1 − health:0) +
// 10 × tick; the bar is 0.5 %. bench/feed_health_usage.py measures the
// whole program side by side.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "feed_health.hpp"
#include "feed_readout.hpp"
#include "payloads.hpp"

namespace {

void BM_count_message(benchmark::State& state) {
  std::shared_ptr<tarnwick::FeedHealth> health;
  if (state.range(0) != 0) health = std::make_shared<tarnwick::FeedHealth>();
  for (auto _ : state) {
    benchmark::DoNotOptimize(health);
    if (health) health->message();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_count_message)->ArgName("health")->Arg(0)->Arg(1);

void BM_readout_tick(benchmark::State& state) {
  auto health = std::make_shared<tarnwick::FeedHealth>();
  tarnwick_gui::FeedReadout readout(health);
  auto now = tarnwick::FeedHealth::Clock::now();
  for (auto _ : state) {
    health->message(now);
    now += std::chrono::milliseconds(100);
    const tarnwick_gui::FeedHealthPayload figures = readout.take(now);
    const std::string text = tarnwick_gui::json_text(tarnwick_gui::to_json(figures));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_readout_tick);

}  // namespace

BENCHMARK_MAIN();
