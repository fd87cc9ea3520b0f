#pragma once
// Builds the application's one window with its web view and runs the GTK event
// loop on the calling (main) thread. GTK and WebKit stay behind this header.

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "result.hpp"
#include "shell/app_handle.hpp"
#include "shell/dispatch.hpp"
#include "shell/event_queue.hpp"

namespace tarnwick_gui::shell {

inline constexpr const char* product_name = "lsL2";
inline constexpr const char* product_version = "0.1.0";
inline constexpr const char* app_identifier = "com.larkspan.tarnwick";

struct WindowConfig {
  std::string label = "main";
  std::string title = product_name;
  int width = 760;  // inner size, logical pixels
  int height = 450;
  int min_width = 500;
  int min_height = 300;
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
  // What may wait for a busy page, per event name.
  EventLimits events;
};

// Opens the window, runs the setup hook, loads the page and runs the event loop
// until the window closes. The error text when the application cannot be built
// (no display, for one); with exit_process it does not return once running.
tarnwick::Status run_shell(ShellConfig config);

// Test support: runs `body` as an async function in the page and returns its
// JSON result (promises are awaited) or the error text. Blocks the calling
// thread, which must not be the main thread, for at most `timeout`.
tarnwick::Result<nlohmann::json> evaluate_in_page(const AppHandle& app, std::string body,
                                                  std::chrono::milliseconds timeout);

// Test support: the events waiting for the page now, the most that ever
// waited, and how many were dropped over their limit.
struct PageEventStats {
  std::size_t waiting = 0;
  std::size_t peak_waiting = 0;
  std::uint64_t dropped = 0;
};
PageEventStats page_event_stats(const AppHandle& app);

// Test support: dispatches a command exactly as a page invoke is dispatched and
// returns the result as the JSON text the page receives, or the error text.
// Blocks the calling thread for at most `timeout`; commands that work on the
// window need the main loop running, so call it from another thread.
tarnwick::Result<std::string> call_command(const AppHandle& app, std::string name, nlohmann::json args,
                                           std::chrono::milliseconds timeout);

}  // namespace tarnwick_gui::shell
