#pragma once
// What the application may ask of its host: the shell with its real window,
// or a test's stand-in. AppHandle and WindowHandle are small values over the
// host's interface (HostCore, WindowCore), which each host implements. Every
// method is safe to call from any thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "host/runtime.hpp"
#include "result.hpp"

namespace tarnwick_gui {

inline constexpr const char* product_name = "lsL2";
// The label of the application's first window (a one-window run's only one).
inline constexpr const char* main_window = "main";

// The application's shared state, held by the host without knowing its type.
// get<T>() hands it back only as the type it was registered as.
class ManagedState {
 public:
  ManagedState() = default;
  template <class T>
  explicit ManagedState(std::shared_ptr<T> value) : value_(std::move(value)), type_(&typeid(T)) {}

  template <class T>
  std::shared_ptr<T> get() const {
    if (!value_ || *type_ != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(value_);
  }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  std::shared_ptr<void> value_;
  const std::type_info* type_ = nullptr;
};

// One window of the host. Operations on a window that has gone fail with an
// error text (or, for the title and the hint, do nothing).
class WindowCore {
 public:
  virtual ~WindowCore() = default;
  virtual void set_title(std::string title) = 0;
  virtual void set_urgency_hint(bool urgent) = 0;
  virtual boost::asio::awaitable<tarnwick::Status> set_always_on_top(bool on_top) = 0;
  virtual boost::asio::awaitable<tarnwick::Status> widen(int by) = 0;
  virtual boost::asio::awaitable<tarnwick::Status> set_zoom(double zoom) = 0;
  virtual boost::asio::awaitable<tarnwick::Status> close() = 0;
};

class HostCore {
 public:
  virtual ~HostCore() = default;
  // `payload` is the JSON text the page's listeners receive.
  virtual void emit(std::string_view event, std::string payload) = 0;
  // Null when no open window has the label.
  virtual std::shared_ptr<WindowCore> find_window(std::string_view label) = 0;
  virtual Runtime& runtime() = 0;
  // The Downloads folder (as `xdg-user-dir DOWNLOAD` gives it), or the home
  // folder when none is set.
  virtual std::filesystem::path downloads_dir() = 0;
  // False (and the given one dropped) when a state is registered already.
  virtual bool manage_state(ManagedState state) = 0;
  virtual ManagedState managed_state() = 0;

  // A host with several windows gives each its own HostCore (its own state
  // and page); the defaults are those of a host with one window.
  // The label of the window this core serves.
  virtual std::string window_label() { return main_window; }
  // Every open window's core, this one among them; empty means this one alone.
  virtual std::vector<std::shared_ptr<HostCore>> open_windows() { return {}; }
  // Asks for one more window, opened later on the host's own thread.
  virtual tarnwick::Status open_window() { return tarnwick::Error{"this host has one window"}; }
};

// A window addressed by its label.
class WindowHandle {
 public:
  WindowHandle(std::shared_ptr<WindowCore> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}

  const std::string& label() const { return label_; }

  // Fire-and-forget.
  void set_title(std::string title) const { core_->set_title(std::move(title)); }
  // Asks the desktop for the user's attention (the task bar's own way), or
  // stops asking; fire-and-forget. The title is left alone.
  void set_urgency_hint(bool urgent) const { core_->set_urgency_hint(urgent); }
  boost::asio::awaitable<tarnwick::Status> set_always_on_top(bool on_top) const {
    return core_->set_always_on_top(on_top);
  }
  // Grows the width by `by` of the page's pixels (logical pixels at zoom 1;
  // shrinks for a negative one, not below the minimum); a maximized or
  // full-screen window keeps its size.
  boost::asio::awaitable<tarnwick::Status> widen(int by) const { return core_->widen(by); }
  // Sets the page's zoom level (1 is its designed size); the window's size
  // and minimum follow, so the same rows stay in view, unless the desktop
  // holds its size (maximized, full screen, tiled).
  boost::asio::awaitable<tarnwick::Status> set_zoom(double zoom) const { return core_->set_zoom(zoom); }
  // Closing the only window ends the process.
  boost::asio::awaitable<tarnwick::Status> close() const { return core_->close(); }

 private:
  std::shared_ptr<WindowCore> core_;
  std::string label_;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<HostCore> core) : core_(std::move(core)) {}

  // Delivers the payload to every page listener of the event; fire-and-forget.
  // Events reach the page in the order they were emitted, members in the
  // payload's own order.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const;

  // Nothing when no open window has the label.
  std::optional<WindowHandle> get_window(std::string_view label) const;
  // The label of the window this handle's page lives in.
  std::string window_label() const { return core_->window_label(); }
  // The window this handle's page lives in; nothing once it has closed.
  std::optional<WindowHandle> window() const { return get_window(core_->window_label()); }
  // A handle for each open window (each with its own state), this one among them.
  std::vector<AppHandle> windows() const;
  // Opens one more window with a state of its own; fire-and-forget.
  tarnwick::Status open_window() const { return core_->open_window(); }

  TaskHandle spawn(boost::asio::awaitable<void> task) const { return core_->runtime().spawn(std::move(task)); }
  Runtime& runtime() const { return core_->runtime(); }
  std::filesystem::path downloads_dir() const { return core_->downloads_dir(); }

  // Registers the shared state; false (and the given one dropped) when one is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> state) const {
    return manage_state(ManagedState(std::move(state)));
  }
  bool manage_state(ManagedState state) const { return core_->manage_state(std::move(state)); }
  // The registered state if it is a T, else null (also before the setup hook registered one).
  template <class T>
  std::shared_ptr<T> state() const {
    return managed_state().get<T>();
  }
  ManagedState managed_state() const { return core_->managed_state(); }

  // For a host's own hooks (the shell's test hooks, for one).
  const std::shared_ptr<HostCore>& core() const { return core_; }

 private:
  std::shared_ptr<HostCore> core_;
};

}  // namespace tarnwick_gui
