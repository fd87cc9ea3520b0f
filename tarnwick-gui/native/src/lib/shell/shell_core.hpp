#pragma once
// The shell's host: the state behind AppHandle and WindowHandle, shared by
// the shell's sources: the window (shell.cpp), the page-event pacing
// (page_events.cpp) and the host's operations (shell_host.cpp). Nothing
// outside the shell includes it.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "host/app_handle.hpp"
#include "host/dispatch.hpp"
#include "host/event_queue.hpp"
#include "host/runtime.hpp"
#include "shell/shell.hpp"

namespace tarnwick_gui::shell {

// Everything the host's operations share. Members below `mutex` are guarded by it;
// the GTK pointers are touched on the main thread only.
// Window states in which the desktop, not the program, sets the size.
inline constexpr auto fixed_size_states =
    GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED;

struct ShellCore;

// What the windows of one process share: the runtime, the commands, the
// hooks, and the list of open windows (main thread only).
struct ShellProcess {
  Runtime runtime;
  CommandTable commands;
  CloseAction on_close = CloseAction::exit_process;
  std::function<void(const AppHandle&)> setup;
  std::function<void(const AppHandle&)> setup_window;
  std::function<void(const AppHandle&)> on_window_closed;
  std::function<void(const AppHandle&)> on_exit;
  std::function<void(const AppHandle&, bool running)> on_screen_reader;
  WindowConfig window;  // what later windows open with
  EventLimits events;
  bool accelerated = false;  // the web engine's GPU path
  // Changed on the main thread only; read anywhere under `mutex`.
  std::mutex mutex;
  std::vector<std::shared_ptr<ShellCore>> windows;
  // Main thread only.
  int opened = 0;  // windows opened so far, the first included
  bool screen_reader_running = false;

  std::vector<std::shared_ptr<ShellCore>> open_windows() {
    std::lock_guard lock(mutex);
    return windows;
  }
};

// One window with its page: each window is a host of its own (its own state,
// events and commands' window), over the process it shares with the others.
struct ShellCore : HostCore, WindowCore, std::enable_shared_from_this<ShellCore> {
  std::shared_ptr<ShellProcess> process;
  std::string label;
  // When a later window was asked for (Ctrl+N, the command), for its first
  // paint's log line; 0 for the first window. Main thread only.
  gint64 requested_at_us = 0;
  bool painted = false;
  std::atomic<bool> window_open{false};
  std::atomic<int> commands_running{0};  // dispatched and not yet answered

  std::mutex mutex;
  ManagedState state;
  // Emitted and not yet handed to the page; bounded by its limits.
  EventQueue pending_events;
  std::size_t peak_waiting = 0;
  bool flush_scheduled = false;
  bool deferred_flush_armed = false;  // a timer takes deferred events that wait alone
  // A batch script is running in the page: the next one waits for it, so that
  // a busy page holds back events here, where they are bounded, rather than in
  // the web engine's message queue, where they are not.
  bool script_running = false;
  // Events emitted before the page has loaded wait for it: until then its
  // listeners do not exist, and what a batch carried would be lost.
  bool page_loaded = false;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The minimum size at zoom 1; main thread only.
  int min_width = 0;
  int min_height = 0;
  // The size last asked of the window, until the window has it (its
  // configure event) or a second has passed; main thread only. A step taken
  // before the window has the last one scales what was asked, not the size it
  // is leaving, so quick steps do not drift.
  int asked_width = 0;
  int asked_height = 0;
  gint64 asked_at_us = 0;

  // HostCore
  void emit(std::string_view event, std::string payload) override;
  std::shared_ptr<WindowCore> find_window(std::string_view label) override;
  Runtime& runtime() override { return process->runtime; }
  std::filesystem::path downloads_dir() override;
  bool manage_state(ManagedState state) override;
  ManagedState managed_state() override;
  std::string window_label() override { return label; }
  std::vector<std::shared_ptr<HostCore>> open_windows() override;
  tarnwick::Status open_window() override;
  // WindowCore
  void set_title(std::string title) override;
  void set_urgency_hint(bool urgent) override;
  boost::asio::awaitable<tarnwick::Status> set_always_on_top(bool on_top) override;
  boost::asio::awaitable<tarnwick::Status> widen(int by) override;
  boost::asio::awaitable<tarnwick::Status> set_zoom(double zoom) override;
  boost::asio::awaitable<tarnwick::Status> close() override;

  void invoke(JSCValue* message, WebKitScriptMessageReply* reply);
  // Starts the command for this window (see dispatch_command); `answer` gets
  // the outcome exactly once, inline when the call is rejected.
  void dispatch(const std::string& name, nlohmann::json args, std::function<void(const CommandResult&)> answer);
  void flush_events();
  void batch_done();
  void page_finished_loading();
  // With `mutex` held and no script running: posts the next flush for what
  // waits, at once or (deferred events alone) after their delay.
  void schedule_flush_locked();
  void arm_deferred_flush_locked();
  void window_destroyed();
  // Main thread: the page's zoom level, the minimum size and the window's size with it.
  void apply_zoom(double zoom);
  // Main thread: the window's size as last asked (see `asked_width`), and a
  // resize that remembers what it asked.
  void window_size(int& width, int& height) const;
  void resize_window(int width, int height);
};

// Main thread: builds one more window of `process` (the first when none is
// open), runs its setup hook and loads its page.
std::shared_ptr<ShellCore> open_shell_window(const std::shared_ptr<ShellProcess>& process);

// The shell's core behind `app`, or null when another host made it.
inline std::shared_ptr<ShellCore> shell_core(const AppHandle& app) {
  return std::dynamic_pointer_cast<ShellCore>(app.core());
}

}  // namespace tarnwick_gui::shell
