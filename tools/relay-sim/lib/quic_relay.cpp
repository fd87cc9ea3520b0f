/*
 * Runs a QUIC server that plays a market data relay to each client that connects. An accept loop
 * starts one detached coroutine per connection, which takes the client's first bidirectional
 * stream as control stream, reads an authenticate and a subscribe line from it, and then hands
 * over to one sender: scripted steps, silence, a recording, a flood or a synthetic market. The
 * senders return when they are done or the connection has failed, and the connection's coroutine
 * then waits for its end. What happens on the way goes into an event log that other threads can
 * read under a mutex. The background variant wraps the same relay for callers outside its event
 * loop.
 */
#include "quic_relay.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "background.hpp"
#include "l2_types.hpp"
#include "log.hpp"
#include "market.hpp"
#include "quic/certificates.hpp"
#include "quic/server.hpp"

namespace tarnwick::relay_sim {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Errors come back as part of the awaited result instead of as exceptions, so a cancelled timer
// simply ends the wait.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The length counts `padding` filler bytes after the payload.
std::string framed(std::string_view payload, std::size_t padding = 0) {
  // The length is written highest byte first, and each cast to char keeps the low 8 bits of the
  // shifted value. A payload of 300 bytes without padding gives 0x0000012C, sent as 00 00 01 2C.
  const auto n = static_cast<std::uint32_t>(payload.size() + padding);
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(payload);
  out.append(padding, '\0');
  return out;
}

std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_tuple);
}

}  // namespace

// Held by shared_ptr because the detached coroutines outlive the calls that start them:
// accept_loop and serve each take a reference of their own, so this state stays until the last of
// them has returned, even when the QuicRelay is already gone.
struct QuicRelay::Impl : std::enable_shared_from_this<Impl> {
  // The strand runs the coroutines of all connections one at a time, so they share the server and
  // the connection counter without a lock.
  Impl(asio::any_io_executor e, QuicOptions o) : ex(asio::make_strand(e)), opts(std::move(o)) {}

  void record(std::size_t conn, QuicEvent::Kind kind, std::string data = {}) {
    std::lock_guard lock(mutex);
    log.push_back(QuicEvent{conn, kind, std::move(data)});
  }

  // Scripts are handed out in the order in which authenticate lines arrive, not in the order of
  // connecting. Past the end the last one repeats: with two scripts the third caller has i = 2 and
  // gets scripts[1]. Null means market mode. The pointer leads into opts.scripts, which must
  // therefore not change while connections run.
  const QuicScript* next_script() {
    std::lock_guard lock(mutex);
    const std::size_t i = scripted++;
    if (opts.scripts.empty()) return nullptr;
    return &opts.scripts[std::min(i, opts.scripts.size() - 1)];
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::unique_ptr<quic::Connection> conn, std::size_t id);
  asio::awaitable<std::optional<std::string>> read_line(quic::Connection& c, quic::StreamId s, std::string& buf);
  asio::awaitable<bool> send_stream(quic::Connection& c, std::string bytes, bool fin);
  asio::awaitable<void> run_steps(quic::Connection& c, const QuicScript& script, std::size_t id);
  asio::awaitable<void> market(quic::Connection& c, std::string symbol, std::chrono::steady_clock::time_point until);
  asio::awaitable<void> flood(quic::Connection& c, std::string symbol);
  asio::awaitable<void> replay(quic::Connection& c, std::size_t id, std::chrono::steady_clock::time_point until);

  asio::any_io_executor ex;
  QuicOptions opts;
  std::unique_ptr<quic::Server> server;
  std::string ca;
  // Stays 0 until start() has bound the socket. Atomic because port() may be called from a thread
  // other than the relay's.
  std::atomic<std::uint16_t> bound_port{0};
  mutable std::mutex mutex;
  std::vector<QuicEvent> log;
  std::size_t connections = 0, scripted = 0;
};

asio::awaitable<void> QuicRelay::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto conn = co_await server->accept();
    // A null connection is the sign that no more will come, and it ends the loop.
    if (!conn) co_return;
    const std::size_t id = ++connections;
    asio::co_spawn(ex, self->serve(std::move(conn), id), asio::detached);
  }
}

// Returns the next line without its line feed, or nullopt when the stream ends or fails first. The
// buffer belongs to the caller and must be passed again for the next line: one read may bring both
// lines, and the rest after the first line feed waits there.
asio::awaitable<std::optional<std::string>> QuicRelay::Impl::read_line(quic::Connection& c, quic::StreamId s,
                                                                       std::string& buf) {
  for (;;) {
    // The buffer is searched before reading, since a line that has already arrived in full may be
    // the last thing the client sends for now.
    if (const auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      co_return line;
    }
    std::array<std::uint8_t, 4096> chunk;
    auto r = co_await c.read_some(s, chunk);
    if (!r || r.value() == 0) co_return std::nullopt;
    buf.append(reinterpret_cast<const char*>(chunk.data()), r.value());
  }
}

// Each message gets a stream of its own. False means that the stream could not be opened or
// written, which the senders take as the end of their work.
asio::awaitable<bool> QuicRelay::Impl::send_stream(quic::Connection& c, std::string bytes, bool fin) {
  auto id = co_await c.open_uni_stream();
  if (!id) co_return false;
  co_return c.write(id.value(), std::move(bytes), fin).ok();
}

asio::awaitable<void> QuicRelay::Impl::serve(std::unique_ptr<quic::Connection> conn, std::size_t id) {
  auto self = shared_from_this();
  auto& c = *conn;
  record(id, QuicEvent::Kind::Connected);
  // Scripts switch faults off: the scripted case gets a default Fault, whose lifetime the const
  // reference extends to the end of the coroutine.
  const Fault& fault = opts.scripts.empty() ? opts.fault : Fault{};
  if (fault.kind == Fault::Kind::Refuse) c.close(1, "refused");
  std::optional<quic::StreamId> control;
  while (!(control = c.take_bidi_stream()) && !c.error()) co_await c.wait_incoming();
  std::string buf;
  std::optional<std::string> symbol;
  if (control) {
    if (auto auth = co_await read_line(c, *control, buf)) {
      record(id, QuicEvent::Kind::Line, *auth);
      // Fetched only after the authenticate line, so a connection that never sends one uses up no
      // script.
      const QuicScript* script = next_script();
      std::string reply;
      if (script && script->reply) {
        reply = *script->reply;
      } else {
        // With exceptions turned off, text that is not JSON parses to a discarded value, which is
        // no object and so leads to the failure reply.
        const auto j = nlohmann::json::parse(*auth, nullptr, false);
        const bool is_auth =
            j.is_object() && j.value("action", "") == "auth" && j.contains("api_key") && j["api_key"].is_string();
        // Without a configured key, any string passes as api_key.
        const bool accepted = is_auth && (!opts.api_key || j["api_key"].get<std::string>() == *opts.api_key);
        reply = accepted ? R"({"status":"ok"})"
                           "\n"
                         : R"({"status":"error","message":"authentication failed"})"
                           "\n";
      }
      (void)c.write(*control, std::move(reply));
      if (auto sub = co_await read_line(c, *control, buf)) {
        record(id, QuicEvent::Kind::Line, *sub);
        const auto j = nlohmann::json::parse(*sub, nullptr, false);
        if (j.is_object() && j.value("action", "") == "subscribe" && j.contains("symbol") && j["symbol"].is_string())
          symbol = j["symbol"].get<std::string>();
        // The far end of the clock stands for no time limit; only a flap fault sets a nearer one.
        auto until = std::chrono::steady_clock::time_point::max();
        if (fault.kind == Fault::Kind::Flap) {
          // Mixing in the connection's number gives each connection its own delay, yet the same
          // one again in a run with the same seed.
          std::mt19937_64 rng(opts.market.seed ^ id);
          until = std::chrono::steady_clock::now() + flap_delay(fault, rng);
        }
        const auto& recording = opts.market.replay.recording;
        if (!script && symbol && recording && *symbol != recording->header.symbol)
          log::get("tarnwick_relay_sim")
              ->warn("QUIC connection {} subscribed {}, the recording is of {}: replaying it anyway", id, *symbol,
                     recording->header.symbol);
        // The order decides which mode wins: a script comes before everything and runs even if the
        // subscribe line named no symbol, a recording comes before a flood, and the synthetic
        // market is what remains.
        if (script)
          co_await run_steps(c, *script, id);
        else if (symbol && fault.kind == Fault::Kind::Silent)
          c.go_silent();
        else if (symbol && recording)
          co_await replay(c, id, until);
        else if (symbol && opts.market.flood)
          co_await flood(c, opts.market.symbol.empty() ? *symbol : opts.market.symbol);
        else if (symbol)
          co_await market(c, opts.market.symbol.empty() ? *symbol : opts.market.symbol, until);
        // The senders only return when the time is up; the connection is closed here, in one place
        // for market and replay.
        if (fault.kind == Fault::Kind::Flap && !c.error()) c.close(0, "flap");
      }
    }
  }
  // Stay until the client or the server ends the connection.
  while (!c.error()) {
    // Nothing the client sends from here on is used, so it is taken off the queues and dropped.
    while (c.take_datagram() || c.take_uni_stream()) {}
    if (auto s = c.take_bidi_stream()) c.drop_stream(*s);
    if (!c.error()) co_await c.wait_incoming();
  }
  // Recorded only when the client closed the connection itself, before the Ended event. Code 0
  // with reason "bye" becomes "0:bye".
  if (auto close = c.peer_close())
    record(id, QuicEvent::Kind::Closed, std::to_string(close->code) + ":" + close->reason);
  // The loop above ends only once error() is set, so there is a reason to read.
  record(id, QuicEvent::Kind::Ended, *c.error());
}

// Runs the steps strictly one after another. A failed stream, Silence or Close ends the script
// early and leaves the remaining steps out; serve then waits for the connection's end.
asio::awaitable<void> QuicRelay::Impl::run_steps(quic::Connection& c, const QuicScript& script, std::size_t id) {
  for (const auto& step : script.steps) {
    if (c.error()) co_return;
    switch (step.kind) {
      case QuicStep::Kind::Datagram:
        c.send_datagram(std::span(reinterpret_cast<const std::uint8_t*>(step.data.data()), step.data.size()));
        break;
      case QuicStep::Kind::Stream:
        if (!co_await send_stream(c, framed(step.data, step.padding), true)) co_return;
        // Recorded after the write has succeeded, so an Opened event tells a test that the data
        // was handed to the connection.
        record(id, QuicEvent::Kind::Opened, "uni");
        break;
      case QuicStep::Kind::RawStream:
        if (!co_await send_stream(c, step.data, step.fin)) co_return;
        record(id, QuicEvent::Kind::Opened, "uni");
        break;
      case QuicStep::Kind::BidiStream: {
        auto s = co_await c.open_bidi_stream();
        // Written without an end mark, so the stream stays open after its data.
        if (!s || !c.write(s.value(), step.data)) co_return;
        record(id, QuicEvent::Kind::Opened, "bidi");
        break;
      }
      case QuicStep::Kind::Sleep: co_await pause(step.pause); break;
      case QuicStep::Kind::Silence: c.go_silent(); co_return;
      case QuicStep::Kind::Blackout:
        // The socket is the server's, so a blackout hits every connection, not just this one. The
        // extra 20 ms give it time to open again before the next step: a pause of 200 ms makes the
        // script wait 220 ms.
        server->close_socket_for(step.pause);
        co_await pause(step.pause + std::chrono::milliseconds(20));
        break;
      case QuicStep::Kind::Close: c.close(step.code, step.data); co_return;
    }
  }
}

asio::awaitable<void> QuicRelay::Impl::market(quic::Connection& c, std::string symbol,
                                              std::chrono::steady_clock::time_point until) {
  using clock = std::chrono::steady_clock;
  // The symbol's hash goes into the seed, so different symbols walk differently while the same
  // symbol and seed repeat. The market belongs to this connection, and its sequence numbers start
  // afresh with it.
  Market m(symbol, opts.market.start_price, opts.market.seed ^ std::hash<std::string>{}(symbol));
  m.set_montage(opts.market.montage);
  // A braced list is evaluated from left to right, so the three messages are numbered in the order
  // they are sent. The montage has to be switched on before, because the snapshot is made here.
  for (auto first : {m.contract_info(), m.snapshot(), m.depth_status("Depth feed active for " + symbol)})
    if (!co_await send_stream(c, framed(as_text(first)), true)) co_return;
  const double rate = std::max(opts.market.rate, 0.1);
  // One message per tick at low rates, several at high ones, with ticks no shorter than 10 ms: a
  // rate of 50 ticks every 20 ms, a rate of 1000 every 10 ms with about 10 messages each. The
  // lower bound of 0.1 on the rate keeps the division finite and a tick at 10 s or less.
  const auto tick = std::max(std::chrono::duration_cast<clock::duration>(std::chrono::milliseconds(10)),
                             std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / rate)));
  auto next_status = clock::now() + opts.market.status_interval;
  auto last = clock::now();
  // Messages owed, with fractions kept from tick to tick. At a rate of 300, a tick that took 15 ms
  // adds 4.5: four messages go out and 0.5 carries over.
  double budget = 0.0, storm_budget = 0.0;
  const Fault& fault = opts.fault;
  Garbage garbage(opts.market.seed);
  FaultSchedule schedule(fault, clock::now());
  while (!c.error()) {
    co_await pause(tick);
    const auto now = clock::now();
    if (now >= until) co_return;
    if (schedule.silent(now)) {
      last = now;  // no burst of the missed budget afterwards
      continue;
    }
    // The number is used up without a message, so the client sees a gap: after 41 the next message
    // made is 43.
    if (schedule.skip_due(now)) m.skip_sequence();
    if (schedule.cross_due(now)) {
      // Sent on a stream, which QUIC delivers reliably, so the crossed book does not depend on a
      // datagram getting through.
      const auto crossing = framed(as_text(m.crossing_bid()));
      if (!co_await send_stream(c, crossing, true)) co_return;
    }
    const double elapsed = std::chrono::duration<double>(now - last).count();
    budget += rate * elapsed;
    last = now;
    // A storm's trades go as datagrams: a stream per trade would be throttled
    // by the client's limit of open streams long before the rate is reached.
    if (fault.kind == Fault::Kind::Storm) {
      for (storm_budget += fault.rate * elapsed; storm_budget >= 1.0 && !c.error(); storm_budget -= 1.0) {
        c.send_datagram(m.storm_trade());
        co_await c.wait_datagram_room();
      }
    }
    if (fault.kind == Fault::Kind::Garbage) {
      // Comes on top of the normal messages in every tick, whatever the configured rate.
      for (int i = 0; i < 200 && !c.error(); ++i) {
        c.send_datagram(garbage.payload());
        co_await c.wait_datagram_room();
      }
      for (int i = 0; i < 20 && !c.error(); ++i) {
        // Ended streams only: one left open would hold the client's reader, which takes streams one at a time.
        if (!co_await send_stream(c, garbage.broken_stream(), true)) co_return;
      }
    }
    for (; budget >= 1.0 && !c.error(); budget -= 1.0) {
      auto msg = m.next();
      // Book changes go unreliably, as the real relay sends them; the rest on streams.
      const auto decoded = decode_envelope(msg);
      if (decoded && std::holds_alternative<DepthMessage>(decoded.value().message))
        c.send_datagram(msg);
      else if (!co_await send_stream(c, framed(as_text(msg)), true))
        co_return;
    }
    if (now >= next_status) {
      if (!co_await send_stream(c, framed(as_text(m.depth_status("Depth feed active for " + symbol))), true)) co_return;
      // Counted from now rather than from the time it was due, so a late tick does not cause
      // several status messages in a row.
      next_status = now + opts.market.status_interval;
    }
  }
}

// Sends a fixed number of depth messages with no clock; only the waits for datagram room or for
// streams hold it back.
asio::awaitable<void> QuicRelay::Impl::flood(quic::Connection& c, std::string symbol) {
  std::mt19937_64 rng(opts.market.seed);
  const auto& book = opts.market.flood_book;
  for (std::uint64_t seq = 1; seq <= opts.market.flood && !c.error(); ++seq) {
    const auto position = static_cast<std::int32_t>(seq % 12);
    // Without a flood book the content follows from the number alone. Message 14 has position 2,
    // price 100.02 and size 600, since 14 % 9 is 5.
    const auto msg = book ? book->next(seq, symbol, rng)
                          : compact_depth_message(seq, symbol, position, 1, seq % 2 == 0,
                                                  100.0 + 0.01 * static_cast<double>(position), 100 * (1 + seq % 9));
    if (opts.flood_streams) {
      if (!co_await send_stream(c, framed(as_text(msg)), true)) co_return;
    } else {
      c.send_datagram(msg);
      co_await c.wait_datagram_room();
    }
  }
  // Written only if the connection lasted to the end of the flood.
  if (book && !c.error()) book->write();
}

// The recording's relay records as the market sends them: book changes as
// datagrams, the rest on streams; the relay's texts are not sent over QUIC.
asio::awaitable<void> QuicRelay::Impl::replay(quic::Connection& c, std::size_t id,
                                              std::chrono::steady_clock::time_point until) {
  using clock = std::chrono::steady_clock;
  const Recording& rec = *opts.market.replay.recording;
  const auto started = clock::now();
  const ReplayClock pace(opts.market.replay, started);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::size_t sent = 0;
  for (const auto& e : rec.records) {
    if (e.source != RecordSource::Relay || e.kind != RecordKind::Binary) continue;
    // Each deadline counts from the start, so waits do not add up to a drift.
    if (const auto due = pace.due(e); due > clock::now()) {
      // The wait stops at `until` if the record is due later, and the check below then ends the
      // replay without sending it.
      timer.expires_at(std::min(due, until));
      co_await timer.async_wait(use_tuple);
    }
    if (c.error() || clock::now() >= until) co_return;
    const auto payload = rec.payload(e);
    // Decoding only chooses the transport. The recorded bytes go out unchanged, with the sequence
    // numbers they were recorded with.
    const auto decoded = decode_envelope(payload);
    if (decoded && std::holds_alternative<DepthMessage>(decoded.value().message)) {
      c.send_datagram(payload);
      co_await c.wait_datagram_room();
    } else if (!co_await send_stream(c, framed(rec.text(e)), true)) {
      co_return;
    }
    ++sent;
  }
  log::get("tarnwick_relay_sim")
      ->info("replay to QUIC connection {} finished: {} messages in {:.3f} s", id, sent,
             std::chrono::duration<double>(clock::now() - started).count());
}

QuicRelay::QuicRelay(asio::any_io_executor ex, QuicOptions options)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(options))) {}

QuicRelay::~QuicRelay() { stop(); }

Status QuicRelay::start() {
  auto& o = impl_->opts;
  boost::system::error_code ec;
  // Takes numeric addresses only and looks up no names, so a host of "localhost" is refused here.
  const auto address = asio::ip::make_address(o.host, ec);
  if (ec) return Error{"invalid listen address " + o.host + ": " + ec.message()};
  quic::ServerConfig config;
  config.alpn = o.alpn;
  config.retry = o.retry;
  if (o.certificate_pem.empty()) {
    std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
    // Clients check the certificate against the name they dial, so the listen host has to be among
    // its names; it is added only if not already there.
    if (std::find(names.begin(), names.end(), o.host) == names.end()) names.insert(names.begin(), o.host);
    auto made = quic::generate_certificates("Tarnwick relay simulator CA", names);
    if (!made) return Error{"cannot make the QUIC relay's certificate: " + made.error()};
    impl_->ca = made.value().ca_pem;
    // The server's own certificate must come first in the chain, followed by the one that signed
    // it.
    config.certificate_pem = made.value().server_pem + made.value().ca_pem;
    config.private_key_pem = made.value().server_key_pem;
  } else {
    config.certificate_pem = o.certificate_pem;
    config.private_key_pem = o.private_key_pem;
  }
  auto server = quic::Server::listen(impl_->ex, udp::endpoint(address, o.port), std::move(config));
  if (!server) return Error{"cannot listen on " + o.host + ":" + std::to_string(o.port) + " (QUIC): " + server.error()};
  impl_->server = std::move(server.value());
  // Read back from the socket because a configured port of 0 lets the system pick one.
  impl_->bound_port = impl_->server->local_endpoint().port();
  asio::co_spawn(impl_->ex, impl_->accept_loop(), asio::detached);
  return Ok{};
}

void QuicRelay::stop() {
  // There is no server before start() or after a failed one, and the destructor comes through here
  // in those cases too.
  if (impl_->server) impl_->server->stop();
}

std::uint16_t QuicRelay::port() const { return impl_->bound_port; }

std::string QuicRelay::url() const {
  const auto& host = impl_->opts.host;
  const bool v6 = host.find(':') != std::string::npos;
  return "quic://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port());
}

std::string QuicRelay::ca_pem() const { return impl_->ca; }

// Returns a copy made under the lock, so the caller can go through it while connections add
// events.
std::vector<QuicEvent> QuicRelay::events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

// Defined here so that the header needs only the name. The unique_ptr to it needs the full type
// for deletion, which is why the destructor of BackgroundQuicRelay has to stay below this
// definition.
struct BackgroundQuicRelay::Runner : Background<QuicRelay> {
  using Background::Background;
};

BackgroundQuicRelay::BackgroundQuicRelay(QuicOptions options) : runner_(std::make_unique<Runner>(std::move(options))) {}
// Every connection sees the end before the loop stops.
BackgroundQuicRelay::~BackgroundQuicRelay() { runner_->stop_after(std::chrono::milliseconds(50)); }
Status BackgroundQuicRelay::start() { return runner_->start(); }
std::uint16_t BackgroundQuicRelay::port() const { return runner_->relay.port(); }
std::string BackgroundQuicRelay::url() const { return runner_->relay.url(); }
std::string BackgroundQuicRelay::ca_pem() const { return runner_->relay.ca_pem(); }
std::vector<QuicEvent> BackgroundQuicRelay::events() const { return runner_->relay.events(); }

bool BackgroundQuicRelay::wait_for(const std::function<bool(const std::vector<QuicEvent>&)>& pred,
                                   std::chrono::milliseconds timeout) const {
  return runner_->wait_for(pred, timeout);
}

}  // namespace tarnwick::relay_sim
