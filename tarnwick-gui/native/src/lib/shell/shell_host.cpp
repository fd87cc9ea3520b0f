// The shell as the application's host: its window operations on the main
// thread, events queued for the page, and commands dispatched for the window.

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell/main_thread.hpp"
#include "shell/shell_core.hpp"
#include "shell/user_dirs.hpp"

namespace asio = boost::asio;

namespace tarnwick_gui::shell {
namespace {

// Runs `fn` on the main thread and completes the awaiting coroutine on its own executor.
// Temporaries inside a co_await expression are avoided throughout: g++ 12 destroys them twice.
asio::awaitable<tarnwick::Status> on_main(std::function<tarnwick::Status()> fn) {
  // The lambda is mutable because it gives `fn` away, so this initiation can be started only once.
  auto initiate = [fn = std::move(fn)](auto handler) mutable {
    // The coroutine's handler can only be moved; behind a shared_ptr, the closure that carries it
    // to the main thread can also be copied.
    auto boxed = std::make_shared<decltype(handler)>(std::move(handler));
    run_on_main([fn = std::move(fn), boxed] {
      tarnwick::Status status = fn();
      // The post goes to the handler's associated executor, so the coroutine does not resume
      // inside the main thread's task; append supplies `status` as the co_await's result.
      asio::post(asio::append(std::move(*boxed), std::move(status)));
    });
  };
  tarnwick::Status status = co_await asio::async_initiate<decltype(asio::use_awaitable), void(tarnwick::Status)>(
      initiate, asio::use_awaitable);
  co_return status;
}

}  // namespace

void ShellCore::dispatch(const std::string& name, nlohmann::json args,
                         std::function<void(const CommandResult&)> answer) {
  // Counted before dispatching, because a rejected command answers inline: counting afterwards
  // would take an idle window's count to -1 first.
  ++commands_running;
  // Holding `self` keeps this core alive until the command has answered, even when its window
  // closes first. The count drops only after `answer` has returned.
  std::function<void(const CommandResult&)> counted = [self = shared_from_this(),
                                                       answer = std::move(answer)](const CommandResult& result) {
    answer(result);
    --self->commands_running;
  };
  dispatch_command(process->commands, AppHandle(shared_from_this()), label, name, std::move(args), std::move(counted));
}

// Returns without waiting. `window` is tested inside the task because it belongs to the main
// thread and the window may close before the task runs.
void ShellCore::set_title(std::string title) {
  run_on_main([core = shared_from_this(), title = std::move(title)] {
    if (core->window) gtk_window_set_title(GTK_WINDOW(core->window), title.c_str());
  });
}

void ShellCore::set_urgency_hint(bool urgent) {
  run_on_main([core = shared_from_this(), urgent] {
    if (core->window) gtk_window_set_urgency_hint(GTK_WINDOW(core->window), urgent);
  });
}

// Ok means that the window manager was asked, which may not honour the request.
asio::awaitable<tarnwick::Status> ShellCore::set_always_on_top(bool on_top) {
  std::function<tarnwick::Status()> apply = [core = shared_from_this(), on_top]() -> tarnwick::Status {
    if (!core->window) return tarnwick::Error{"the window is closed"};
    gtk_window_set_keep_above(GTK_WINDOW(core->window), on_top);
    return tarnwick::Ok{};
  };
  auto status = co_await on_main(std::move(apply));
  co_return status;
}

// `by` is in page pixels at zoom 1 and may be negative to narrow the window. At zoom 1.25,
// widening a 950 pixel window by 100 adds 125 and asks for 1075; the height stays.
asio::awaitable<tarnwick::Status> ShellCore::widen(int by) {
  std::function<tarnwick::Status()> apply = [core = shared_from_this(), by]() -> tarnwick::Status {
    if (!core->window) return tarnwick::Error{"the window is closed"};
    GdkWindow* surface = gtk_widget_get_window(core->window);
    // The desktop holds the size in these states, so the call succeeds without changing anything.
    // A window not yet realized has no surface and goes on to the resize.
    if (surface && (gdk_window_get_state(surface) & fixed_size_states) != 0) return tarnwick::Ok{};
    int width = 0;
    int height = 0;
    // Starts from the size last asked for, so two quick calls of 100 from 760 at zoom 1 ask for
    // 860, then 960.
    core->window_size(width, height);
    const double zoom = core->view ? webkit_web_view_get_zoom_level(core->view) : 1.0;
    // The floor keeps a large negative step from asking for an impossible width: 300 less 400
    // would be -100 and becomes 1.
    core->resize_window(std::max(1, width + static_cast<int>(std::lround(by * zoom))), height);
    return tarnwick::Ok{};
  };
  auto status = co_await on_main(std::move(apply));
  co_return status;
}

asio::awaitable<tarnwick::Status> ShellCore::set_zoom(double zoom) {
  std::function<tarnwick::Status()> apply = [core = shared_from_this(), zoom]() -> tarnwick::Status {
    if (!core->window) return tarnwick::Error{"the window is closed"};
    core->apply_zoom(zoom);
    return tarnwick::Ok{};
  };
  auto status = co_await on_main(std::move(apply));
  co_return status;
}

// Ok means that closing was requested; the window may still exist when the caller resumes.
asio::awaitable<tarnwick::Status> ShellCore::close() {
  std::function<tarnwick::Status()> apply = [core = shared_from_this()]() -> tarnwick::Status {
    if (!core->window) return tarnwick::Error{"the window is closed"};
    // Goes the same way as the frame's close button.
    gtk_window_close(GTK_WINDOW(core->window));
    return tarnwick::Ok{};
  };
  auto status = co_await on_main(std::move(apply));
  co_return status;
}

// While a script runs or the page is still loading, the event only joins the queue and no flush is
// scheduled here.
void ShellCore::emit(std::string_view event, std::string payload) {
  std::lock_guard lock(mutex);
  pending_events.push(std::string(event), std::move(payload));
  peak_waiting = std::max(peak_waiting, pending_events.size());
  // One script carries every event emitted meanwhile.
  if (!script_running && page_loaded) schedule_flush_locked();
}

// Knows this window only, not its siblings. The result keeps the core alive but not the window
// open, which is why the operations test `window` again.
std::shared_ptr<WindowCore> ShellCore::find_window(std::string_view window_label) {
  if (window_label != label || !window_open) return nullptr;
  return shared_from_this();
}

std::vector<std::shared_ptr<HostCore>> ShellCore::open_windows() {
  const auto windows = process->open_windows();
  // Works on a copy of the list, so the process lock is already released; each pointer converts to
  // its host base and shares ownership.
  return {windows.begin(), windows.end()};
}

// Ok means that the window was queued, not that it is open. The task holds the process rather than
// this core, so it does not depend on this window staying open.
tarnwick::Status ShellCore::open_window() {
  if (!process->setup_window) return tarnwick::Error{"no further windows here"};
  // The right side of an assignment is evaluated first, so the clock is read before the window is
  // built and the measured time includes the building.
  run_on_main([process = process] { open_shell_window(process)->requested_at_us = g_get_monotonic_time(); });
  return tarnwick::Ok{};
}

std::filesystem::path ShellCore::downloads_dir() { return downloads_directory(); }

// The first state given stays for the life of the core; a later call gets false and changes
// nothing.
bool ShellCore::manage_state(ManagedState given) {
  std::lock_guard lock(mutex);
  if (state) return false;
  state = std::move(given);
  return true;
}

ManagedState ShellCore::managed_state() {
  std::lock_guard lock(mutex);
  return state;
}

}  // namespace tarnwick_gui::shell
