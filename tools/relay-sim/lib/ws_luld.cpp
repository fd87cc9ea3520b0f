// The LULD band service: a band around the relay's price for the symbol,
// and the faults it can commit.

#include <algorithm>
#include <cmath>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "server_impl.hpp"

namespace tarnwick::relay_sim {

namespace {

// Rounds to the nearest whole cent: 10.237 becomes 1023.7, then 1024, then 10.24.
double cents(double p) { return std::round(p * 100.0) / 100.0; }

}  // namespace

// Each turn sends the one pending text through Beast, then the batch, waits a tick, and only then
// works out what goes next, so the first band leaves at once. A failed send, a closing stream or
// `until` ends the loop.
asio::awaitable<void> Server::Impl::luld(Peer& peer, std::string symbol, const Fault& fault, Deadline until) {
  using clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  std::mt19937_64 rng(opts.market.seed ^ std::hash<std::string>{}(symbol) ^ 0x5eedu);
  std::uniform_int_distribution<int> step(-1, 1);
  double own_price = opts.market.start_price;
  // The price market() stores under the same symbol wins as soon as there is one; until then each
  // call moves own_price by -0.01, 0 or 0.01, never below 0.1.
  const auto current = [&] {
    if (auto p = price(symbol)) return *p;
    // Nobody trades the symbol here: walk on our own.
    own_price = std::max(0.1, cents(own_price + 0.01 * step(rng)));
    return own_price;
  };
  const auto band = [&](double reference) {
    nlohmann::json data = {{"symbol", symbol},
                           {"limit_up", cents(reference * 1.05)},
                           {"limit_down", cents(reference * 0.95)},
                           {"indicator", "N"}};
    return nlohmann::json{{"type", "Luld"}, {"data", data}}.dump();
  };
  double reference = current();
  auto next_ping = clock::now() + opts.market.ping_interval;
  std::string text = band(reference);
  asio::steady_timer timer(ex);
  // Storms and garbage go out pre-framed, a batch per tick of 10 ms.
  const bool busy = fault.kind == Fault::Kind::Storm || fault.kind == Fault::Kind::Garbage;
  const auto tick = busy ? std::chrono::milliseconds(10) : std::chrono::milliseconds(250);
  Garbage garbage(opts.market.seed);
  std::string batch;
  double storm_budget = 0.0;
  auto last = clock::now();
  for (;;) {
    if (!text.empty()) {
      if (!co_await peer.send(text, false)) co_return;
      text.clear();
    }
    if (!co_await send_and_wait(peer, batch, timer, tick, until)) co_return;
    const double elapsed = std::chrono::duration<double>(clock::now() - last).count();
    last = clock::now();
    if (fault.kind == Fault::Kind::Storm) {
      // At a rate of 500 and 10 ms elapsed the budget grows by 5, so five bands are framed; a
      // fraction, or what the size cap holds back, carries over to the next turn.
      storm_budget += fault.rate * elapsed;
      for (; storm_budget >= 1.0 && batch.size() < kBatchBytes * 64; storm_budget -= 1.0) {
        std::uniform_int_distribution<int> cents_away(-50, 50);
        append_frame(batch, 0x1, band(cents(reference + 0.01 * cents_away(rng))));
      }
    }
    if (fault.kind == Fault::Kind::Garbage) {
      for (const auto end = batch.size() + kBatchBytes; batch.size() < end;) {
        append_frame(batch, 0x1, garbage.text());
        const auto bytes = garbage.payload();
        append_frame(batch, 0x2, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      }
    }
    const double p = current();
    // The band follows the price once it has moved 1 % from the reference.
    if (std::abs(p - reference) >= reference * 0.01) {
      reference = p;
      text = band(reference);
    } else if (clock::now() >= next_ping) {
      text = R"({"type":"Ping"})";
      next_ping = clock::now() + opts.market.ping_interval;
    }
  }
}

}  // namespace tarnwick::relay_sim
