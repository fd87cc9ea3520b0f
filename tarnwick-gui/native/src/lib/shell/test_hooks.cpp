/*
 * Lets a test drive a running shell from its own thread: run script in the page, send a command as
 * the window would, and read the event queue's counters. The two calls that wait share one
 * pattern: the work gets a shared promise and the caller blocks on its future up to a timeout.
 * Sharing the promise gives an answer that arrives after the timeout somewhere valid to go. Page
 * evaluation must not be called on the main thread, whose loop has to run to deliver the result.
 */
#include "shell/test_hooks.hpp"

#include <future>
#include <memory>
#include <utility>

#include "json_text.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell_core.hpp"

namespace tarnwick_gui::shell {

tarnwick::Result<nlohmann::json> evaluate_in_page(const AppHandle& app, std::string body,
                                                  std::chrono::milliseconds timeout) {
  using Outcome = tarnwick::Result<nlohmann::json>;
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  // The C callback takes a single pointer, so the promise travels in a heap object that the
  // callback owns again and frees on every path.
  struct Call {
    std::shared_ptr<std::promise<Outcome>> promise;
  };
  run_on_main([core = shell_core(app), body = std::move(body), promise]() mutable {
    WebKitWebView* view = core ? core->view : nullptr;
    if (!view) {
      promise->set_value(tarnwick::Error{"no page"});
      return;
    }
    // `body` is the body of an async function: it needs `return` to yield a value, and a returned
    // promise is awaited first.
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            call->promise->set_value(tarnwick::Error{error ? error->message : "evaluation failed"});
            if (error) g_error_free(error);
            return;
          }
          nlohmann::json json;
          // Undefined has no JSON form, so a body without `return` yields null.
          if (!jsc_value_is_undefined(value)) {
            gchar* text = jsc_value_to_json(value, 0);
            // Parsing without exceptions keeps one from unwinding through the C caller.
            json = nlohmann::json::parse(text ? text : "null", nullptr, false);
            g_free(text);
          }
          g_object_unref(value);
          call->promise->set_value(std::move(json));
        },
        new Call{promise});
  });
  // Giving up does not cancel the script, which may still change the page.
  if (future.wait_for(timeout) != std::future_status::ready) return tarnwick::Error{"page evaluation timed out"};
  return future.get();
}

// All three numbers are read under one lock, so they belong to the same moment; another host's
// handle gives an empty result.
PageEventStats page_event_stats(const AppHandle& app) {
  auto core = shell_core(app);
  if (!core) return {};
  std::lock_guard lock(core->mutex);
  return {core->pending_events.size(), core->peak_waiting, core->pending_events.dropped()};
}

tarnwick::Result<std::string> call_command(const AppHandle& app, std::string name, nlohmann::json args,
                                           std::chrono::milliseconds timeout) {
  using Outcome = tarnwick::Result<std::string>;
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  // May run inside dispatch when the command is rejected; the future is then ready before the wait
  // begins.
  std::function<void(const CommandResult&)> answer = [promise](const CommandResult& result) {
    if (result.ok()) {
      promise->set_value(tarnwick::json_text(result.value()));
    } else {
      promise->set_value(tarnwick::Error{result.error()});
    }
  };
  auto core = shell_core(app);
  if (!core) return tarnwick::Error{"not the shell's application"};
  core->dispatch(name, std::move(args), std::move(answer));
  if (future.wait_for(timeout) != std::future_status::ready) return tarnwick::Error{"command timed out"};
  return future.get();
}

}  // namespace tarnwick_gui::shell
