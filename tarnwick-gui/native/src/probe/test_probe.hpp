#pragma once
// A test-only window into the running program, compiled in only with the
// TARNWICK_TEST_PROBE build option. End-to-end tests and the soak kit drive
// the real binary from outside the process; they need the page's answers to
// commands and a look at its DOM, which no user-facing interface gives.
//
// When the environment variable TARNWICK_TEST_PROBE names a path, the program
// listens on a UNIX stream socket there (mode 0600) and answers one
// line-delimited JSON request at a time per connection:
//   {"invoke":"get_state","args":{}}   -> {"ok":<result>} or {"error":"<text>"}
//   {"eval":"return document.title"}   -> {"ok":<json>}   or {"error":"<text>"}

#include <string>

#include <nlohmann/json.hpp>

#include "host/app_handle.hpp"

namespace tarnwick_gui::probe {

// Starts the probe when the environment asks for it; logs why it does not
// start when the path is unusable (it already exists, for one). Connections
// are served on threads of the probe's own until the process ends.
void start_from_environment(const AppHandle& app);

// The reply line (without its newline) to one request line.
std::string answer(const AppHandle& app, const std::string& request);

}  // namespace tarnwick_gui::probe
