#pragma once
// The page bridge: the script injected into the page at document start, and
// the script that hands a batch of events to the page's listeners.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick_gui::shell {

// Names of the script message handlers the bridge posts to.
inline constexpr const char* invoke_handler_name = "tarnwickInvoke";
inline constexpr const char* log_handler_name = "tarnwickLog";
inline constexpr const char* caret_handler_name = "tarnwickCaret";

// Defines the global `tarnwick` with invoke(name, args) -> Promise,
// listen(name, handler) -> unlisten and caretRests(wake or null) (see
// caret_wake.hpp), and forwards page errors to the log.
std::string_view bridge_script();

// One script delivering the events, in order; each is [name, payload JSON text].
std::string event_batch_script(const std::vector<std::pair<std::string, std::string>>& events);

}  // namespace tarnwick_gui::shell
