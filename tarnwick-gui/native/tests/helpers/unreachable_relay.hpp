#pragma once
// Start-up parameters whose relay and band service nothing answers (port 1):
// for tests of the application that must not reach a relay by chance.

#include "startup.hpp"

namespace tarnwick_gui::testing {

inline StartupParams unreachable_relay_params() {
  return StartupParams{
      .settings = {.remote = "ws://127.0.0.1:1/api/ws/l2",
                   .luld_ws_url = "ws://127.0.0.1:1/api/ws/luld",
                   .protocol = "ws",
                   .quic_url = "quic://127.0.0.1:1",
                   .api_key = std::nullopt},
      .symbol = std::nullopt,
      .depth = 15,
      .ibkr_rows = 10,
      .luld_enabled = false,
      .view = {},
  };
}

}  // namespace tarnwick_gui::testing
