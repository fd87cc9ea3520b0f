#pragma once
// What start-up hands to the window's setup hook.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "settings.hpp"
#include "view_settings.hpp"

namespace tarnwick_gui {

struct StartupParams {
  AppSettings settings;
  std::optional<std::string> symbol;
  std::size_t depth = 15;
  std::int32_t ibkr_rows = 10;
  bool luld_enabled = false;
  ViewSettings view;
};

}  // namespace tarnwick_gui
