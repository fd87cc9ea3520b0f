#include "ws_client.hpp"

#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "api_key.hpp"
#include "log.hpp"
#include "ws_inline_read.hpp"
#include "ws_url.hpp"

namespace tarnwick::ws_client {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A close handshake that the relay does not answer must not hold up the end.
constexpr std::chrono::seconds kCloseTimeout{1};
constexpr std::chrono::seconds kHandshakeTimeout{30};

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;
using Connection = std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>>;

std::shared_ptr<spdlog::logger> logger() {
  static const auto l = log::get("tarnwick::ws_client");
  return l;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

template <class Ws>
void configure(Ws& ws) {
  ws.read_message_max(kMaxMessageBytes);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kHandshakeTimeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  // Everything this client writes is text.
  ws.text(true);
}

// Resolve, TCP, TLS for "wss", then the opening handshake. Cancellable.
asio::awaitable<Result<Connection>> connect(const WsUrl& u, ssl::context& tls_context) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(u.host, u.port, use_tuple);
  if (rec) co_return Error{rec.message()};

  if (!u.tls) {
    auto ws = std::make_unique<PlainWs>(ex);
    auto [cec, ep] = co_await asio::async_connect(ws->next_layer(), endpoints, use_tuple);
    if (cec) co_return Error{cec.message()};
    ws->next_layer().set_option(tcp::no_delay(true));
    configure(*ws);
    auto [hec] = co_await ws->async_handshake(u.host_header, u.target, use_tuple);
    if (hec) co_return Error{hec.message()};
    co_return Connection{std::move(ws)};
  }

  auto ws = std::make_unique<TlsWs>(ex, tls_context);
  auto& tls = ws->next_layer();
  auto [cec, ep] = co_await asio::async_connect(tls.next_layer(), endpoints, use_tuple);
  if (cec) co_return Error{cec.message()};
  tls.next_layer().set_option(tcp::no_delay(true));
  // SNI names hosts only; an address literal is never sent as a server name.
  if (!is_ip_literal(u.host) && !SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str()))
    co_return Error{"cannot set TLS server name"};
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification(u.host));
  auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
  if (tec) co_return Error{tec.message()};
  configure(*ws);
  auto [hec] = co_await ws->async_handshake(u.host_header, u.target, use_tuple);
  if (hec) co_return Error{hec.message()};
  co_return Connection{std::move(ws)};
}

std::shared_ptr<ssl::context> system_tls_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// Everything one subscription owns.
struct Task {
  std::string symbol;
  std::string url;
  watch::Receiver shutdown;
  RelaySenders senders;
  std::shared_ptr<ssl::context> tls;
  std::uint64_t last_seq = 0;
};

// True when the task must stop now: the value is true or the sender is gone.
// It reads the value and marks nothing, so whichever of the reader and the
// watcher looks first leaves the stop for the other to see.
bool stop_requested(const watch::Receiver& shutdown) { return shutdown.borrow() || !shutdown.sender_alive(); }

// Waits `delay` or until the signal changes, whichever comes first; true on a change.
asio::awaitable<bool> wait_or_signal(watch::Receiver& shutdown, std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto r = co_await (timer.async_wait(use_tuple) || shutdown.wait_changed());
  co_return r.index() == 1;
}

asio::awaitable<void> park_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

template <class Ws>
asio::awaitable<void> close_quietly(Ws& ws) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kCloseTimeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  co_await ws.async_close(websocket::close_code::none, use_tuple);
}

// Reconnect: log the reconnect line and wait; Retry: connect again at once
// (the wait has been served already); Finished: the task ends.
enum class StreamEnd { Reconnect, Retry, Finished };

// The reader and the shutdown watcher share the connection's strand, so these
// flags need no lock.
struct StreamFlags {
  bool in_read = false;
  bool interrupted = false;  // the watcher has taken over to close
};

// Reads and handles messages one at a time. The signal is polled before every
// read (a pending change wins over a pending message); while a read waits, the
// watcher below reacts to it.
template <class Ws>
asio::awaitable<StreamEnd> read_messages(Ws& ws, Task& t, StreamFlags& flags) {
  auto log = logger();
  beast::flat_buffer buffer;
  for (;;) {
    if (stop_requested(t.shutdown)) {
      log->info("L2 WS task: shutdown signal for {}, closing", t.symbol);
      co_await close_quietly(ws);
      co_return StreamEnd::Finished;
    }
    buffer.clear();
    flags.in_read = true;
    const auto [ec, size] = co_await detail::async_read_message(ws, buffer);
    (void)size;
    flags.in_read = false;
    if (flags.interrupted) co_await park_forever();  // the watcher ends the stream
    if (ec) {
      if (ec != websocket::error::closed && ec != asio::error::eof) log->error("L2 WS error: {}", ec.message());
      co_return StreamEnd::Reconnect;
    }
    const auto data = buffer.cdata();
    if (ws.got_binary()) {
      auto envelope = decode_envelope(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
      if (!envelope) {
        log->debug("Failed to decode msgpack L2 message: {}", envelope.error());
        continue;
      }
      track_sequence(envelope.value().seq, t.last_seq);
      // Book changes are nearly all the traffic: hand them over without a
      // coroutine frame while the depth channel has room.
      if (auto* d = std::get_if<DepthMessage>(&envelope.value().message)) {
        auto update = DepthUpdate::from_message(*d);
        if (t.senders.depth.try_send(update) == TrySend::Sent) continue;
      }
      if (!co_await dispatch_l2_message(std::move(envelope.value().message), t.senders)) {
        log->debug("Receiver dropped, closing WS");
        co_await close_quietly(ws);
        co_return StreamEnd::Finished;
      }
      continue;
    }
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    switch (classify_relay_text(text)) {
      case RelayText::Ping: co_await ws.async_write(asio::buffer(pong_text()), use_tuple); break;
      case RelayText::Status: log->debug("L2 WS status message: {}", text); break;
      case RelayText::Unknown: log->debug("L2 WS unknown text message: {}", text); break;
      case RelayText::NotJson: break;
    }
  }
}

// Wakes on every change of the signal. On stop while the reader waits for a
// message, it closes the connection itself (the pending read then ends);
// otherwise the reader is busy handing over a record and polls the signal
// before its next read, so the watcher only waits to be cancelled.
template <class Ws>
asio::awaitable<StreamEnd> watch_shutdown(Ws& ws, Task& t, StreamFlags& flags) {
  for (;;) {
    co_await t.shutdown.wait_changed();
    // Only the watcher marks changes seen, so that its next wait sleeps; a
    // change back to false is no stop.
    t.shutdown.borrow_and_update();
    if (!stop_requested(t.shutdown)) continue;
    if (!flags.in_read) co_await park_forever();
    flags.interrupted = true;
    logger()->info("L2 WS task: shutdown signal for {}, closing", t.symbol);
    co_await close_quietly(ws);
    co_return StreamEnd::Finished;
  }
}

template <class Ws>
asio::awaitable<StreamEnd> run_connection(Ws& ws, Task& t) {
  auto log = logger();
  const auto [ec, written] = co_await ws.async_write(asio::buffer(subscribe_text(t.symbol)), use_tuple);
  (void)written;
  if (ec) {
    log->warn("L2 WS subscribe send failed: {}", ec.message());
    co_return co_await wait_or_signal(t.shutdown, kReconnectDelay) ? StreamEnd::Finished : StreamEnd::Retry;
  }
  log->info("L2 WS connected, subscribed to {}", t.symbol);
  t.last_seq = 0;
  StreamFlags flags;
  auto r = co_await (read_messages(ws, t, flags) || watch_shutdown(ws, t, flags));
  co_return std::visit([](StreamEnd e) { return e; }, r);
}

asio::awaitable<void> run(Task t) {
  auto log = logger();
  const std::string shown_url = redact_api_key(t.url);
  for (;;) {
    if (t.shutdown.borrow()) {
      log->info("L2 WS task: shutdown before connect for {}", t.symbol);
      co_return;
    }
    if (t.shutdown.has_changed() || !t.shutdown.sender_alive()) {
      log->info("L2 WS task: shutdown during connect for {}", t.symbol);
      co_return;
    }
    const auto url = parse_ws_url(t.url);
    Result<Connection> conn = Error{url ? std::string() : url.error()};
    if (url) {
      auto r = co_await (connect(url.value(), *t.tls) || t.shutdown.wait_changed());
      if (r.index() == 1) {
        log->info("L2 WS task: shutdown during connect for {}", t.symbol);
        co_return;
      }
      conn = std::get<0>(std::move(r));
    }
    if (!conn) {
      log->warn("L2 WS connect failed ({}): {}", shown_url, conn.error());
    } else {
      const StreamEnd end = co_await std::visit(
          [&t](auto& ws) -> asio::awaitable<StreamEnd> { co_return co_await run_connection(*ws, t); }, conn.value());
      // The ended connection is closed now, not held through the reconnect wait.
      conn = Error{};
      if (end == StreamEnd::Finished) co_return;
      if (end == StreamEnd::Retry) continue;
    }
    log->info("L2 WS disconnected for {}, reconnecting in 5s...", t.symbol);
    if (co_await wait_or_signal(t.shutdown, kReconnectDelay)) co_return;
  }
}

}  // namespace

asio::awaitable<void> subscribe(std::string symbol, std::string url, watch::Receiver shutdown,
                                Sender<DepthUpdate> depth, Sender<TradeUpdate> trade, Sender<RtVolumeUpdate> rt_volume,
                                Sender<std::optional<CompanyInfo>> company_info, Sender<std::string> status,
                                Options options) {
  Task t{std::move(symbol), std::move(url), std::move(shutdown),
         RelaySenders{std::move(depth), std::move(trade), std::move(rt_volume), std::move(company_info),
                      std::move(status)},
         options.tls ? std::move(options.tls) : system_tls_context()};
  // The reader, the shutdown watcher and the socket must never run at the
  // same time, whatever the pool's thread count: run on a strand, the
  // caller's own when it already is one.
  const auto ex = co_await asio::this_coro::executor;
  if (ex.target<asio::strand<asio::io_context::executor_type>>() || ex.target<asio::strand<asio::any_io_executor>>())
    co_await run(std::move(t));
  else
    co_await asio::co_spawn(asio::make_strand(ex), run(std::move(t)), asio::use_awaitable);
}

// Records are built as named values before they are handed to send(): GCC 12
// mis-copies a class prvalue passed straight into a coroutine parameter (a
// short string then points into a dead frame).
asio::awaitable<bool> dispatch_l2_message(L2Message message, RelaySenders& senders) {
  if (const auto* m = std::get_if<DepthMessage>(&message)) {
    auto update = DepthUpdate::from_message(*m);
    if (senders.depth.try_send(update) == TrySend::Sent) co_return true;
    co_return co_await senders.depth.send(std::move(update));
  }
  if (const auto* m = std::get_if<TradeMessage>(&message)) {
    TradeUpdate trade{std::string(m->time), std::string(m->exchange), m->price, m->size};
    co_return co_await senders.trade.send(std::move(trade));
  }
  if (const auto* m = std::get_if<RtVolumeMessage>(&message)) {
    RtVolumeUpdate totals{m->total_volume, m->vwap};
    co_return co_await senders.rt_volume.send(std::move(totals));
  }
  if (const auto* m = std::get_if<ContractInfoMessage>(&message)) {
    std::optional<CompanyInfo> info(
        CompanyInfo{std::string(m->long_name), std::string(m->industry), std::string(m->category)});
    co_await senders.company_info.send(std::move(info));
    co_return true;
  }
  if (auto* m = std::get_if<SnapshotMessage>(&message)) {
    co_await replay_snapshot_entries(std::move(m->bids), std::move(m->asks), senders.depth);
    co_return true;
  }
  std::string text(std::get<DepthStatusMessage>(message).message);
  co_await senders.status.send(std::move(text));
  co_return true;
}

asio::awaitable<void> replay_snapshot_entries(std::vector<SnapshotEntry> bids, std::vector<SnapshotEntry> asks,
                                              Sender<DepthUpdate>& depth) {
  auto updates = snapshot_updates(bids, asks);
  for (auto& update : updates) {
    if (!co_await depth.send(std::move(update))) co_return;
  }
}

std::uint64_t sequence_gap(std::uint64_t seq, std::uint64_t& last) {
  const std::uint64_t prev = std::exchange(last, seq);
  if (prev != 0 && seq > prev && seq - prev > 1) return seq - prev - 1;
  return 0;
}

void track_sequence(std::uint64_t seq, std::uint64_t& last) {
  const std::uint64_t prev = last;
  if (const auto missed = sequence_gap(seq, last))
    logger()->warn("L2 seq gap: {} messages missed (last={}, got={})", missed, prev, seq);
}

}  // namespace tarnwick::ws_client
