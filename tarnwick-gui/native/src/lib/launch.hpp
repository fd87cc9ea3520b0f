#pragma once

#include "startup.hpp"

namespace tarnwick_gui {

// Builds the application and runs its event loop; returns the exit status.
int launch(StartupParams params);

}  // namespace tarnwick_gui
