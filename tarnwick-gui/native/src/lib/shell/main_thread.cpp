#include "shell/main_thread.hpp"

#include <glib.h>

namespace tarnwick_gui::shell {

// g_main_context_invoke would run the function inline when called on the main
// thread, re-entering GTK from inside a signal handler; an idle source never does.
// It runs at the default priority: at an idle priority a main loop kept busy by
// the web engine's own traffic could starve it, and a command awaiting the window
// would wait without end.
void run_on_main(std::function<void()> fn) {
  using Fn = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
}

void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  using Fn = std::function<void()>;
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
}

}  // namespace tarnwick_gui::shell
