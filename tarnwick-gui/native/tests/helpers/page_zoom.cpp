/*
 * Sets and reads web view zoom from a test thread by handing the GTK work to the main thread. Each
 * public function posts a task that walks the widget trees of the toplevel windows, then blocks on
 * a future until the task has answered or a time limit has passed. The two recursive helpers touch
 * widgets, so they belong inside such a task.
 */
#include "page_zoom.hpp"

#include <chrono>
#include <future>
#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/main_thread.hpp"

namespace tarnwick_gui::testing {
namespace {

// Returns how many views were changed at or below the widget; a widget that is neither a view nor
// a container adds 0.
int zoom_views(GtkWidget* widget, double level, bool text_only) {
  if (WEBKIT_IS_WEB_VIEW(widget)) {
    WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
    webkit_settings_set_zoom_text_only(webkit_web_view_get_settings(view), text_only);
    webkit_web_view_set_zoom_level(view, level);
    return 1;
  }
  if (!GTK_IS_CONTAINER(widget)) return 0;
  int count = 0;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c; c = c->next) count += zoom_views(GTK_WIDGET(c->data), level, text_only);
  // The caller owns the list but not the widgets in it, so only the list is freed.
  g_list_free(children);
  return count;
}

// Depth first, stopping at the first view found; null if there is none.
WebKitWebView* first_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && !found; c = c->next) found = first_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

}  // namespace

std::optional<double> page_zoom_level() {
  // Shared with the task, which may run after the wait below has given up and this function has
  // returned.
  auto done = std::make_shared<std::promise<std::optional<double>>>();
  std::future<std::optional<double>> level = done->get_future();
  shell::run_on_main([done] {
    std::optional<double> found;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w && !found; w = w->next) {
      if (WebKitWebView* view = first_view(GTK_WIDGET(w->data))) found = webkit_web_view_get_zoom_level(view);
    }
    g_list_free(windows);
    done->set_value(found);
  });
  if (level.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return level.get();
}

std::optional<std::string> set_page_zoom(double level, bool text_only) {
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> views = done->get_future();
  shell::run_on_main([done, level, text_only] {
    int count = 0;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) count += zoom_views(GTK_WIDGET(w->data), level, text_only);
    g_list_free(windows);
    done->set_value(count);
  });
  // A timeout does not cancel the task: the zoom may still change after this error.
  if (views.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return "the main loop did not answer";
  if (views.get() == 0) return "no web view to zoom";
  return std::nullopt;
}

}  // namespace tarnwick_gui::testing
