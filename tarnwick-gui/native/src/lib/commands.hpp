#pragma once
// The application's command table: the commands the page invokes.

#include "shell/dispatch.hpp"

namespace tarnwick_gui {

CommandTable page_commands();

}  // namespace tarnwick_gui
