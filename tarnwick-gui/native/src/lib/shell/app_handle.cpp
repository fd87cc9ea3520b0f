/*
 * Carries requests from the program's threads to the GTK window and the page. Window operations
 * are queued to the main thread as closures that hold the core by shared pointer and look at the
 * window only when they run, as it may have closed by then. Those that report a result suspend the
 * calling coroutine until the closure has finished. Events take another path: they are serialized
 * by the caller and queued under the core's mutex, which also guards the managed state.
 */
#include "shell/app_handle.hpp"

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

#include "json_text.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell_core.hpp"

namespace asio = boost::asio;

namespace tarnwick_gui::shell {
namespace {

// Runs `fn` on the main thread and completes the awaiting coroutine on its own executor.
// Temporaries inside a co_await expression are avoided throughout: g++ 12 destroys them twice.
asio::awaitable<tarnwick::Status> on_main(std::function<tarnwick::Status()> fn) {
  auto initiate = [fn = std::move(fn)](auto handler) mutable {
    // The completion handler can only be moved, so it is boxed in a shared pointer to let the
    // closure around it be copied.
    auto boxed = std::make_shared<decltype(handler)>(std::move(handler));
    run_on_main([fn = std::move(fn), boxed] {
      tarnwick::Status status = fn();
      // Posting hands the handler back to its own executor together with the status. Calling it
      // directly would resume the coroutine on the main thread.
      asio::post(asio::append(std::move(*boxed), std::move(status)));
    });
  };
  tarnwick::Status status = co_await asio::async_initiate<decltype(asio::use_awaitable), void(tarnwick::Status)>(
      initiate, asio::use_awaitable);
  co_return status;
}

}  // namespace

// Counts a command as running from here until its answer has been delivered. The wrapped callback
// holds a shared pointer to the core, so the counter still exists when a late answer arrives; this
// needs the core to be owned by a shared_ptr.
void ShellCore::dispatch(const std::string& name, nlohmann::json args,
                         std::function<void(const CommandResult&)> answer) {
  ++commands_running;
  std::function<void(const CommandResult&)> counted = [self = shared_from_this(),
                                                       answer = std::move(answer)](const CommandResult& result) {
    answer(result);
    --self->commands_running;
  };
  dispatch_command(commands, AppHandle(shared_from_this()), label, name, std::move(args), std::move(counted));
}

}  // namespace tarnwick_gui::shell

namespace tarnwick_gui {

void WindowHandle::set_title(std::string title) const {
  shell::run_on_main([core = core_, title = std::move(title)] {
    if (core->window) gtk_window_set_title(GTK_WINDOW(core->window), title.c_str());
  });
}

void WindowHandle::set_urgency_hint(bool urgent) const {
  shell::run_on_main([core = core_, urgent] {
    if (core->window) gtk_window_set_urgency_hint(GTK_WINDOW(core->window), urgent);
  });
}

asio::awaitable<tarnwick::Status> WindowHandle::set_always_on_top(bool on_top) const {
  std::function<tarnwick::Status()> apply = [core = core_, on_top]() -> tarnwick::Status {
    if (!core->window) return tarnwick::Error{"the window is closed"};
    gtk_window_set_keep_above(GTK_WINDOW(core->window), on_top);
    return tarnwick::Ok{};
  };
  auto status = co_await shell::on_main(std::move(apply));
  co_return status;
}

asio::awaitable<tarnwick::Status> WindowHandle::widen(int by) const {
  std::function<tarnwick::Status()> apply = [core = core_, by]() -> tarnwick::Status {
    if (!core->window) return tarnwick::Error{"the window is closed"};
    GdkWindow* surface = gtk_widget_get_window(core->window);
    // A window whose size is held by its state is left alone, and that counts as success.
    if (surface && (gdk_window_get_state(surface) & shell::fixed_size_states) != 0) return tarnwick::Ok{};
    int width = 0;
    int height = 0;
    core->window_size(width, height);
    const double zoom = core->view ? webkit_web_view_get_zoom_level(core->view) : 1.0;
    // The step is given in page pixels and scaled by the zoom: with a width of 800, a step of 300
    // and zoom 1.25, 375 is added and the result is 1175. The lower bound of 1 keeps a large
    // negative step from asking for a zero or negative width.
    core->resize_window(std::max(1, width + static_cast<int>(std::lround(by * zoom))), height);
    return tarnwick::Ok{};
  };
  auto status = co_await shell::on_main(std::move(apply));
  co_return status;
}

asio::awaitable<tarnwick::Status> WindowHandle::set_zoom(double zoom) const {
  std::function<tarnwick::Status()> apply = [core = core_, zoom]() -> tarnwick::Status {
    if (!core->window) return tarnwick::Error{"the window is closed"};
    core->set_zoom(zoom);
    return tarnwick::Ok{};
  };
  auto status = co_await shell::on_main(std::move(apply));
  co_return status;
}

asio::awaitable<tarnwick::Status> WindowHandle::close() const {
  std::function<tarnwick::Status()> apply = [core = core_]() -> tarnwick::Status {
    if (!core->window) return tarnwick::Error{"the window is closed"};
    // Goes the same way as the frame's close button.
    gtk_window_close(GTK_WINDOW(core->window));
    return tarnwick::Ok{};
  };
  auto status = co_await shell::on_main(std::move(apply));
  co_return status;
}

void AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  // Serialized before the lock is taken, so other threads wait only for the push and not for the
  // formatting.
  std::string text = tarnwick::json_text(payload);
  {
    std::lock_guard lock(core_->mutex);
    core_->pending_events.push(std::string(event), std::move(text));
    core_->peak_waiting = std::max(core_->peak_waiting, core_->pending_events.size());
    // One script carries every event emitted meanwhile.
    if (!core_->script_running && core_->page_loaded) core_->schedule_flush_locked();
  }
}

// A handle does not keep the window open, which is why the window operations check again for
// themselves.
std::optional<WindowHandle> AppHandle::get_window(std::string_view label) const {
  if (label != core_->label || !core_->window_open) return std::nullopt;
  return WindowHandle(core_, core_->label);
}

TaskHandle AppHandle::spawn(asio::awaitable<void> task) const { return core_->runtime.spawn(std::move(task)); }

Runtime& AppHandle::runtime() const { return core_->runtime; }

bool AppHandle::manage_state(ManagedState state) const {
  std::lock_guard lock(core_->mutex);
  // The check and the store share one lock, so of two threads registering at once exactly one
  // succeeds.
  if (core_->state) return false;
  core_->state = std::move(state);
  return true;
}

// Returns a copy made under the lock; its shared pointer keeps the state alive for the caller
// afterwards.
ManagedState AppHandle::managed_state() const {
  std::lock_guard lock(core_->mutex);
  return core_->state;
}

}  // namespace tarnwick_gui
