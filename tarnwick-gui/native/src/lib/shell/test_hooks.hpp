#pragma once
// Ways into the running shell for tests and the test probe only; the product
// itself never calls them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "host/app_handle.hpp"
#include "result.hpp"

namespace tarnwick_gui::shell {

// Runs `body` as an async function in the page and returns its JSON result
// (promises are awaited) or the error text. Blocks the calling thread, which
// must not be the main thread, for at most `timeout`.
tarnwick::Result<nlohmann::json> evaluate_in_page(const AppHandle& app, std::string body,
                                                  std::chrono::milliseconds timeout);

// The events waiting for the page now, the most that ever waited, and how
// many were dropped over their limit.
struct PageEventStats {
  std::size_t waiting = 0;
  std::size_t peak_waiting = 0;
  std::uint64_t dropped = 0;
};
PageEventStats page_event_stats(const AppHandle& app);

// Dispatches a command exactly as a page invoke is dispatched and returns the
// result as the JSON text the page receives, or the error text. Blocks the
// calling thread for at most `timeout`; commands that work on the window need
// the main loop running, so call it from another thread.
tarnwick::Result<std::string> call_command(const AppHandle& app, std::string name, nlohmann::json args,
                                           std::chrono::milliseconds timeout);

}  // namespace tarnwick_gui::shell
