#pragma once
// The process-wide logger: one sink on standard output shared by one logger
// per module path ("tarnwick_gui", "tarnwick::ws_client", ...). Lines read
//   2026-12-15T02:52:38.123456Z  WARN tarnwick::ws_client: message
// and are flushed as written, so a reader on a pipe sees each line at once.

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace tarnwick::log {

// Installs the standard-output sink (colour unless NO_COLOR is non-empty).
// Returns false when a sink was installed before.
bool install();

// Installs the given sink instead; tests use it to capture lines.
bool install(spdlog::sink_ptr sink);

// The logger for a module path. Before install() it writes nowhere.
std::shared_ptr<spdlog::logger> get(std::string_view module);

// Formats lines the way the installed sink does (used by tests and by install()).
std::unique_ptr<spdlog::formatter> make_formatter();

// Test hook: drops the installed sink so a test can install its own.
void reset_for_tests();

}  // namespace tarnwick::log
