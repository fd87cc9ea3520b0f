// The market feed: a synthetic market (or a flood, or a recording) for the
// symbol a client subscribes to, and the choice between it and the LULD
// service.

#include <algorithm>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "channel.hpp"
#include "log.hpp"
#include "market.hpp"
#include "msgpack.hpp"
#include "server_impl.hpp"

namespace tarnwick::relay_sim {

using namespace asio::experimental::awaitable_operators;

namespace {

std::optional<std::string> subscribed_symbol(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto action = j.find("action");
  const auto symbol = j.find("symbol");
  if (action == j.end() || *action != "subscribe" || symbol == j.end() || !symbol->is_string()) return std::nullopt;
  return symbol->get<std::string>();
}

}  // namespace

std::vector<std::uint8_t> compact_depth_message(std::uint64_t seq, std::string_view symbol, std::int32_t position,
                                                std::int32_t operation, bool bid, double price, std::int64_t size) {
  // Fields addressed by their number in the depth field list, tag by variant index.
  msgpack::Writer w;
  w.map(8).str("seq").uint(seq).str("type").uint(0);
  w.uint(0).str(symbol).uint(1).sint(position).uint(2).sint(operation).uint(3).str(bid ? "bid" : "ask");
  w.uint(4).float64(price).uint(5).sint(size);
  return w.take();
}

asio::awaitable<void> Server::Impl::run_feed(Peer& peer, std::size_t id, bool relay) {
  auto ex = co_await asio::this_coro::executor;
  auto [sub_tx, sub_rx] = make_channel<std::string>(ex, 4);
  // The reader records everything and hands subscribe requests to the writer.
  auto reader = [&, tx = std::move(sub_tx)]() mutable -> asio::awaitable<void> {
    for (;;) {
      const auto message = co_await peer.read();
      if (!message) co_return;
      if (!message->text) continue;
      if (auto symbol = subscribed_symbol(message->data)) tx.try_send(*symbol);
    }
  };
  auto writer = [&]() -> asio::awaitable<void> {
    auto symbol = co_await sub_rx.recv();
    if (!symbol) co_return;
    // Tests count the subscriptions a program makes (one per window).
    log::get("tarnwick_relay_sim")->info("connection {} subscribed {}", id, *symbol);
    const auto& recording = opts.market.replay.recording;
    if (recording && *symbol != recording->header.symbol)
      log::get("tarnwick_relay_sim")
          ->warn("connection {} subscribed {}, the recording is of {}: replaying it anyway", id, *symbol,
                 recording->header.symbol);
    if (!opts.market.symbol.empty()) symbol = opts.market.symbol;
    const Fault& fault = relay ? opts.relay_fault : opts.luld_fault;
    auto until = Deadline::max();
    if (fault.kind == Fault::Kind::Flap) {
      std::mt19937_64 rng(opts.market.seed ^ id);
      until = std::chrono::steady_clock::now() + flap_delay(fault, rng);
    }
    if (fault.kind == Fault::Kind::Silent) {
      // Subscribed, and then nothing: not even the band or a ping.
    } else if (recording) {
      co_await replay(peer, id, relay, until);
    } else if (!relay) {
      co_await luld(peer, *symbol, fault, until);
    } else if (opts.market.flood) {
      co_await flood(peer, *symbol);
    } else {
      co_await market(peer, *symbol, fault, until);
    }
    if (fault.kind == Fault::Kind::Flap) {
      if (peer.is_open()) co_await peer.close();
      co_return;
    }
    // Keep the connection open for the reader.
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await t.async_wait(use_tuple);
  };
  co_await (reader() || writer());
}

asio::awaitable<void> Server::Impl::market(Peer& peer, std::string symbol, const Fault& fault, Deadline until) {
  using clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  Market m(symbol, opts.market.start_price, opts.market.seed ^ std::hash<std::string>{}(symbol));
  m.set_montage(opts.market.montage);
  std::string batch;
  append_binary(batch, m.contract_info());
  append_binary(batch, m.snapshot());
  append_binary(batch, m.depth_status("Depth feed active for " + symbol));
  const double rate = std::max(opts.market.rate, 0.1);
  // Ticks of 10 ms (or one per message when slower) with a running budget,
  // so high rates go out as a few large writes.
  const auto tick = std::max(std::chrono::duration_cast<clock::duration>(std::chrono::milliseconds(10)),
                             std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / rate)));
  auto next_ping = clock::now() + opts.market.ping_interval;
  auto next_status = clock::now() + opts.market.status_interval;
  auto next_mark = clock::now();
  auto last = clock::now();
  double budget = 0.0, storm_budget = 0.0;
  Garbage garbage(opts.market.seed);
  FaultSchedule schedule(fault, clock::now());
  asio::steady_timer timer(ex);
  for (;;) {
    if (!co_await send_and_wait(peer, batch, timer, tick, until)) co_return;
    const auto now = clock::now();
    if (schedule.silent(now)) {
      last = now;  // no burst of the missed budget afterwards
      continue;
    }
    if (schedule.skip_due(now)) m.skip_sequence();
    if (schedule.cross_due(now)) append_binary(batch, m.crossing_bid());
    const double elapsed = std::chrono::duration<double>(now - last).count();
    budget += rate * elapsed;
    last = now;
    for (; budget >= 1.0 && batch.size() < kBatchBytes * 16; budget -= 1.0) append_binary(batch, m.next());
    if (fault.kind == Fault::Kind::Storm) {
      storm_budget += fault.rate * elapsed;
      for (; storm_budget >= 1.0 && batch.size() < kBatchBytes * 64; storm_budget -= 1.0)
        append_binary(batch, m.storm_trade());
    }
    // Garbage fills each write up to a batch, so it goes as fast as the client reads.
    if (fault.kind == Fault::Kind::Garbage)
      for (const auto end = batch.size() + kBatchBytes; batch.size() < end;) append_binary(batch, garbage.payload());
    set_price(symbol, m.price());
    if (now >= next_ping) {
      append_frame(batch, 0x1, R"({"type":"Ping"})");
      next_ping = now + opts.market.ping_interval;
    }
    if (now >= next_status) {
      append_binary(batch, m.depth_status("Depth feed active for " + symbol));
      next_status = now + opts.market.status_interval;
    }
    if (opts.market.mark_interval.count() > 0 && now >= next_mark) {
      const auto sent =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
      append_binary(batch, m.marker(sent.count()));
      // The marker goes out in this write, not behind a later tick.
      while (m.has_pending()) append_binary(batch, m.next());
      next_mark = now + opts.market.mark_interval;
    }
  }
}

asio::awaitable<void> Server::Impl::flood(Peer& peer, std::string symbol) {
  // Everything is framed up front so that writing is all the sender does.
  if (const auto& book = opts.market.flood_book) {
    // Mixed changes, made batch by batch as the socket takes them.
    std::mt19937_64 rng(opts.market.seed);
    std::string batch;
    for (std::uint64_t seq = 1; seq <= opts.market.flood;) {
      for (batch.clear(); seq <= opts.market.flood && batch.size() < kBatchBytes; ++seq)
        append_binary(batch, book->next(seq, symbol, rng));
      if (!co_await peer.write_raw(batch)) co_return;
    }
    book->write();
    co_return;
  }
  std::string all;
  all.reserve(opts.market.flood * 48);
  for (std::uint64_t seq = 1; seq <= opts.market.flood; ++seq) {
    const auto position = static_cast<std::int32_t>(seq % 12);
    append_binary(all, compact_depth_message(seq, symbol, position, 1, seq % 2 == 0,
                                             100.0 + 0.01 * static_cast<double>(position), 100 * (1 + seq % 9)));
  }
  for (std::size_t at = 0; at < all.size(); at += kBatchBytes) {
    const std::string_view part(all.data() + at, std::min(kBatchBytes, all.size() - at));
    if (!co_await peer.write_raw(part)) co_return;
  }
}

asio::awaitable<void> Server::Impl::replay(Peer& peer, std::size_t id, bool relay, Deadline until) {
  using clock = std::chrono::steady_clock;
  const Recording& rec = *opts.market.replay.recording;
  const auto wanted = relay ? RecordSource::Relay : RecordSource::Luld;
  const auto started = clock::now();
  const ReplayClock pace(opts.market.replay, started);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::string batch;
  std::size_t sent = 0;
  for (std::size_t i = 0; i < rec.records.size();) {
    const auto now = clock::now();
    if (now >= until) co_return;
    // Whatever is due goes in one write; a backlog (a fast-forward, speed 0)
    // in writes of a batch each, as fast as the client reads.
    for (; i < rec.records.size() && batch.size() < kBatchBytes; ++i) {
      const auto& e = rec.records[i];
      if (e.source != wanted) continue;
      if (pace.due(e) > now) break;
      append_frame(batch, e.kind == RecordKind::Text ? 0x1 : 0x2, rec.text(e));
      ++sent;
    }
    if (!batch.empty()) {
      if (!co_await peer.write_raw(batch)) co_return;
      batch.clear();
    } else if (i < rec.records.size()) {
      // Each deadline counts from the start, so waits do not add up to a drift.
      timer.expires_at(std::min(pace.due(rec.records[i]), until));
      if (auto [ec] = co_await timer.async_wait(use_tuple); ec) co_return;
    }
  }
  log::get("tarnwick_relay_sim")
      ->info("replay to connection {} finished: {} messages in {:.3f} s", id, sent,
             std::chrono::duration<double>(clock::now() - started).count());
}

}  // namespace tarnwick::relay_sim
