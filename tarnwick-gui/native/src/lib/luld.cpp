#include "luld.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "api_key.hpp"
#include "log.hpp"
#include "result.hpp"
#include "state.hpp"
#include "ws_url.hpp"

// g++ 12 at -O1 pairs Asio's coroutine-frame allocator with the wrong
// deallocation when it inlines both and warns falsely.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace tarnwick_gui {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A close that the service does not answer must not hold up the stop.
constexpr std::chrono::seconds kCloseTimeout{1};
constexpr std::chrono::seconds kHandshakeTimeout{30};
constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;
using Connection = std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>>;

std::shared_ptr<spdlog::logger> logger() { return tarnwick::log::get("tarnwick_gui"); }

template <class Ws>
void configure(Ws& ws) {
  ws.read_message_max(kMaxMessageBytes);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kHandshakeTimeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.text(true);
}

// Certificates are checked against the system's trust store, with the host name, as the relay client does.
ssl::context& tls_context() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return ctx;
}

asio::awaitable<tarnwick::Result<Connection>> connect(std::string url) {
  auto parsed = tarnwick::parse_ws_url(url);
  if (!parsed) co_return tarnwick::Error{parsed.error()};
  const tarnwick::WsUrl& u = parsed.value();
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(u.host, u.port, use_tuple);
  if (rec) co_return tarnwick::Error{rec.message()};

  if (!u.tls) {
    auto ws = std::make_unique<PlainWs>(ex);
    auto [cec, ep] = co_await asio::async_connect(ws->next_layer(), endpoints, use_tuple);
    if (cec) co_return tarnwick::Error{cec.message()};
    configure(*ws);
    auto [hec] = co_await ws->async_handshake(u.host_header, u.target, use_tuple);
    if (hec) co_return tarnwick::Error{hec.message()};
    co_return Connection{std::move(ws)};
  }

  auto ws = std::make_unique<TlsWs>(ex, tls_context());
  auto& tls = ws->next_layer();
  auto [cec, ep] = co_await asio::async_connect(tls.next_layer(), endpoints, use_tuple);
  if (cec) co_return tarnwick::Error{cec.message()};
  boost::system::error_code not_an_address;
  asio::ip::make_address(u.host, not_an_address);
  // SNI names hosts only, never an address literal.
  if (not_an_address && !SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str()))
    co_return tarnwick::Error{"cannot set TLS server name"};
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification(u.host));
  auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
  if (tec) co_return tarnwick::Error{tec.message()};
  configure(*ws);
  auto [hec] = co_await ws->async_handshake(u.host_header, u.target, use_tuple);
  if (hec) co_return tarnwick::Error{hec.message()};
  co_return Connection{std::move(ws)};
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

// True when the task must end: the value is true, or the sender is gone and
// can never say anything again (waiting on it would only spin).
bool stop_now(const tarnwick::watch::Receiver& stop) { return stop.borrow() || !stop.sender_alive(); }

// Waits `delay` or for a change of the signal; true on a change.
asio::awaitable<bool> wait_or_stop(tarnwick::watch::Receiver& stop, std::chrono::seconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto r = co_await (timer.async_wait(use_tuple) || stop.wait_changed());
  co_return r.index() == 1;
}

asio::awaitable<void> park_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

void emit_status(const AppHandle& app, bool connected) {
  const LuldConnectionStatusPayload status{.connected = connected};
  app.emit("luld-connection-status", to_json(status));
}

// The reader and the stop watcher share the task's strand, so no lock.
struct StreamFlags {
  bool in_read = false;
  bool interrupted = false;  // the watcher closes the connection
};

template <class Ws>
asio::awaitable<void> handle_text(Ws& ws, const AppHandle& app, std::string_view text) {
  const LuldText message = parse_luld_text(text);
  if (const auto* payload = std::get_if<LuldUpdatePayload>(&message)) {
    app.emit("luld-update", to_json(*payload));
  } else if (std::holds_alternative<LuldPing>(message)) {
    static const std::string pong = R"({"action":"pong"})";
    // A broken connection shows on the next read.
    co_await ws.async_write(asio::buffer(pong), use_tuple);
  }
}

// The stop signal is looked at before every message; while a read waits,
// the watcher reacts to it. The reader reads the value rather than asking for
// an unseen change: the watcher may have marked the change seen while the
// reader was busy with a message, and left the stop to it.
template <class Ws>
asio::awaitable<void> read_messages(Ws& ws, const AppHandle& app, tarnwick::watch::Receiver& stop, StreamFlags& flags) {
  beast::flat_buffer buffer;
  for (;;) {
    if (stop_now(stop)) {
      co_await close_quietly(ws);
      co_return;
    }
    buffer.clear();
    flags.in_read = true;
    const auto [ec, size] = co_await ws.async_read(buffer, use_tuple);
    (void)size;
    flags.in_read = false;
    if (flags.interrupted) co_await park_forever();
    if (ec) {
      if (ec != websocket::error::closed && ec != asio::error::eof) logger()->error("LULD WS error: {}", ec.message());
      co_return;
    }
    if (!ws.got_text()) continue;
    const auto data = buffer.cdata();
    const std::string text(static_cast<const char*>(data.data()), data.size());
    co_await handle_text(ws, app, text);
  }
}

template <class Ws>
asio::awaitable<void> watch_stop(Ws& ws, tarnwick::watch::Receiver& stop, StreamFlags& flags) {
  for (;;) {
    co_await stop.wait_changed();
    stop.borrow_and_update();
    if (!stop_now(stop)) continue;
    // The reader is busy with a message and looks at the signal before its next read.
    if (!flags.in_read) co_await park_forever();
    flags.interrupted = true;
    co_await close_quietly(ws);
    co_return;
  }
}

// Subscribe, announce, stream. False when the subscribe could not be sent.
template <class Ws>
asio::awaitable<bool> run_connection(Ws& ws, const AppHandle& app, const std::string& symbol,
                                     tarnwick::watch::Receiver& stop) {
  const std::string subscribe = luld_subscribe_text(symbol);
  const auto [ec, written] = co_await ws.async_write(asio::buffer(subscribe), use_tuple);
  (void)written;
  if (ec) {
    logger()->warn("LULD WS subscribe send failed: {}", ec.message());
    co_return false;
  }
  emit_status(app, true);
  logger()->info("LULD WS connected, subscribed to {}", symbol);
  StreamFlags flags;
  co_await (read_messages(ws, app, stop, flags) || watch_stop(ws, stop, flags));
  co_return true;
}

}  // namespace

asio::awaitable<void> luld_background(AppHandle app, std::string symbol, std::string url,
                                      tarnwick::watch::Receiver stop) {
  const std::string shown_url = tarnwick::redact_api_key(url);
  for (;;) {
    if (stop.has_changed() || stop_now(stop)) co_return;
    auto attempt = connect(url);
    auto r = co_await (std::move(attempt) || stop.wait_changed());
    if (r.index() == 1) co_return;
    auto conn = std::get<0>(std::move(r));
    if (!conn) {
      logger()->warn("LULD WS connect failed ({}): {}", shown_url, conn.error());
      if (co_await wait_or_stop(stop, kLuldReconnectDelay)) co_return;
      continue;
    }
    const bool subscribed = co_await std::visit(
        [&](auto& ws) -> asio::awaitable<bool> { co_return co_await run_connection(*ws, app, symbol, stop); },
        conn.value());
    // The ended connection is closed now, not held through the wait.
    conn = tarnwick::Error{};
    if (!subscribed) {
      // A service that takes the upgrade and then fails the subscribe would
      // otherwise be connected to again at once, in a hot loop.
      if (co_await wait_or_stop(stop, kLuldReconnectDelay)) co_return;
      continue;
    }
    emit_status(app, false);
    if (stop_now(stop)) co_return;
    logger()->info("LULD WS disconnected, reconnecting in 5s...");
    if (co_await wait_or_stop(stop, kLuldReconnectDelay)) co_return;
  }
}

asio::awaitable<void> start_luld_task(AppHandle app, std::shared_ptr<AppState> state, std::string symbol) {
  auto [stop_tx, stop_rx] = tarnwick::watch::channel(app.runtime().executor(), false);
  {
    auto held = co_await state->luld_shutdown_tx.lock();
    *held = std::move(stop_tx);
  }
  const AppSettings settings = co_await state->settings.get();
  std::string url = tarnwick::append_api_key(settings.luld_ws_url, settings.api_key);
  TaskHandle task = app.spawn(luld_background(app, std::move(symbol), std::move(url), std::move(stop_rx)));
  co_await state->luld_task.set(std::move(task));
}

asio::awaitable<void> stop_luld_task(std::shared_ptr<AppState> state) {
  std::optional<tarnwick::watch::Sender> stop;
  {
    auto held = co_await state->luld_shutdown_tx.lock();
    stop.swap(*held);
  }
  if (stop) {
    stop->send(true);
    stop.reset();
  }
  std::optional<TaskHandle> task;
  {
    auto held = co_await state->luld_task.lock();
    task.swap(*held);
  }
  if (task) {
    task->abort();
    co_await task->wait();
  }
  logger()->info("LULD WS disconnected");
}

asio::awaitable<void> set_luld_enabled(AppHandle app, std::shared_ptr<AppState> state, bool enabled) {
  // Under the lock a connect or disconnect holds: otherwise a toggle that
  // read the old connection could start the feed for a symbol no longer
  // connected, or after the disconnect that stopped it.
  AsyncLock connecting = co_await acquire(state->connect_lock);
  co_await state->luld_enabled.set(enabled);
  if (!enabled) {
    co_await stop_luld_task(state);
    // The task may be cancelled before it says so itself.
    emit_status(app, false);
    co_return;
  }
  const bool connected = co_await state->connected.get();
  if (!connected) co_return;
  std::optional<std::string> symbol = co_await state->symbol.get();
  if (!symbol) co_return;
  co_await stop_luld_task(state);
  co_await start_luld_task(std::move(app), std::move(state), std::move(*symbol));
}

}  // namespace tarnwick_gui
