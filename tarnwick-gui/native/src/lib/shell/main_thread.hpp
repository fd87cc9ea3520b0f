#pragma once
// The one way from a runtime thread to GTK: queue a function for the main loop.

#include <chrono>
#include <functional>

namespace tarnwick_gui::shell {

// Runs `fn` on the main thread in a later pass of the main loop, also when called
// from the main thread itself (it never runs inline).
void run_on_main(std::function<void()> fn);
// The same, once `delay` has passed.
void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> fn);

}  // namespace tarnwick_gui::shell
