/*
 * Builds a window's state from the start-up parameters, registers it with the shell and turns it
 * into what the page is told. `create_state` runs first: it constructs the fields on the runtime's
 * executor and connects the recorder to page events. The two coroutines then read those fields
 * through their locks. Windows handed the same `SharedState` work on one set of settings, while
 * the other fields are their own.
 */
#include "state.hpp"

#include <memory>

#include "events.hpp"
#include "version.hpp"

namespace tarnwick_gui {

namespace {

std::shared_ptr<tarnwick::Recorder> make_recorder(const ViewSettings& view) {
  tarnwick::RecorderOptions options;
  options.directory = tarnwick::default_recordings_directory().value_or(std::filesystem::path());
  options.program_version = std::string(tarnwick::program_version());
  // Widened before multiplying: 2048 MiB is 2147483648 bytes, one more than a signed 32-bit
  // integer holds.
  options.max_total_bytes = static_cast<std::uint64_t>(view.recordings_limit_mib) * 1024 * 1024;
  auto recorder = std::make_shared<tarnwick::Recorder>(std::move(options));
  recorder->set_enabled(view.record);
  return recorder;
}

}  // namespace

SharedState::SharedState(const boost::asio::any_io_executor& ex, const StartupParams& params)
    : settings(ex, params.settings), view(ex, params.view), view_file(ex) {}

// `shared` is declared before `settings`, `view` and `view_file`, so it is set when those
// references bind into it; moving it below them would bind them through an unset pointer.
AppState::AppState(const boost::asio::any_io_executor& ex, const StartupParams& params,
                   std::shared_ptr<SharedState> shared_state)
    : symbol(ex),
      connected(ex, false),
      depth(ex, params.depth),
      ibkr_rows(ex, params.ibkr_rows),
      company_info(ex),
      stats_visible(ex, true),
      always_on_top(ex, false),
      shared(shared_state ? std::move(shared_state) : std::make_shared<SharedState>(ex, params)),
      settings(shared->settings),
      metrics(ex),
      book(ex, std::string()),
      total_volume(ex, 0.0),
      vwap(ex, 0.0),
      luld_enabled(ex, params.luld_enabled),
      view(shared->view),
      view_file(shared->view_file),
      chart_open(ex, params.view.chart),
      zoom_percent(ex, params.view.zoom_percent),
      recorder(make_recorder(params.view)),
      tape(ex, std::make_shared<TradeTape>()),
      connection(ex),
      connect_lock(ex) {}

std::shared_ptr<AppState> create_state(const AppHandle& app, const StartupParams& params,
                                       std::shared_ptr<SharedState> shared) {
  auto state = std::make_shared<AppState>(app.runtime().executor(), params, std::move(shared));
  // The shell drops the state before itself, which ends this reference back to it.
  state->recorder->on_change(
      [app](const tarnwick::RecorderStatus& status) { app.emit(events::recording_status(status), to_json(status)); });
  // The change handler is already in place here, so whoever finds the state through the shell gets
  // a recorder that reports.
  if (!app.manage(state)) return nullptr;
  return state;
}

boost::asio::awaitable<StatePayload> state_payload(AppState& state) {
  // Taken and released before the seven, so it never nests with them.
  const bool luld_enabled = co_await state.luld_enabled.get();
  // These locks are held until the coroutine ends, so the seven values belong to one moment.
  auto symbol = co_await state.symbol.lock();
  auto connected = co_await state.connected.lock();
  auto depth = co_await state.depth.lock();
  auto ibkr_rows = co_await state.ibkr_rows.lock();
  auto company_info = co_await state.company_info.lock();
  auto stats_visible = co_await state.stats_visible.lock();
  auto always_on_top = co_await state.always_on_top.lock();
  StatePayload payload{
      .symbol = *symbol,
      .connected = *connected,
      .depth = *depth,
      .ibkr_rows = *ibkr_rows,
      .company_info = *company_info,
      .stats_visible = *stats_visible,
      .always_on_top = *always_on_top,
      .luld_enabled = luld_enabled,
  };
  co_return payload;
}

// `connected` comes from the caller and is not stored here, so the caller updates the state
// itself, as the depth task does before calling.
boost::asio::awaitable<void> announce_connection(const AppHandle& app, AppState& state, bool connected) {
  ConnectionStatusPayload status;
  status.connected = connected;
  status.symbol = co_await state.symbol.get();
  status.ibkr_rows = co_await state.ibkr_rows.get();
  app.emit(events::connection_status(status), to_json(status));
}

}  // namespace tarnwick_gui
