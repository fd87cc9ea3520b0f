#include "shell/caret_wake.hpp"

#include <deque>
#include <string_view>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "shell/bridge.hpp"

namespace tarnwick_gui::shell {
namespace {

// The engine hands a key to the input method only while an editable element
// has the focus, and it decides that here, in this process, before the page
// sees the key: a dead key or the start of a compose sequence typed at rest
// would reach the page as a plain key and be lost. The page's answer to the
// wake comes after the engine has heard of the new focus (both travel on one
// connection, in order), so the held keys then take the input method's way.
struct CaretWake {
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // a reference of its own
  bool resting = false;                         // as the page last said
  bool waking = false;                          // the page is waking its field; keys wait in `held`
  bool replaying = false;                       // `held` is going to the engine
  std::deque<GdkEvent*> held;

  ~CaretWake() {
    g_signal_handlers_disconnect_by_data(content, this);
    g_object_unref(content);
    for (GdkEvent* e : held) gdk_event_free(e);
  }
};

constexpr const char* data_key = "tarnwick-caret-wake";

void on_caret_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  auto* w = static_cast<CaretWake*>(data);
  w->resting = jsc_value_to_boolean(webkit_javascript_result_get_js_value(message));
}

void send_held(CaretWake* w) {
  w->waking = false;
  w->replaying = true;
  while (!w->held.empty()) {
    GdkEvent* e = w->held.front();
    w->held.pop_front();
    gtk_widget_event(GTK_WIDGET(w->view), e);
    gdk_event_free(e);
  }
  w->replaying = false;
}

void on_woken(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
    g_object_unref(value);
  if (error) g_error_free(error);
  // Sent even when the page is gone: the keys are the user's, not the page's.
  if (auto* w = static_cast<CaretWake*>(g_object_get_data(source, data_key))) send_held(w);
}

// A new page has no caret at rest.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<CaretWake*>(data)->resting = false;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* w = static_cast<CaretWake*>(data);
  if (w->replaying) return FALSE;
  if (!w->waking) {
    if (!w->resting || event->type != GDK_KEY_PRESS) return FALSE;
    w->resting = false;
    w->waking = true;
    static constexpr std::string_view wake = "window.__tarnwickWakeCaret && window.__tarnwickWakeCaret();";
    webkit_web_view_evaluate_javascript(w->view, wake.data(), static_cast<gssize>(wake.size()), nullptr, nullptr,
                                        nullptr, on_woken, nullptr);
  }
  // Every key, pressed or released, keeps its place behind the held ones.
  w->held.push_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  return TRUE;
}

}  // namespace

void watch_caret_rest(WebKitWebView* view, WebKitUserContentManager* content) {
  auto* w = new CaretWake;
  w->view = view;
  w->content = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content));
  g_object_set_data_full(G_OBJECT(view), data_key, w, [](gpointer p) { delete static_cast<CaretWake*>(p); });
  webkit_user_content_manager_register_script_message_handler(content, caret_handler_name);
  g_signal_connect(content, fmt::format("script-message-received::{}", caret_handler_name).c_str(),
                   G_CALLBACK(on_caret_message), w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key), w);
  g_signal_connect(view, "key-release-event", G_CALLBACK(on_key), w);
}

}  // namespace tarnwick_gui::shell
