#include "launch.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "commands.hpp"
#include "connection.hpp"
#include "events.hpp"
#include "shell/shell.hpp"
#include "state.hpp"
#ifdef TARNWICK_TEST_PROBE
#include "probe/test_probe.hpp"
#endif

namespace tarnwick_gui {
namespace {

// How long the close may wait for a recording's queue.
constexpr auto kRecordingFinishBudget = std::chrono::milliseconds(200);

}  // namespace

int launch(StartupParams params) {
  shell::ShellConfig config;
  config.commands = page_commands();
  // A chart left open opens with the window, beside a ladder of the usual width.
  if (params.view.chart) config.window.width += kChartPaneWidth;
  config.window.zoom = params.view.zoom_percent / 100.0;
  // Runs on the main thread before the page loads; the auto-connect runs as a task, so it returns at once.
  config.setup = [params = std::move(params)](const AppHandle& app) {
    create_state(app, params);
    auto_connect(app, params.symbol);
#ifdef TARNWICK_TEST_PROBE
    probe::start_from_environment(app);
#endif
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
