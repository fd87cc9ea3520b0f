#pragma once
// A relay on an io_context of its own, run by a thread of its own, for tests
// and benchmarks: BackgroundServer (WebSocket) and BackgroundQuicRelay are
// each one of these behind their public API.

#include <chrono>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "result.hpp"

namespace tarnwick::relay_sim {

template <class Relay>
struct Background {
  template <class Options>
  explicit Background(Options options) : relay(io.get_executor(), std::move(options)) {}

  // The loop runs only once the relay listens, so a failed start leaves no thread.
  Status start() {
    auto st = relay.start();
    if (!st) return st;
    thread = std::thread([this] { io.run(); });
    return st;
  }

  // Stops the loop where it is; connections end with the relay's destruction.
  void stop_now() {
    io.stop();
    if (thread.joinable()) thread.join();
  }

  // Stops the relay and lets every connection see the end for `grace` before
  // the loop stops.
  void stop_after(std::chrono::milliseconds grace) {
    if (!thread.joinable()) return;
    relay.stop();
    boost::asio::steady_timer timer(io, grace);
    timer.async_wait([this](const boost::system::error_code&) { io.stop(); });
    thread.join();
  }

  // Polls the relay's events until `pred` holds or the timeout passes; returns the last result.
  template <class Pred>
  bool wait_for(const Pred& pred, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (pred(relay.events())) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  boost::asio::io_context io;
  Relay relay;
  std::thread thread;
};

}  // namespace tarnwick::relay_sim
