#pragma once
// The page bridge's native half: the names of the message handlers the page's
// half (bridge.js, injected at document start) posts to, and the script that
// hands a batch of events to the page's listeners.

#include <string>
#include <utility>
#include <vector>

namespace tarnwick_gui::shell {

// Names of the script message handlers the bridge posts to.
inline constexpr const char* invoke_handler_name = "tarnwickInvoke";
inline constexpr const char* log_handler_name = "tarnwickLog";
inline constexpr const char* caret_handler_name = "tarnwickCaret";

// One script delivering the events, in order; each is [name, payload JSON text].
std::string event_batch_script(const std::vector<std::pair<std::string, std::string>>& events);

}  // namespace tarnwick_gui::shell
