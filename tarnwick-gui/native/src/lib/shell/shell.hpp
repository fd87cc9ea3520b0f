#pragma once
// Builds the application's one window with its web view and runs the GTK event
// loop on the calling (main) thread. GTK and WebKit stay behind this header.

#include <functional>
#include <string>

#include "host/app_handle.hpp"
#include "host/dispatch.hpp"
#include "host/event_queue.hpp"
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
  CloseAction on_close = CloseAction::exit_process;
  // Runs on the main thread once the window has gone, before the process ends
  // (or run_shell returns). It must be brief: closing ends the process at once.
  std::function<void(const AppHandle&)> on_exit;
  // Runs on the main thread when a screen reader starts or stops running
  // (never while none has run).
  std::function<void(const AppHandle&, bool running)> on_screen_reader;
  // What may wait for a busy page, per event name.
  EventLimits events;
};

// Opens the window, runs the setup hook, loads the page and runs the event loop
// until the window closes. The error text when the application cannot be built
// (no display, for one); with exit_process it does not return once running.
tarnwick::Status run_shell(ShellConfig config);

}  // namespace tarnwick_gui::shell
