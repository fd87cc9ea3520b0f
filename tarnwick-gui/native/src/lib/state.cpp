#include "state.hpp"

namespace tarnwick_gui {

AppState::AppState(const StartupParams& params)
    : settings(params.settings), depth(params.depth), ibkr_rows(params.ibkr_rows), luld_enabled(params.luld_enabled) {}

}  // namespace tarnwick_gui
