#include "shell/screen_reader.hpp"

#include <utility>

#include <gio/gio.h>

namespace tarnwick_gui::shell {

struct ScreenReaderWatch::State {
  std::function<void(bool)> changed;
  GCancellable* cancellable = g_cancellable_new();
  GDBusProxy* proxy = nullptr;
  bool told = false;

  ~State() {
    if (proxy) {
      g_signal_handlers_disconnect_by_data(proxy, this);
      g_object_unref(proxy);
    }
    g_object_unref(cancellable);
  }

  // A bus without an owner of the name has no screen reader to tell of.
  void update() {
    bool running = false;
    if (gchar* owner = g_dbus_proxy_get_name_owner(proxy)) {
      g_free(owner);
      if (GVariant* value = g_dbus_proxy_get_cached_property(proxy, "ScreenReaderEnabled")) {
        running = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
      }
    }
    if (running == told) return;
    told = running;
    if (changed) changed(running);
  }
};

namespace {

using State = ScreenReaderWatch::State;

void on_properties_changed(GDBusProxy*, GVariant*, GStrv, gpointer data) { static_cast<State*>(data)->update(); }

void on_owner_changed(GObject*, GParamSpec*, gpointer data) { static_cast<State*>(data)->update(); }

void on_proxy_ready(GObject*, GAsyncResult* result, gpointer data) {
  std::shared_ptr<State> state = std::move(*static_cast<std::shared_ptr<State>*>(data));
  delete static_cast<std::shared_ptr<State>*>(data);
  GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, nullptr);
  if (!proxy) return;  // no session bus, or the watch ended first
  if (g_cancellable_is_cancelled(state->cancellable)) {
    g_object_unref(proxy);
    return;
  }
  state->proxy = proxy;
  g_signal_connect(proxy, "g-properties-changed", G_CALLBACK(on_properties_changed), state.get());
  // The proxy loads the properties again before it tells of a new owner.
  g_signal_connect(proxy, "notify::g-name-owner", G_CALLBACK(on_owner_changed), state.get());
  state->update();
}

}  // namespace

ScreenReaderWatch::ScreenReaderWatch(std::function<void(bool)> changed) : state_(std::make_shared<State>()) {
  state_->changed = std::move(changed);
  // Not started on our behalf: the desktop (or its toolkit) starts the bus
  // when accessibility is in use, and the proxy follows it when it comes.
  g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr, "org.a11y.Bus",
                           "/org/a11y/bus", "org.a11y.Status", state_->cancellable, on_proxy_ready,
                           new std::shared_ptr<State>(state_));
}

ScreenReaderWatch::~ScreenReaderWatch() {
  state_->changed = nullptr;
  g_cancellable_cancel(state_->cancellable);
}

}  // namespace tarnwick_gui::shell
