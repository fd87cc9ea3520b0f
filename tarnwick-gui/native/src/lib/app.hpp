#pragma once

namespace tarnwick_gui {

// The whole start-up of the desktop application; returns the exit status.
int run(int argc, char** argv);

}  // namespace tarnwick_gui
