// tarnwick-relay-sim: serves a synthetic market on the relay's WebSocket
// endpoint and LULD bands on the LULD endpoint, until interrupted.

#include <csignal>
#include <cstdint>
#include <iostream>
#include <random>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "log.hpp"
#include "relay_sim.hpp"

int main(int argc, char** argv) {
  namespace sim = tarnwick::relay_sim;
  sim::Options opts;
  opts.market.seed = std::random_device{}();
  std::string api_key;

  CLI::App app{"Relay simulator: a synthetic Level II market over WebSocket"};
  app.add_option("--host", opts.host, "Address to listen on")->capture_default_str();
  app.add_option("--port", opts.port, "Port serving both endpoints")->capture_default_str();
  app.add_option("--api-key", api_key, "Require this api_key query parameter (default: accept any or none)");
  app.add_option("--rate", opts.market.rate, "Market messages per second per subscription")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--seed", opts.market.seed, "Seed of the random market (default: random)");
  app.add_option("--symbol", opts.market.symbol, "Symbol written into messages (default: the subscribed one)");
  app.add_option("--price", opts.market.start_price, "Starting price")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--flood", opts.market.flood, "Send this many small depth messages as fast as possible instead");
  CLI11_PARSE(app, argc, argv);
  if (!api_key.empty()) opts.api_key = api_key;

  tarnwick::log::install();
  auto log = tarnwick::log::get("tarnwick_relay_sim");
  boost::asio::io_context io;
  sim::Server server(io.get_executor(), opts);
  if (auto st = server.start(); !st) {
    log->error("{}", st.error());
    return 1;
  }
  log->info("relay on {}, LULD on {} (seed {}, {} msg/s)", server.url(sim::kRelayPath), server.url(sim::kLuldPath),
            opts.market.seed, opts.market.rate);
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  io.run();
  return 0;
}
