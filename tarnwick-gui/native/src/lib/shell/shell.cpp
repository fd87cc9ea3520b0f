#include "shell/shell.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/event_queue.hpp"
#include "shell/main_thread.hpp"

namespace asio = boost::asio;

namespace tarnwick_gui::shell {

// Everything the handles share. Members below `mutex` are guarded by it;
// the GTK pointers are touched on the main thread only.
struct ShellCore : std::enable_shared_from_this<ShellCore> {
  Runtime runtime;
  CommandTable commands;
  CloseAction on_close = CloseAction::exit_process;
  std::string label;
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

  void invoke(JSCValue* message, WebKitScriptMessageReply* reply);
  // Looks the command up, checks its arguments and starts it on the runtime;
  // `answer` gets the outcome exactly once, inline when the call is rejected.
  void dispatch(const std::string& name, nlohmann::json args, std::function<void(const CommandResult&)> answer);
  void flush_events();
  void batch_done();
  void page_finished_loading();
  // With `mutex` held and no script running: posts the next flush for what
  // waits, at once or (deferred events alone) after their delay.
  void schedule_flush_locked();
  void arm_deferred_flush_locked();
  void window_destroyed();
};

struct CoreAccess {
  static const std::shared_ptr<ShellCore>& of(const AppHandle& app) { return app.core_; }
};

namespace {

std::shared_ptr<spdlog::logger> logger() { return tarnwick::log::get("tarnwick_gui"); }

std::string reply_text(const CommandResult& result) {
  nlohmann::ordered_json reply;
  if (result.ok()) {
    reply["ok"] = result.value();
  } else {
    reply["error"] = result.error();
  }
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Answers the page's promise; takes over the caller's reference on `reply` and `context`.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  g_object_unref(context);
  webkit_script_message_reply_unref(reply);
}

// Runs `fn` on the main thread and completes the awaiting coroutine on its own executor.
// Temporaries inside a co_await expression are avoided throughout: g++ 12 destroys them twice.
asio::awaitable<tarnwick::Status> on_main(std::function<tarnwick::Status()> fn) {
  auto initiate = [fn = std::move(fn)](auto handler) mutable {
    auto boxed = std::make_shared<decltype(handler)>(std::move(handler));
    run_on_main([fn = std::move(fn), boxed] {
      tarnwick::Status status = fn();
      asio::post(asio::append(std::move(*boxed), std::move(status)));
    });
  };
  tarnwick::Status status = co_await asio::async_initiate<decltype(asio::use_awaitable), void(tarnwick::Status)>(
      initiate, asio::use_awaitable);
  co_return status;
}

asio::awaitable<void> run_command(std::string name, const Command* command, Invocation invocation,
                                  std::function<void(const CommandResult&)> answer) {
  CommandResult result = tarnwick::Error{""};
  try {
    auto running = command->handler(std::move(invocation));
    result = co_await std::move(running);
  } catch (const std::exception& e) {
    result = tarnwick::Error{fmt::format("command {} failed: {}", name, e.what())};
  }
  answer(result);
}

// ---- GTK and WebKit callbacks: each casts its user data back and calls the core.

gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  static_cast<ShellCore*>(data)->invoke(message, reply);
  return TRUE;  // answered now or later, exactly once
}

void on_log_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer) {
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(message));
  logger()->error("page: {}", text ? text : "");
  g_free(text);
}

void on_destroy(GtkWidget*, gpointer data) { static_cast<ShellCore*>(data)->window_destroyed(); }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<ShellCore*>(data)->page_finished_loading();
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no context menu
}

bool is_own_page(const char* uri) { return uri && std::string_view(uri).substr(0, page_origin.size()) == page_origin; }

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_own_page(uri)) {
    logger()->warn("navigation to {} refused", uri ? uri : "");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  logger()->error("page process ended ({})",
                  reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory limit or request");
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer) {
  logger()->error("page load of {} failed: {}", uri ? uri : "", error ? error->message : "");
  return FALSE;
}

void serve_page_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view p = path ? path : "/";
  GBytes* bytes = page_asset(p);
  if (!bytes) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page asset at %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* type = page_content_type(p);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, type);
  // The header copy of the type matters: WebKit reads nosniff against the headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// One web context per process: a URI scheme can be registered only once on it.
WebKitWebContext* web_context() {
  static WebKitWebContext* context = [] {
    WebKitWebContext* ctx = webkit_web_context_new();
    // The web-process sandbox stays off: it cannot work as root or in most containers,
    // and the page is our own embedded code under a strict content-security policy.
    webkit_web_context_set_sandbox_enabled(ctx, FALSE);
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(ctx, std::string(page_scheme).c_str(), serve_page_asset, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx),
                                                          std::string(page_scheme).c_str());
    return ctx;
  }();
  return context;
}

void set_window_icons(GtkWindow* window) {
  GList* icons = nullptr;
  for (const char* name : {"32x32.png", "128x128.png", "256x256.png"}) {
    std::string path = std::string(icon_resource_prefix()) + name;
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_resource(path.c_str(), nullptr)) icons = g_list_append(icons, pixbuf);
  }
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

GtkWidget* build_window(ShellCore& core, const WindowConfig& config) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorated);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_focus_on_map(window, config.focused);
  set_window_icons(window);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), &core);
  return widget;
}

WebKitWebView* build_view(ShellCore& core) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string bridge(bridge_script());
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  webkit_user_content_manager_register_script_message_handler_with_reply(content, invoke_handler_name, nullptr);
  g_signal_connect(content, fmt::format("script-message-with-reply-received::{}", invoke_handler_name).c_str(),
                   G_CALLBACK(on_invoke_message), &core);
  webkit_user_content_manager_register_script_message_handler(content, log_handler_name);
  g_signal_connect(content, fmt::format("script-message-received::{}", log_handler_name).c_str(),
                   G_CALLBACK(on_log_message), &core);

  WebKitSettings* settings = webkit_settings_new();
  // Software rendering works without a GPU (Xvfb, remote sessions) and saves memory.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);

  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &core);
  return view;
}

}  // namespace

void ShellCore::invoke(JSCValue* message, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(message);
  gchar* raw = jsc_value_to_string(message);
  auto request = nlohmann::json::parse(raw ? raw : "", nullptr, false);
  g_free(raw);
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    send_reply(webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)),
               reply_text(tarnwick::Error{"malformed invoke message"}));
    return;
  }
  const std::string name = request["cmd"].get<std::string>();
  nlohmann::json args = request.contains("args") ? std::move(request["args"]) : nlohmann::json::object();
  // The reply is answered on the main thread, where WebKit objects live.
  std::function<void(const CommandResult&)> answer =
      [reply = webkit_script_message_reply_ref(reply),
       context = JSC_CONTEXT(g_object_ref(context))](const CommandResult& result) {
        run_on_main([reply, context, text = reply_text(result)] { send_reply(reply, context, text); });
      };
  dispatch(name, std::move(args), std::move(answer));
}

void ShellCore::dispatch(const std::string& name, nlohmann::json args,
                         std::function<void(const CommandResult&)> answer) {
  auto found = commands.find(name);
  if (!found) {
    answer(tarnwick::Error{found.error()});
    return;
  }
  const Command* command = found.value();
  if (auto checked = check_args(name, command->params, args); !checked) {
    answer(tarnwick::Error{checked.error()});
    return;
  }

  AppHandle app(shared_from_this());
  Invocation invocation{app, app.get_window(label), ManagedState{}, std::move(args)};
  if (command->needs_state) {
    invocation.state = app.managed_state();
    if (!invocation.state) {
      answer(tarnwick::Error{fmt::format("command {}: the application state is not ready", name)});
      return;
    }
  }
  ++commands_running;
  std::function<void(const CommandResult&)> counted = [self = shared_from_this(),
                                                       answer = std::move(answer)](const CommandResult& result) {
    answer(result);
    --self->commands_running;
  };
  runtime.spawn(run_command(name, command, std::move(invocation), std::move(counted)));
}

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

void ShellCore::window_destroyed() {
  window_open = false;
  window = nullptr;
  view = nullptr;
  if (on_close == CloseAction::exit_process) {
    // Nothing is stopped or saved on the way out; tasks and connections just end with the process.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  gtk_main_quit();
}

// ---- the facade

}  // namespace tarnwick_gui::shell

namespace tarnwick_gui {

void WindowHandle::set_title(std::string title) const {
  shell::run_on_main([core = core_, title = std::move(title)] {
    if (core->window) gtk_window_set_title(GTK_WINDOW(core->window), title.c_str());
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
  std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  {
    std::lock_guard lock(core_->mutex);
    core_->pending_events.push(std::string(event), std::move(text));
    core_->peak_waiting = std::max(core_->peak_waiting, core_->pending_events.size());
    // One script carries every event emitted meanwhile.
    if (!core_->script_running && core_->page_loaded) core_->schedule_flush_locked();
  }
}

std::optional<WindowHandle> AppHandle::get_window(std::string_view label) const {
  if (label != core_->label || !core_->window_open) return std::nullopt;
  return WindowHandle(core_, core_->label);
}

TaskHandle AppHandle::spawn(asio::awaitable<void> task) const { return core_->runtime.spawn(std::move(task)); }

Runtime& AppHandle::runtime() const { return core_->runtime; }

bool AppHandle::manage_state(ManagedState state) const {
  std::lock_guard lock(core_->mutex);
  if (core_->state) return false;
  core_->state = std::move(state);
  return true;
}

ManagedState AppHandle::managed_state() const {
  std::lock_guard lock(core_->mutex);
  return core_->state;
}

}  // namespace tarnwick_gui

namespace tarnwick_gui::shell {

tarnwick::Status run_shell(ShellConfig config) {
  // Named once: GLib warns when the names are set twice (tests open several windows).
  // The program name becomes the window class that the desktop entry matches.
  static std::once_flag named;
  std::call_once(named, [] {
    g_set_prgname("tarnwick-gui");
    g_set_application_name(product_name);
  });
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    return tarnwick::Error{display ? fmt::format("cannot open display {}", display) : "cannot open display"};
  }
  register_assets();

  auto core = std::make_shared<ShellCore>();
  core->commands = std::move(config.commands);
  core->on_close = config.on_close;
  core->label = config.window.label;
  core->pending_events = EventQueue(std::move(config.events));

  core->window = build_window(*core, config.window);
  core->view = build_view(*core);
  gtk_container_add(GTK_CONTAINER(core->window), GTK_WIDGET(core->view));
  core->window_open = true;

  if (config.setup) config.setup(AppHandle(core));

  webkit_web_view_load_uri(core->view, std::string(page_url).c_str());
  if (config.window.visible) {
    gtk_widget_show_all(core->window);
    if (config.window.focused) gtk_window_present(GTK_WINDOW(core->window));
  }
  gtk_main();

  // Only tests get here: the product ends the process when the window goes.
  // A command still running (the close_window that ended the loop, for one)
  // gets a bounded moment to answer before the runtime drops its work.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (core->commands_running > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  core->runtime.shutdown();
  return tarnwick::Ok{};
}

tarnwick::Result<nlohmann::json> evaluate_in_page(const AppHandle& app, std::string body,
                                                  std::chrono::milliseconds timeout) {
  using Outcome = tarnwick::Result<nlohmann::json>;
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  struct Call {
    std::shared_ptr<std::promise<Outcome>> promise;
  };
  run_on_main([core = CoreAccess::of(app), body = std::move(body), promise]() mutable {
    WebKitWebView* view = core->view;
    if (!view) {
      promise->set_value(tarnwick::Error{"no page"});
      return;
    }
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
          if (!jsc_value_is_undefined(value)) {
            gchar* text = jsc_value_to_json(value, 0);
            json = nlohmann::json::parse(text ? text : "null", nullptr, false);
            g_free(text);
          }
          g_object_unref(value);
          call->promise->set_value(std::move(json));
        },
        new Call{promise});
  });
  if (future.wait_for(timeout) != std::future_status::ready) return tarnwick::Error{"page evaluation timed out"};
  return future.get();
}

PageEventStats page_event_stats(const AppHandle& app) {
  auto& core = *CoreAccess::of(app);
  std::lock_guard lock(core.mutex);
  return {core.pending_events.size(), core.peak_waiting, core.pending_events.dropped()};
}

tarnwick::Result<std::string> call_command(const AppHandle& app, std::string name, nlohmann::json args,
                                           std::chrono::milliseconds timeout) {
  using Outcome = tarnwick::Result<std::string>;
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  std::function<void(const CommandResult&)> answer = [promise](const CommandResult& result) {
    if (result.ok()) {
      promise->set_value(result.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
      promise->set_value(tarnwick::Error{result.error()});
    }
  };
  CoreAccess::of(app)->dispatch(name, std::move(args), std::move(answer));
  if (future.wait_for(timeout) != std::future_status::ready) return tarnwick::Error{"command timed out"};
  return future.get();
}

}  // namespace tarnwick_gui::shell
