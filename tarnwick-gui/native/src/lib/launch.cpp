#include "launch.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "commands.hpp"
#include "connection.hpp"
#include "events.hpp"
#include "log.hpp"
#include "shell/shell.hpp"
#include "state.hpp"
#ifdef TARNWICK_TEST_PROBE
#include "probe/test_probe.hpp"
#endif

namespace tarnwick_gui {
namespace {

// How long the close may wait for a recording's queue.
constexpr auto kRecordingFinishBudget = std::chrono::milliseconds(200);

boost::asio::awaitable<void> follow_recording_setting(std::shared_ptr<AppState> state) {
  const ViewSettings view = co_await state->view.get();
  state->recorder->set_enabled(view.record);
}

boost::asio::awaitable<void> stop_closed_window(AppHandle app, std::shared_ptr<AppState> state) {
  const std::string label = app.window_label();
  AsyncLock connecting = co_await acquire(state->connect_lock);
  const bool connected = co_await state->connected.get();
  const std::optional<std::string> symbol = co_await state->symbol.get();
  co_await disconnect_inner(state);
  if (connected && symbol)
    tarnwick::log::get("tarnwick_gui")->info("window {} closed: connection for {} stopped", label, *symbol);
  std::function<void()> finish = [recorder = state->recorder] { recorder->finish(kRecordingFinishBudget); };
  co_await app.runtime().run_blocking(std::move(finish));
}

}  // namespace

int launch(StartupParams params) {
  shell::ShellConfig config;
  config.commands = page_commands();
  // A chart left open opens with the window, beside a ladder of the usual width.
  if (params.view.chart) config.window.width += kChartPaneWidth;
  config.window.zoom = params.view.zoom_percent / 100.0;
  config.gpu = params.view.gpu;
  // What later windows share with the first: made by the first window's setup.
  auto shared = std::make_shared<std::shared_ptr<SharedState>>();
  // A later window opens empty: no symbol, the run's depth, not connected.
  StartupParams later = params;
  later.symbol.reset();
  // Runs on the main thread before the page loads; the auto-connect runs as a task, so it returns at once.
  config.setup = [params = std::move(params), shared](const AppHandle& app) {
    if (auto state = create_state(app, params)) *shared = state->shared;
    auto_connect(app, params.symbol);
#ifdef TARNWICK_TEST_PROBE
    probe::start_from_environment(app);
#endif
  };
  config.setup_window = [later = std::move(later), shared](const AppHandle& app) {
    auto state = create_state(app, later, *shared);
    // Recording follows the shared setting, which may have changed since the start.
    if (state) app.spawn(follow_recording_setting(state));
  };
  // A window that closes while others stay stops its connection; the task
  // holds the window's state until the connection has ended.
  config.on_window_closed = [](const AppHandle& app) {
    if (auto state = app.state<AppState>()) app.spawn(stop_closed_window(app, std::move(state)));
  };
  config.on_close = shell::CloseAction::exit_process;
  // A recording is the one thing worth a moment at the close: its queue (the
  // last tick's records) is written and the file ends after a whole record.
  // Without a recording on, this returns at once.
  config.on_exit = [](const AppHandle& app) {
    if (auto state = app.state<AppState>()) state->recorder->finish(kRecordingFinishBudget);
  };
  config.events = events::queue_limits();
  // The page keeps the focus where a screen reader expects it while one runs.
  config.on_screen_reader = [](const AppHandle& app, bool running) {
    const ScreenReaderStatusPayload status{.running = running};
    app.emit(events::screen_reader_status(status), to_json(status));
  };

  auto status = shell::run_shell(std::move(config));
  if (!status) {
    // 101 marks a start that failed before the window existed.
    fmt::print(stderr, "fatal: the {} application cannot be run: {}\n", product_name, status.error());
    std::fflush(stderr);
    return 101;
  }
  return 0;
}

}  // namespace tarnwick_gui
