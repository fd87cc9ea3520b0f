#pragma once
// What the simulator's own tests share: a blocking WebSocket client that
// reads as a relay client would, and a simulator on a free loopback port.

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "l2_types.hpp"
#include "relay_sim.hpp"

namespace sim_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace sim = tarnwick::relay_sim;

// A blocking client whose reads give up after `timeout`.
struct Client {
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws{io};
  beast::error_code handshake_error;

  Client(std::uint16_t port, const std::string& target, std::chrono::seconds timeout = std::chrono::seconds(3),
         const std::string& host = "127.0.0.1") {
    asio::ip::tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve(host, std::to_string(port)));
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws.handshake(host, target, handshake_error);
  }
  void send(const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text));
  }
  void subscribe(const std::string& symbol) { send(tarnwick::subscribe_text(symbol)); }
  // The next message, "T:" or "B:" before it; on failure the error after "E:".
  std::string next() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) return "E:" + ec.message();
    return (ws.got_text() ? "T:" : "B:") + beast::buffers_to_string(buf.cdata());
  }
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
