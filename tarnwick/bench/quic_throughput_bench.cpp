// Relay throughput through real QUIC on loopback: the simulator's QUIC relay
// floods small depth messages (about 40 bytes) and quic_client::subscribe
// decodes each into a DepthUpdate on a depth channel that a coroutine drains.
//  - DatagramsToDepthChannel: one message per datagram;
//  - StreamsToDepthChannel: one message per relay-opened stream;
//  - HeapOverLongRun: datagrams for a long run, heap in use sampled along it
//    (flat means no growth per message); 10,000,000 messages, or as many as
//    TARNWICK_QUIC_LONG_RUN_MESSAGES says (the five-minute run);
//  - HeapPerFinishedStream: heap left per finished relay stream while the
//    connection lives (ngtcp2 0.12 never frees them before the connection ends).
// The client runs on one io_context thread, the relay on another. Datagrams
// may be lost, so a run ends when nothing has arrived for half a second;
// time runs from the first message to the last.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "l2_types.hpp"
#include "quic/certificates.hpp"
#include "quic_client.hpp"
#include "quic_relay.hpp"
#include "relay_channels.hpp"
#include "watch.hpp"

namespace asio = boost::asio;
namespace sim = tarnwick::relay_sim;
using namespace asio::experimental::awaitable_operators;
using clock_type = std::chrono::steady_clock;

namespace {

struct Relay {
  explicit Relay(std::uint64_t messages, bool streams) {
    const auto certs = tarnwick::quic::generate_certificates("bench CA", {"127.0.0.1"});
    if (!certs) std::abort();
    ca_file = "/tmp/tarnwick-quic-bench-ca.pem";
    std::ofstream(ca_file) << certs.value().ca_pem;
    sim::QuicOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.market.flood = messages;
    o.flood_streams = streams;
    o.certificate_pem = certs.value().server_pem;
    o.private_key_pem = certs.value().server_key_pem;
    server.emplace(o);
    if (!server->start()) std::abort();
  }
  std::string ca_file;
  std::optional<sim::BackgroundQuicRelay> server;
};

std::size_t heap_in_use() { return mallinfo2().uordblks; }

struct RunResult {
  std::uint64_t received = 0;
  double seconds = 0;
  std::vector<std::size_t> heap_samples;
};

// Subscribes, drains the depth channel until it has been quiet for 500 ms,
// and samples the heap every `sample_every` messages (0: never).
RunResult run_client(const Relay& relay, std::uint64_t sample_every = 0, std::function<void()> before_close = nullptr) {
  RunResult result;
  asio::io_context io;
  {
    auto [stop_tx, stop_rx] = tarnwick::watch::channel(io.get_executor(), false);
    auto [tx, rx] = tarnwick::make_relay_channels(io.get_executor());
    auto strand = asio::make_strand(io);
    asio::co_spawn(strand,
                   tarnwick::quic_client::subscribe("BENCH", relay.server->url(), std::nullopt, std::move(stop_rx),
                                                    std::move(tx), tarnwick::quic_client::Options{{relay.ca_file}}),
                   asio::detached);
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          clock_type::time_point first, last;
          asio::steady_timer quiet(co_await asio::this_coro::executor);
          for (;;) {
            quiet.expires_after(result.received == 0 ? std::chrono::seconds(20) : std::chrono::milliseconds(500));
            auto r = co_await (rx.depth.wait_ready() || quiet.async_wait(asio::use_awaitable));
            if (r.index() == 1) break;
            while (auto d = rx.depth.try_recv()) {
              benchmark::DoNotOptimize(d->price);
              last = clock_type::now();
              if (result.received++ == 0) first = last;
              if (sample_every && result.received % sample_every == 0) result.heap_samples.push_back(heap_in_use());
            }
          }
          result.seconds = std::chrono::duration<double>(last - first).count();
          if (before_close) before_close();
          stop_tx.send(true);
        },
        asio::detached);
    io.run();
  }
  return result;
}

void report(benchmark::State& state, const RunResult& r, std::uint64_t sent) {
  state.SetIterationTime(r.seconds);
  state.counters["msgs_per_s"] = r.seconds > 0 ? static_cast<double>(r.received) / r.seconds : 0;
  state.counters["received"] = static_cast<double>(r.received);
  state.counters["lost"] = static_cast<double>(sent - r.received);
}

void DatagramsToDepthChannel(benchmark::State& state) {
  constexpr std::uint64_t kMessages = 300'000;
  for (auto _ : state) {
    Relay relay(kMessages, false);
    report(state, run_client(relay), kMessages);
  }
}

void StreamsToDepthChannel(benchmark::State& state) {
  constexpr std::uint64_t kMessages = 60'000;
  for (auto _ : state) {
    Relay relay(kMessages, true);
    report(state, run_client(relay), kMessages);
  }
}

void HeapOverLongRun(benchmark::State& state) {
  const auto messages = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    Relay relay(messages, false);
    const auto r = run_client(relay, messages / 20);
    report(state, r, messages);
    if (r.heap_samples.size() >= 4) {
      // The first quarter warms up queues and buffers; growth is judged after it.
      const auto after_warmup = r.heap_samples.begin() + static_cast<std::ptrdiff_t>(r.heap_samples.size() / 4);
      state.counters["heap_q1_kib"] = static_cast<double>(*after_warmup) / 1024;
      state.counters["heap_max_kib"] =
          static_cast<double>(*std::max_element(after_warmup, r.heap_samples.end())) / 1024;
      state.counters["heap_end_kib"] = static_cast<double>(r.heap_samples.back()) / 1024;
      state.counters["run_s"] = r.seconds;
    }
  }
}

void HeapPerFinishedStream(benchmark::State& state) {
  const auto streams = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    Relay relay(streams, true);
    std::size_t open = 0;
    const auto r = run_client(relay, 0, [&] { open = heap_in_use(); });
    const std::size_t closed = heap_in_use();
    report(state, r, streams);
    state.counters["heap_open_kib"] = static_cast<double>(open) / 1024;
    state.counters["heap_closed_kib"] = static_cast<double>(closed) / 1024;
    state.counters["bytes_per_stream"] =
        open > closed ? static_cast<double>(open - closed) / static_cast<double>(streams) : 0.0;
  }
}

std::int64_t long_run_messages() {
  const char* given = std::getenv("TARNWICK_QUIC_LONG_RUN_MESSAGES");
  return given ? std::max<std::int64_t>(std::atoll(given), 1000) : 10'000'000;
}

}  // namespace

BENCHMARK(DatagramsToDepthChannel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(StreamsToDepthChannel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(HeapPerFinishedStream)
    ->Arg(5'000)
    ->Arg(25'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(HeapOverLongRun)->Arg(long_run_messages())->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
