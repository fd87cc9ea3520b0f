// How emitted events reach the page: one batch script at a time, urgent events
// at once through the main loop, deferred ones with the next batch or after
// their delay. AppHandle::emit queues them; the web view runs the batches.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell_core.hpp"

namespace tarnwick_gui::shell {

void ShellCore::flush_events() {
  std::vector<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(mutex);
    flush_scheduled = false;
    if (script_running || !page_loaded) return;
    batch = pending_events.take();
    if (!view || batch.empty()) return;
    script_running = true;
  }
  std::string script = event_batch_script(batch);
  // The callback runs once the page has run every listener of the batch (or
  // with an error when the page is gone); either way the next batch may go.
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<ShellCore>> self(static_cast<std::shared_ptr<ShellCore>*>(data));
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
          g_object_unref(value);
        if (error) g_error_free(error);
        (*self)->batch_done();
      },
      new std::shared_ptr<ShellCore>(shared_from_this()));
}

void ShellCore::batch_done() {
  std::lock_guard lock(mutex);
  script_running = false;
  schedule_flush_locked();
}

void ShellCore::page_finished_loading() {
  std::lock_guard lock(mutex);
  if (std::exchange(page_loaded, true) || script_running) return;
  schedule_flush_locked();
}

void ShellCore::schedule_flush_locked() {
  // Through the main loop, so input and drawing get their turn between batches.
  if (pending_events.urgent()) {
    if (!std::exchange(flush_scheduled, true)) run_on_main([core = shared_from_this()] { core->flush_events(); });
  } else if (!deferred_flush_armed) {
    arm_deferred_flush_locked();
  }
}

void ShellCore::arm_deferred_flush_locked() {
  const auto since = pending_events.deferred_since();
  if (!since) return;
  const auto due = *since + pending_events.defer_for();
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
  deferred_flush_armed = true;
  run_on_main_after(std::max(wait, std::chrono::milliseconds{0}), [core = shared_from_this()] {
    {
      std::lock_guard lock(core->mutex);
      core->deferred_flush_armed = false;
      // A batch started meanwhile took the events this timer was armed for;
      // the ones waiting now get their own full delay.
      const auto since = core->pending_events.deferred_since();
      if (!since || core->script_running || !core->page_loaded) return;  // batch_done or the load schedules it
      if (std::chrono::steady_clock::now() < *since + core->pending_events.defer_for()) {
        core->arm_deferred_flush_locked();
        return;
      }
    }
    core->flush_events();
  });
}

}  // namespace tarnwick_gui::shell
