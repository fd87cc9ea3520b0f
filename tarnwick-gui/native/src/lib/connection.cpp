/*
 * Switches the application between symbols by building a fresh set of channels and tasks for each
 * connect. The sending ends go to the detached relay client and the receiving ends to four
 * background tasks, with shared objects linking the two sides. The finished RelayConnection is
 * then moved into the state, and a disconnect swaps it out again to stop it. The public entry
 * points differ mainly in how they take `connect_lock` around this shared work.
 */
#include "connection.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "api_key.hpp"
#include "log.hpp"
#include "luld.hpp"
#include "relay_channels.hpp"
#include "state.hpp"
#include "symbol.hpp"
#include "tasks.hpp"

namespace asio = boost::asio;

namespace tarnwick_gui {
namespace {

// Guards `client_options`; readers take a copy, so the mutex is never held across a suspension.
std::mutex options_mutex;
RelayClientOptions client_options;

RelayClientOptions current_client_options() {
  std::lock_guard lock(options_mutex);
  return client_options;
}

// The relay client runs detached: the shutdown signal stops it, or the loss of its readers.
void start_client(const AppHandle& app, const AppSettings& settings, const std::string& symbol,
                  tarnwick::watch::Receiver shutdown, tarnwick::RelaySenders senders) {
  const RelayClientOptions options = current_client_options();
  // The comparison is exact: "QUIC" or an empty string takes the WebSocket path. There the key
  // travels inside the URL, while QUIC gets it as a separate argument.
  if (settings.protocol == "quic") {
    tarnwick::log::get("tarnwick_gui")
        ->info("L2 GUI: connecting via QUIC to {} for {}", tarnwick::redact_api_key(settings.quic_url), symbol);
    app.spawn(tarnwick::quic_client::subscribe(symbol, settings.quic_url, settings.api_key, std::move(shutdown),
                                               std::move(senders), options.quic));
    return;
  }
  std::string url = tarnwick::append_api_key(settings.remote, settings.api_key);
  app.spawn(
      tarnwick::ws_client::subscribe(symbol, std::move(url), std::move(shutdown), std::move(senders), options.ws));
}

// connect_inner's work; the caller holds `connect_lock`.
asio::awaitable<void> connect_holding_lock(AppHandle app, std::shared_ptr<AppState> state, std::string symbol) {
  // The old tasks must have ended before the resets below, or they could write the previous
  // symbol's data into the new state.
  co_await disconnect_inner(state);

  state->depth_changed.store(false);
  {
    // Each lock lives in its own block, so no two of these values are locked at once.
    auto book = co_await state->book.lock();
    *book = tarnwick::L2Book(symbol);
  }
  {
    auto metrics = co_await state->metrics.lock();
    *metrics = tarnwick::MetricsTracker();
  }
  {
    auto stored = co_await state->symbol.lock();
    *stored = symbol;
  }
  {
    auto info = co_await state->company_info.lock();
    info->reset();
  }
  const AppSettings settings = co_await state->settings.get();

  const auto ex = app.runtime().executor();
  RelayConnection connection(ex);
  auto [senders, receivers] = tarnwick::make_relay_channels(ex);
  // Counted whether or not the readout is shown, so switching it on needs no reconnect.
  auto health = std::make_shared<tarnwick::FeedHealth>();
  // Health and recorder have to be attached before `senders` is moved into the client.
  senders.health = health;
  state->recorder->set_symbol(symbol);
  senders.recorder = state->recorder;
  // A new tape replaces the old one instead of clearing it, so an export already holding the old
  // tape keeps its trades.
  auto tape = std::make_shared<TradeTape>();
  co_await state->tape.set(tape);
  start_client(app, settings, symbol, connection.relay().signal(), std::move(senders));

  // Set once the client is spawned, without waiting for the relay to answer.
  co_await state->connected.set(true);
  co_await announce_connection(app, *state, true);
  if (auto window = app.window()) window->set_title(fmt::format("{} \u2014 {}", symbol, product_name));

  TaskGroup& tasks = connection.relay();
  // Shared by the depth and trades tasks, which both receive this same object.
  auto prints = std::make_shared<InsidePrints>();
  tasks.add(app.spawn(
      ws_depth_background(app, state, std::move(receivers.depth), tasks.signal(), std::move(health), prints)));
  tasks.add(app.spawn(ws_trades_background(app, std::move(receivers.trade), tasks.signal(), std::move(tape), prints)));
  tasks.add(app.spawn(ws_rtvolume_background(state, std::move(receivers.rt_volume), tasks.signal())));
  tasks.add(app.spawn(ws_info_background(app, state, std::move(receivers.company_info), tasks.signal())));
  // The move comes after the last use of `tasks`, which refers into the local connection.
  co_await state->connection.set(std::move(connection));
  const bool luld_enabled = co_await state->luld_enabled.get();
  if (luld_enabled) co_await start_luld_task(app, state, symbol);
  // The status receiver goes with `receivers` here: the relay's status texts are not shown.
}

}  // namespace

// Affects later connects only; a running client was started with its own copy.
void set_relay_client_options(RelayClientOptions options) {
  std::lock_guard lock(options_mutex);
  client_options = std::move(options);
}

asio::awaitable<void> connect_inner(AppHandle app, std::shared_ptr<AppState> state, std::string symbol) {
  AsyncLock connecting = co_await acquire(state->connect_lock);
  co_await connect_holding_lock(std::move(app), std::move(state), std::move(symbol));
}

asio::awaitable<void> disconnect_inner(std::shared_ptr<AppState> state) {
  RelayConnection running;
  {
    // Swapping leaves an empty connection behind and frees this lock before the wait in stop().
    auto held = co_await state->connection.lock();
    std::swap(running, *held);
  }
  co_await running.stop();
  // Reset after the tasks have ended, so none of them can overwrite these values.
  co_await state->connected.set(false);
  co_await state->total_volume.set(0.0);
  co_await state->vwap.set(0.0);
}

asio::awaitable<void> disconnect_and_announce(AppHandle app, std::shared_ptr<AppState> state) {
  {
    // A connect in progress finishes first, so the end state is "not connected".
    AsyncLock connecting = co_await acquire(state->connect_lock);
    co_await disconnect_inner(state);
  }
  co_await announce_connection(app, *state, false);
  if (auto window = app.window()) window->set_title(product_name);
}

asio::awaitable<void> reconnect_after_save(AppHandle app, std::shared_ptr<AppState> state) {
  // Read under the lock: a connect or disconnect running meanwhile finishes
  // first, so it is the symbol connected then that connects again.
  AsyncLock connecting = co_await acquire(state->connect_lock);
  std::optional<std::string> symbol = co_await state->symbol.get();
  if (!symbol) co_return;
  // A disconnect keeps the symbol, so the symbol alone proves nothing: connect, disconnect, then
  // save finds a symbol but `connected` false, and stays disconnected.
  const bool connected = co_await state->connected.get();
  if (!connected) co_return;
  // connect_inner would ask for the lock this coroutine already holds.
  co_await connect_holding_lock(std::move(app), std::move(state), std::move(*symbol));
}

void auto_connect(const AppHandle& app, const std::optional<std::string>& symbol) {
  if (!symbol) return;
  std::string cleaned = clean_symbol(*symbol);
  if (cleaned.empty()) return;
  auto state = app.state<AppState>();
  if (!state) return;
  // The coroutine takes its arguments by value, so it may outlive this call and its references.
  app.spawn(connect_inner(app, std::move(state), std::move(cleaned)));
}

}  // namespace tarnwick_gui
