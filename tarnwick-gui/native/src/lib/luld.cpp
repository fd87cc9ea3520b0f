#include "luld.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_key.hpp"
#include "log.hpp"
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

// The task must end: the value is true, or the sender is gone and can never
// say anything again (waiting on it would only spin).
bool stop_now(tarnwick::watch::Receiver& stop) {
  return tarnwick::watch::stop_state(stop, tarnwick::watch::Look::Peek) != tarnwick::watch::Stop::No;
}

void emit_status(const AppHandle& app, bool connected) {
  const LuldConnectionStatusPayload status{.connected = connected};
  app.emit("luld-connection-status", to_json(status));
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
      app_.emit("luld-update", to_json(*payload));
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

}  // namespace

asio::awaitable<void> luld_background(AppHandle app, std::string symbol, std::string url,
                                      tarnwick::watch::Receiver stop, std::shared_ptr<tarnwick::Recorder> recorder) {
  const std::string shown_url = tarnwick::redact_api_key(url);
  for (;;) {
    if (stop.has_changed() || stop_now(stop)) co_return;
    auto attempt = connect(url);
    auto r = co_await (std::move(attempt) || stop.wait_changed());
    if (r.index() == 1) co_return;
    auto conn = std::get<0>(std::move(r));
    if (!conn) {
      logger()->warn("LULD WS connect failed ({}): {}", shown_url, conn.error());
      if (co_await tarnwick::watch::wait_or_change(stop, kLuldReconnectDelay)) co_return;
      continue;
    }
    const bool subscribed = co_await run_connection(conn.value(), app, symbol, stop, recorder.get());
    // The ended connection is closed now, not held through the wait.
    conn = tarnwick::Error{};
    if (!subscribed) {
      // A service that takes the upgrade and then fails the subscribe would
      // otherwise be connected to again at once, in a hot loop.
      if (co_await tarnwick::watch::wait_or_change(stop, kLuldReconnectDelay)) co_return;
      continue;
    }
    emit_status(app, false);
    if (stop_now(stop)) co_return;
    logger()->info("LULD WS disconnected, reconnecting in 5s...");
    if (co_await tarnwick::watch::wait_or_change(stop, kLuldReconnectDelay)) co_return;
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
  TaskHandle task =
      app.spawn(luld_background(app, std::move(symbol), std::move(url), std::move(stop_rx), state->recorder));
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
