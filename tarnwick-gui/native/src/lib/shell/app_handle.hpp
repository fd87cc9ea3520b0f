#pragma once
// What the rest of the program may ask of the shell. Every method is safe to
// call from any thread; window work is handed to the main thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "result.hpp"
#include "runtime.hpp"

namespace tarnwick_gui {

namespace shell {
struct ShellCore;
struct CoreAccess;
}  // namespace shell

// A window addressed by its label. Operations on a window that has gone fail
// with an error text (or, for the title, do nothing).
class WindowHandle {
 public:
  WindowHandle(std::shared_ptr<shell::ShellCore> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}

  const std::string& label() const { return label_; }

  // Fire-and-forget.
  void set_title(std::string title) const;
  // Asks the desktop for the user's attention (the task bar's own way), or
  // stops asking; fire-and-forget. The title is left alone.
  void set_urgency_hint(bool urgent) const;
  boost::asio::awaitable<tarnwick::Status> set_always_on_top(bool on_top) const;
  // Grows the width by `by` of the page's pixels (logical pixels at zoom 1;
  // shrinks for a negative one, not below the minimum); a maximized or
  // full-screen window keeps its size.
  boost::asio::awaitable<tarnwick::Status> widen(int by) const;
  // Sets the page's zoom level (1 is its designed size); the window's size
  // and minimum follow, so the same rows stay in view, unless the desktop
  // holds its size (maximized, full screen, tiled).
  boost::asio::awaitable<tarnwick::Status> set_zoom(double zoom) const;
  // Closing the only window ends the process.
  boost::asio::awaitable<tarnwick::Status> close() const;

 private:
  std::shared_ptr<shell::ShellCore> core_;
  std::string label_;
};

// The application's shared state, held by the shell without knowing its type.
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

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<shell::ShellCore> core) : core_(std::move(core)) {}

  // Delivers the payload to every page listener of the event; fire-and-forget.
  // Events reach the page in the order they were emitted, members in the
  // payload's own order.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const;

  // Nothing when no open window has the label.
  std::optional<WindowHandle> get_window(std::string_view label) const;

  TaskHandle spawn(boost::asio::awaitable<void> task) const;
  Runtime& runtime() const;

  // Registers the shared state; false (and the given one dropped) when one is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> state) const {
    return manage_state(ManagedState(std::move(state)));
  }
  bool manage_state(ManagedState state) const;
  // The registered state if it is a T, else null (also before the setup hook registered one).
  template <class T>
  std::shared_ptr<T> state() const {
    return managed_state().get<T>();
  }
  ManagedState managed_state() const;

 private:
  friend struct shell::CoreAccess;
  std::shared_ptr<shell::ShellCore> core_;
};

}  // namespace tarnwick_gui
