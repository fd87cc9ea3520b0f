#pragma once
// Builds the application's window with its web view, and any later window the
// user opens, and runs the GTK event loop on the calling (main) thread. GTK
// and WebKit stay behind this header.

#include <functional>
#include <string>

#include "host/app_handle.hpp"
#include "host/dispatch.hpp"
#include "host/event_queue.hpp"
#include "host/gpu_path.hpp"
#include "result.hpp"

namespace tarnwick_gui::shell {

struct WindowConfig {
  std::string label = main_window;
  std::string title = product_name;
  int width = 760;  // inner size, logical pixels
  int height = 450;
  int min_width = 500;
  int min_height = 300;
  // The page's zoom level; the sizes above are the page's at 1, so the window
  // opens at the sizes times the zoom and shows the same rows.
  double zoom = 1.0;
  bool resizable = true;
  bool decorated = true;
  bool visible = true;
  bool focused = true;
  bool always_on_top = false;
};

enum class CloseAction {
  exit_process,  // the product: closing the window ends the process at once, status 0
  quit_loop,     // tests: run_shell returns so the test can report
};

struct ShellConfig {
  WindowConfig window;
  CommandTable commands;
  // Runs once on the main thread after the window exists and before the page loads.
  std::function<void(const AppHandle&)> setup;
  // The same for each later window (Ctrl+N, AppHandle::open_window), which
  // opens with `window`'s sizes and a state of its own; unset, no later
  // window opens.
  std::function<void(const AppHandle&)> setup_window;
  // Runs on the main thread when a window closes while others stay open.
  std::function<void(const AppHandle&)> on_window_closed;
  CloseAction on_close = CloseAction::exit_process;
  // Runs on the main thread once the last window has gone, before the process
  // ends (or run_shell returns). It must be brief: closing ends the process at once.
  std::function<void(const AppHandle&)> on_exit;
  // Runs on the main thread when a screen reader starts or stops running
  // (never while none has run).
  std::function<void(const AppHandle&, bool running)> on_screen_reader;
  // What may wait for a busy page, per event name.
  EventLimits events;
  // The web engine's painting path, chosen once for every window and logged;
  // the product passes its preference, tests keep the CPU path.
  GpuPreference gpu = GpuPreference::never;
};

// Opens the window, runs the setup hook, loads the page and runs the event loop
// until the last window closes. The error text when the application cannot be built
// (no display, for one); with exit_process it does not return once running.
tarnwick::Status run_shell(ShellConfig config);

}  // namespace tarnwick_gui::shell
