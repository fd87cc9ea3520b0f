#pragma once
// The one shared application state, created by the setup hook and shared by
// reference counting between command handlers and background tasks.

#include <cstddef>
#include <cstdint>

#include "settings.hpp"
#include "startup.hpp"

namespace tarnwick_gui {

struct AppState {
  explicit AppState(const StartupParams& params);

  AppSettings settings;
  std::size_t depth;
  std::int32_t ibkr_rows;
  bool luld_enabled;
};

}  // namespace tarnwick_gui
