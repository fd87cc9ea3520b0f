#pragma once
// Whether the desktop's screen reader runs, as the accessibility bus tells
// its clients (the property ScreenReaderEnabled of org.a11y.Status).

#include <functional>
#include <memory>

namespace tarnwick_gui::shell {

class ScreenReaderWatch {
 public:
  // Calls `changed` on the main thread whenever the state differs from the
  // one told last, which is "off" at first: without a screen reader, or
  // without the accessibility bus, it is never called. Starts no service.
  explicit ScreenReaderWatch(std::function<void(bool running)> changed);
  ~ScreenReaderWatch();
  ScreenReaderWatch(const ScreenReaderWatch&) = delete;
  ScreenReaderWatch& operator=(const ScreenReaderWatch&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick_gui::shell
