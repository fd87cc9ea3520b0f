#pragma once
// What the rest of the program may ask of the shell. Every method is safe to
// call from any thread; window work is handed to the main thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "result.hpp"
#include "runtime.hpp"

namespace tarnwick_gui {

struct AppState;

namespace shell {
struct ShellCore;
struct CoreAccess;
}

// A window addressed by its label. Operations on a window that has gone fail
// with an error text (or, for the title, do nothing).
class WindowHandle {
 public:
  WindowHandle(std::shared_ptr<shell::ShellCore> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}

  const std::string& label() const { return label_; }

  // Fire-and-forget.
  void set_title(std::string title) const;
  boost::asio::awaitable<tarnwick::Status> set_always_on_top(bool on_top) const;
  // Closing the only window ends the process.
  boost::asio::awaitable<tarnwick::Status> close() const;

 private:
  std::shared_ptr<shell::ShellCore> core_;
  std::string label_;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<shell::ShellCore> core) : core_(std::move(core)) {}

  // Delivers the payload to every page listener of the event; fire-and-forget.
  // Events reach the page in the order they were emitted.
  void emit(std::string_view event, const nlohmann::json& payload) const;

  // Nothing when no open window has the label.
  std::optional<WindowHandle> get_window(std::string_view label) const;

  TaskHandle spawn(boost::asio::awaitable<void> task) const;
  Runtime& runtime() const;

  // Registers the shared state; false (and the given one dropped) when one is registered already.
  bool manage(std::shared_ptr<AppState> state) const;
  // The registered state, or null before the setup hook registered it.
  std::shared_ptr<AppState> state() const;

 private:
  friend struct shell::CoreAccess;
  std::shared_ptr<shell::ShellCore> core_;
};

}  // namespace tarnwick_gui
