// Relay throughput through a real loopback WebSocket: the simulator floods
// small depth messages (about 40 bytes, batched into large writes) and
//  - BareBeastLoop reads them with a plain Beast coroutine read loop, the
//    limit we compare against;
//  - WsClientToDepthChannel runs ws_client::subscribe, decoding each message
//    into a DepthUpdate on a depth channel that a coroutine drains; with
//    health:1 the client also counts every message in a FeedHealth, as the
//    program's does (health:0 is the client without it, side by side); with
//    record:1 it also hands every message to a switched-on Recorder writing
//    to a temporary folder (record:0: the program's default, recording off).
// Both run on one io_context thread; time runs from the first message to the
// last, so connecting is not counted.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "l2_types.hpp"
#include "recorder.hpp"
#include "relay_channels.hpp"
#include "relay_sim.hpp"
#include "watch.hpp"
#include "ws_client.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace sim = tarnwick::relay_sim;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kMessages = 300'000;

sim::BackgroundServer& relay() {
  static sim::BackgroundServer* server = [] {
    sim::Options o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.market.flood = kMessages;
    auto* s = new sim::BackgroundServer(o);
    if (!s->start()) std::abort();
    return s;
  }();
  return *server;
}

void BareBeastLoop(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    double seconds = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
          beast::websocket::stream<asio::ip::tcp::socket> ws(io);
          asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), relay().port());
          co_await ws.next_layer().async_connect(ep, asio::use_awaitable);
          co_await ws.async_handshake("127.0.0.1", std::string(sim::kRelayPath), asio::use_awaitable);
          ws.text(true);
          co_await ws.async_write(asio::buffer(tarnwick::subscribe_text("BENCH")), asio::use_awaitable);
          beast::flat_buffer buf;
          clock_type::time_point first;
          for (std::uint64_t n = 0; n < kMessages; ++n) {
            buf.clear();
            auto [ec, size] = co_await ws.async_read(buf, tuple);
            if (ec) co_return;
            benchmark::DoNotOptimize(size);
            if (n == 0) first = clock_type::now();
          }
          seconds = std::chrono::duration<double>(clock_type::now() - first).count();
        },
        asio::detached);
    io.run();
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kMessages - 1)));
}

// Never destroyed: the exit handler that removes the folder runs after the
// function's statics are gone (it was registered before this one was made),
// and a destroyed path there handed remove_all garbage.
const std::filesystem::path& recordings_dir() {
  static const auto* dir = [] {
    auto* d = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("tarnwick-bench-rec-" + std::to_string(getpid())));
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(recordings_dir(), ignored);
    });
    return d;
  }();
  return *dir;
}

void WsClientToDepthChannel(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    double seconds = 0;
    {
      auto [stop_tx, stop_rx] = tarnwick::watch::channel(io.get_executor(), false);
      auto [tx, rx] = tarnwick::make_relay_channels(io.get_executor());
      if (state.range(0) != 0) tx.health = std::make_shared<tarnwick::FeedHealth>();
      if (state.range(1) != 0) {
        tarnwick::RecorderOptions options;
        options.directory = recordings_dir();
        tx.recorder = std::make_shared<tarnwick::Recorder>(options);
        tx.recorder->set_symbol("BENCH");
        tx.recorder->set_enabled(true);
      }
      // Client and reader share one strand, as on a single-threaded runtime.
      auto strand = asio::make_strand(io);
      asio::co_spawn(
          strand,
          tarnwick::ws_client::subscribe("BENCH", relay().url(sim::kRelayPath), std::move(stop_rx), std::move(tx)),
          asio::detached);
      asio::co_spawn(
          strand,
          [&]() -> asio::awaitable<void> {
            std::uint64_t n = 0;
            clock_type::time_point first;
            while (n < kMessages) {
              co_await rx.depth.wait_ready();
              while (auto d = rx.depth.try_recv()) {
                benchmark::DoNotOptimize(d->price);
                if (n++ == 0) first = clock_type::now();
              }
              if (rx.depth.is_closed()) co_return;
            }
            seconds = std::chrono::duration<double>(clock_type::now() - first).count();
            stop_tx.send(true);
          },
          asio::detached);
      io.run();
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kMessages - 1)));
}

}  // namespace

BENCHMARK(BareBeastLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(WsClientToDepthChannel)
    ->ArgNames({"health", "record"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BareBeastLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(WsClientToDepthChannel)
    ->ArgNames({"health", "record"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

BENCHMARK_MAIN();
