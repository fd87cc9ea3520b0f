#pragma once
// What the simulator's own tests share: a blocking WebSocket client that
// reads as a relay client would, and a simulator on a free loopback port.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/system/error_code.hpp>

#include "relay_sim.hpp"

namespace sim_test {

namespace sim = tarnwick::relay_sim;

// A blocking client whose reads give up after `timeout`. Its WebSocket code
// is compiled once (sim_client.cpp) for every test file.
class Client {
 public:
  Client(std::uint16_t port, const std::string& target, std::chrono::seconds timeout = std::chrono::seconds(3),
         const std::string& host = "127.0.0.1");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& text);
  void subscribe(const std::string& symbol);
  // The next message, "T:" or "B:" before it; on failure the error after "E:".
  std::string next();
  // Bytes that have arrived and are not read yet.
  std::size_t available();
  bool is_open() const;

  boost::system::error_code handshake_error;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A simulator started with `options`, and a client subscribed to `symbol` on
// its relay path. A failed start throws its error, which fails the test.
struct Subscribed {
  Subscribed(const sim::Options& options, const std::string& symbol)
      : server(options), client(started(server), std::string(sim::kRelayPath)) {
    client.subscribe(symbol);
  }
  static std::uint16_t started(sim::BackgroundServer& s) {
    const auto st = s.start();
    if (!st) throw std::runtime_error(st.error());
    return s.port();
  }
  sim::BackgroundServer server;
  Client client;
};

// Reads for `duration` and hands each binary message (without its "B:") to
// `on_binary`; texts are passed over. A read error fails the test, and a
// fatal failure in `on_binary` ends the reading.
template <class OnBinary>
void read_binaries_for(Client& c, std::chrono::milliseconds duration, OnBinary on_binary) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
    const auto m = c.next();
    ASSERT_FALSE(m.starts_with("E:")) << m;
    if (m.starts_with("T:")) continue;
    on_binary(std::string_view(m).substr(2));
    if (testing::Test::HasFatalFailure()) return;
  }
}

// A simulator on any free loopback port, market at `rate` messages a second.
inline sim::Options on_loopback(double rate = 200) {
  sim::Options o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.market.rate = rate;
  o.market.seed = 7;
  return o;
}

}  // namespace sim_test
