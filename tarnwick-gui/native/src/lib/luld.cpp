#include "luld.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_key.hpp"
#include "events.hpp"
#include "log.hpp"
#include "reconnect.hpp"
#include "result.hpp"
#include "state.hpp"
#include "ws_connection.hpp"
#include "ws_url.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tarnwick::ws_connection::Connection;

namespace tarnwick_gui {
namespace {

constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

std::shared_ptr<spdlog::logger> logger() { return tarnwick::log::get("tarnwick_gui"); }

// Certificates are checked against the system's trust store, with the host
// name, as the relay client does; one context serves every connection.
boost::asio::ssl::context& tls_context() {
  static const auto ctx = tarnwick::ws_connection::system_tls_context();
  return *ctx;
}

asio::awaitable<tarnwick::Result<Connection>> connect(std::string url) {
  auto parsed = tarnwick::parse_ws_url(url);
  if (!parsed) co_return tarnwick::Error{parsed.error()};
  const tarnwick::ws_connection::Settings settings{tls_context(), kMaxMessageBytes};
  co_return co_await tarnwick::ws_connection::connect(parsed.value(), settings);
}

void emit_status(const AppHandle& app, bool connected) {
  const LuldConnectionStatusPayload status{.connected = connected};
  app.emit(events::luld_connection_status(status), to_json(status));
}

asio::awaitable<bool> send_pong(Connection& c) {
  static const std::string pong = R"({"action":"pong"})";
  // A broken connection shows on the next read.
  co_await c.write_text(pong);
  co_return true;
}

// Band updates become "luld-update"; pings are answered; anything else,
// binary messages too, is dropped.
class LuldSink final : public tarnwick::ws_connection::MessageSink {
 public:
  LuldSink(const AppHandle& app, tarnwick::Recorder* recorder) : app_(app), recorder_(recorder) {}

  std::optional<asio::awaitable<bool>> on_message(Connection& c, const tarnwick::ws_connection::Message& m) override {
    if (m.binary) return std::nullopt;
    if (recorder_) recorder_->record(tarnwick::RecordSource::Luld, tarnwick::RecordTransport::WebSocket, m.text());
    const LuldText message = parse_luld_text(m.text());
    if (const auto* payload = std::get_if<LuldUpdatePayload>(&message)) {
      app_.emit(events::luld_update(*payload), to_json(*payload));
    } else if (std::holds_alternative<LuldPing>(message)) {
      return send_pong(c);
    }
    return std::nullopt;
  }

  void on_error(std::string_view text) override { logger()->error("LULD WS error: {}", text); }

 private:
  const AppHandle& app_;
  tarnwick::Recorder* recorder_;  // none: nothing is recorded
};

// Subscribe, announce, stream. False when the subscribe could not be sent.
asio::awaitable<bool> run_connection(Connection& c, const AppHandle& app, const std::string& symbol,
                                     tarnwick::watch::Receiver& stop, tarnwick::Recorder* recorder) {
  const std::string subscribe = luld_subscribe_text(symbol);
  const auto sent = co_await c.write_text(subscribe);
  if (!sent) {
    logger()->warn("LULD WS subscribe send failed: {}", sent.error());
    co_return false;
  }
  emit_status(app, true);
  logger()->info("LULD WS connected, subscribed to {}", symbol);
  LuldSink sink(app, recorder);
  co_await c.stream(stop, sink);
  co_return true;
}

// One connection; the signal wins over a connect in progress.
asio::awaitable<tarnwick::reconnect::Next> attempt(const AppHandle& app, const std::string& symbol,
                                                   const std::string& url, const std::string& shown_url,
                                                   tarnwick::watch::Receiver& stop, tarnwick::Recorder* recorder) {
  using tarnwick::reconnect::Next;
  auto connecting = connect(url);
  auto r = co_await (std::move(connecting) || stop.wait_changed());
  if (r.index() == 1) co_return Next::End;
  auto conn = std::get<0>(std::move(r));
  if (!conn) {
    logger()->warn("LULD WS connect failed ({}): {}", shown_url, conn.error());
    co_return Next::Retry;
  }
  const bool subscribed = co_await run_connection(conn.value(), app, symbol, stop, recorder);
  // Closed before the page hears of it.
  conn = tarnwick::Error{};
  // A service that takes the upgrade and then fails the subscribe is not
  // connected to again at once, in a hot loop: it waits like a failed connect.
  if (!subscribed) co_return Next::Retry;
  emit_status(app, false);
  if (tarnwick::watch::stop_now(stop)) co_return Next::End;
  co_return Next::Reconnect;
}

}  // namespace

asio::awaitable<void> luld_background(AppHandle app, std::string symbol, std::string url,
                                      tarnwick::watch::Receiver stop, std::shared_ptr<tarnwick::Recorder> recorder) {
  const std::string shown_url = tarnwick::redact_api_key(url);
  tarnwick::reconnect::Client client{
      .attempt = [&] { return attempt(app, symbol, url, shown_url, stop, recorder.get()); },
      .delay = kLuldReconnectDelay,
      .reconnecting = [] { logger()->info("LULD WS disconnected, reconnecting in 5s..."); },
  };
  co_await tarnwick::reconnect::run(stop, std::move(client));
}

asio::awaitable<void> start_luld_task(AppHandle app, std::shared_ptr<AppState> state, std::string symbol) {
  const AppSettings settings = co_await state->settings.get();
  std::string url = tarnwick::append_api_key(settings.luld_ws_url, settings.api_key);
  auto connection = co_await state->connection.lock();
  TaskGroup& feed = connection->start_luld(app.runtime().executor());
  feed.add(app.spawn(luld_background(app, std::move(symbol), std::move(url), feed.signal(), state->recorder)));
}

asio::awaitable<void> stop_luld_task(std::shared_ptr<AppState> state) {
  auto connection = co_await state->connection.lock();
  co_await connection->stop_luld();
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
