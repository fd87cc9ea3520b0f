#pragma once
// A host for the application without a window, for tests: a real runtime,
// the events the page would receive recorded in order, the window's
// operations recorded as calls, the Downloads folder in the test's HOME, and
// commands dispatched exactly as the page's invoke dispatches them.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/app_handle.hpp"
#include "host/dispatch.hpp"
#include "result.hpp"

namespace tarnwick_gui::testing {

struct RecordedEvent {
  std::string name;
  std::string text;        // the payload's JSON text, as the page receives it
  nlohmann::json payload;  // the same, parsed as the page parses it
  std::chrono::steady_clock::time_point at;
};

// One window operation: "set_title", "set_urgency_hint", "set_always_on_top",
// "widen", "set_zoom" or "close", and its argument (null for close).
struct WindowCall {
  std::string op;
  nlohmann::json arg;
};

class RecordingHost {
 public:
  // One window, labelled as the product's, open until a close.
  explicit RecordingHost(CommandTable commands);
  ~RecordingHost();
  RecordingHost(const RecordingHost&) = delete;
  RecordingHost& operator=(const RecordingHost&) = delete;

  AppHandle app() const;

  // The command's result as the JSON text the page receives, or the error
  // text; at most `timeout`.
  tarnwick::Result<std::string> call(const std::string& name, nlohmann::json args,
                                     std::chrono::milliseconds timeout) const;

  std::vector<RecordedEvent> events() const;
  // The payloads of the events of that name, in order.
  nlohmann::json payloads(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // Waits until `done` holds for the events so far, tried again at each new
  // one; false when `timeout` passes first.
  bool wait_events(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                   std::chrono::milliseconds timeout) const;
  // Waits until at least `n` events of that name were emitted.
  bool wait_count(std::string_view name, std::size_t n, std::chrono::milliseconds timeout) const;

  std::vector<WindowCall> window_calls() const;
  // The argument of the last call of `op`, null when there was none.
  nlohmann::json last_window_call(std::string_view op) const;
  bool window_open() const;

  // Gives commands still running a bounded moment to answer, then drops the
  // state and the runtime with whatever still waits on it, so nothing keeps
  // the host alive. Called by the destructor; once is enough.
  void stop();

 private:
  class Core;
  std::shared_ptr<Core> core_;
};

}  // namespace tarnwick_gui::testing
