#include "shell/shell.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "json_text.hpp"
#include "log.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/caret_wake.hpp"
#include "shell/gpu_probe.hpp"
#include "shell/main_thread.hpp"
#include "shell/sandbox.hpp"
#include "shell/screen_reader.hpp"
#include "shell/shell_core.hpp"

namespace tarnwick_gui::shell {
namespace {

std::shared_ptr<spdlog::logger> logger() { return tarnwick::log::get("tarnwick_gui"); }

bool restart_without_sandbox(ShellCore& core, WebKitWebView* view);

std::string reply_text(const CommandResult& result) {
  nlohmann::ordered_json reply;
  if (result.ok()) {
    reply["ok"] = result.value();
  } else {
    reply["error"] = result.error();
  }
  return tarnwick::json_text(reply);
}

// Answers the page's promise; takes over the caller's reference on `reply` and `context`.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  g_object_unref(context);
  webkit_script_message_reply_unref(reply);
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

// Ctrl+N opens another window from anywhere in this one: taken before the
// page sees the key, so no field types it and no dialog's focus matters.
gboolean on_window_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
  if (mods != GDK_CONTROL_MASK || (event->keyval != GDK_KEY_n && event->keyval != GDK_KEY_N)) return FALSE;
  if (!core->process->setup_window) return FALSE;
  open_shell_window(core->process)->requested_at_us = g_get_monotonic_time();
  return TRUE;
}

// A later window logs how long its page took to show, from the request to
// the first frame drawn after the page loaded.
gboolean on_view_draw(GtkWidget*, cairo_t*, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  if (core->painted || core->requested_at_us == 0) return FALSE;
  {
    std::lock_guard lock(core->mutex);
    if (!core->page_loaded) return FALSE;
  }
  core->painted = true;
  logger()->info("window {} shows its page {} ms after it was asked for", core->label,
                 (g_get_monotonic_time() - core->requested_at_us) / 1000);
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  if (event->width == core->asked_width && event->height == core->asked_height) core->asked_at_us = 0;
  return FALSE;
}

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

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  if (reason == WEBKIT_WEB_PROCESS_CRASHED && restart_without_sandbox(*core, view)) return;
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

WebKitWebContext* new_web_context(bool sandboxed) {
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(ctx, sandboxed);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(ctx, std::string(page_scheme).c_str(), serve_page_asset, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx),
                                                        std::string(page_scheme).c_str());
  return ctx;
}

// The web context the views use, one at a time: a URI scheme can be
// registered only once on a context. The page shows text from the network,
// so its process runs sandboxed (no home directory, no network of its own)
// wherever the sandbox can work; as root and in most containers it cannot.
// Main thread only.
struct WebContext {
  WebKitWebContext* context = nullptr;
  bool sandboxed = false;
};

WebContext& web_context() {
  static WebContext in_use = [] {
    const auto unavailable = sandbox_unavailable();
    if (unavailable)
      logger()->info("web process sandbox off: {}", *unavailable);
    else
      logger()->info("web process sandbox on");
    return WebContext{new_web_context(!unavailable), !unavailable};
  }();
  return in_use;
}

int scaled(int size, double zoom) { return std::max(1, static_cast<int>(std::lround(size * zoom))); }

void set_min_size(GtkWindow* window, const ShellCore& core, double zoom) {
  GdkGeometry hints{};
  hints.min_width = scaled(core.min_width, zoom);
  hints.min_height = scaled(core.min_height, zoom);
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

void set_window_icons(GtkWindow* window) {
  GList* icons = nullptr;
  for (const char* name : {"32x32.png", "48x48.png", "64x64.png", "128x128.png", "256x256.png", "512x512.png"}) {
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
  gtk_window_set_default_size(window, scaled(config.width, config.zoom), scaled(config.height, config.zoom));
  core.min_width = config.min_width;
  core.min_height = config.min_height;
  set_min_size(window, core, config.zoom);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorated);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_focus_on_map(window, config.focused);
  set_window_icons(window);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), &core);
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), &core);
  g_signal_connect(widget, "key-press-event", G_CALLBACK(on_window_key), &core);
  return widget;
}

WebKitWebView* build_view(ShellCore& core, double zoom) {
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
  // The CPU path works without a GPU (Xvfb, remote sessions) and on a
  // software GL renderer costs half the CPU of the accelerated one.
  webkit_settings_set_hardware_acceleration_policy(settings, core.process->accelerated
                                                                 ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                 : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // A later window's view is related to an open one, so that one web process
  // (and one network process) serves every window: a window adds its page.
  WebKitWebView* related = nullptr;
  for (const auto& other : core.process->open_windows())
    if (other.get() != &core && other->view) related = other->view;
  auto* view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                      "user-content-manager", content, "settings", settings, nullptr))
                       : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context().context,
                                                      "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);

  webkit_web_view_set_zoom_level(view, zoom);

  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &core);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &core);
  g_signal_connect_after(view, "draw", G_CALLBACK(on_view_draw), &core);
  watch_caret_rest(view, content);
  return view;
}

// A probe that passed does not prove that the engine can start its web
// process in the sandbox: when that process ends before the page has ever
// loaded with the sandbox on, the views move to a context without it (the
// setting is fixed once a context has started a process) and the page
// loads again in a new view. The pending events wait for that page.
bool restart_without_sandbox(ShellCore& core, WebKitWebView* view) {
  WebContext& in_use = web_context();
  if (!in_use.sandboxed || view != core.view) return false;
  {
    std::lock_guard lock(core.mutex);
    if (core.page_loaded) return false;
  }
  logger()->warn("web process ended before the page loaded with the sandbox on; starting it again without the sandbox");
  in_use = WebContext{new_web_context(false), false};
  // Not inside the ending view's own signal.
  run_on_main([weak = core.weak_from_this(), view] {
    auto core = weak.lock();
    if (!core || !core->window || core->view != view) return;
    const double zoom = webkit_web_view_get_zoom_level(view);
    gtk_widget_destroy(GTK_WIDGET(view));
    core->view = build_view(*core, zoom);
    gtk_container_add(GTK_CONTAINER(core->window), GTK_WIDGET(core->view));
    gtk_widget_show(GTK_WIDGET(core->view));
    webkit_web_view_load_uri(core->view, std::string(page_url).c_str());
  });
  return true;
}

}  // namespace

void ShellCore::apply_zoom(double zoom) {
  if (!window || !view) return;
  const double before = webkit_web_view_get_zoom_level(view);
  if (zoom == before) return;
  webkit_web_view_set_zoom_level(view, zoom);
  GtkWindow* gtk_window = GTK_WINDOW(window);
  set_min_size(gtk_window, *this, zoom);
  // The window follows, so the same rows stay in view; one the desktop has
  // sized (maximized, full screen, tiled) keeps its size.
  GdkWindow* surface = gtk_widget_get_window(window);
  if (surface && (gdk_window_get_state(surface) & fixed_size_states) != 0) return;
  int width = 0;
  int height = 0;
  window_size(width, height);
  resize_window(scaled(width, zoom / before), scaled(height, zoom / before));
}

void ShellCore::window_size(int& width, int& height) const {
  constexpr gint64 settle_us = 1'000'000;
  if (asked_at_us != 0 && g_get_monotonic_time() - asked_at_us < settle_us) {
    width = asked_width;
    height = asked_height;
    return;
  }
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
}

void ShellCore::resize_window(int width, int height) {
  gtk_window_resize(GTK_WINDOW(window), width, height);
  asked_width = width;
  asked_height = height;
  asked_at_us = g_get_monotonic_time();
}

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

void ShellCore::window_destroyed() {
  window_open = false;
  window = nullptr;
  view = nullptr;
  auto self = shared_from_this();
  bool others = false;
  {
    std::lock_guard lock(process->mutex);
    std::erase(process->windows, self);
    others = !process->windows.empty();
  }
  if (others) {
    // Another window stays: this one's connection stops, and its state goes
    // with the task that stops it.
    if (process->on_window_closed) process->on_window_closed(AppHandle(self));
    std::lock_guard lock(mutex);
    state = ManagedState{};
    return;
  }
  if (process->on_exit) process->on_exit(AppHandle(self));
  if (process->on_close == CloseAction::exit_process) {
    // Nothing else is stopped or saved on the way out; tasks and connections just end with the process.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  gtk_main_quit();
}

std::shared_ptr<ShellCore> open_shell_window(const std::shared_ptr<ShellProcess>& process) {
  const bool first = process->opened++ == 0;
  auto core = std::make_shared<ShellCore>();
  core->process = process;
  core->label = first ? process->window.label : fmt::format("{}-{}", process->window.label, process->opened);
  core->pending_events = EventQueue(process->events);
  {
    std::lock_guard lock(process->mutex);
    process->windows.push_back(core);
  }

  const WindowConfig& config = process->window;
  core->window = build_window(*core, config);
  core->view = build_view(*core, config.zoom);
  gtk_container_add(GTK_CONTAINER(core->window), GTK_WIDGET(core->view));
  core->window_open = true;

  const auto& setup = first ? process->setup : process->setup_window;
  if (setup) setup(AppHandle(core));
  // The page keeps its focus for a screen reader from its first event on.
  if (!first && process->screen_reader_running && process->on_screen_reader)
    process->on_screen_reader(AppHandle(core), true);

  webkit_web_view_load_uri(core->view, std::string(page_url).c_str());
  if (config.visible) {
    gtk_widget_show_all(core->window);
    if (config.focused) gtk_window_present(GTK_WINDOW(core->window));
  }
  return core;
}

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

  auto process = std::make_shared<ShellProcess>();
  process->commands = std::move(config.commands);
  process->on_close = config.on_close;
  process->setup = std::move(config.setup);
  process->setup_window = std::move(config.setup_window);
  process->on_window_closed = std::move(config.on_window_closed);
  process->on_exit = std::move(config.on_exit);
  process->window = std::move(config.window);
  process->events = std::move(config.events);
  const auto probe_started = std::chrono::steady_clock::now();
  const GpuChoice gpu = choose_gpu_path(config.gpu, []() -> std::optional<std::string> {
    if (!gpu_device_present()) return std::nullopt;
    return gl_renderer();
  });
  process->accelerated = gpu.accelerated;
  if (config.gpu != GpuPreference::never) {
    const auto probe_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - probe_started).count();
    logger()->info("page painted {} ({}; chosen in {:.1f} ms)", gpu.accelerated ? "by the GPU" : "on the CPU",
                   gpu.reason, probe_ms);
  }
  auto core = open_shell_window(process);

  process->on_screen_reader = std::move(config.on_screen_reader);
  ScreenReaderWatch screen_reader([process](bool running) {
    process->screen_reader_running = running;
    if (!process->on_screen_reader) return;
    for (const auto& window : process->open_windows()) process->on_screen_reader(AppHandle(window), running);
  });

  gtk_main();

  // Only tests get here: the product ends the process when the window goes.
  // A command still running (the close_window that ended the loop, for one)
  // gets a bounded moment to answer before the runtime drops its work.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (core->commands_running > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  process->runtime.shutdown();
  return tarnwick::Ok{};
}

}  // namespace tarnwick_gui::shell
