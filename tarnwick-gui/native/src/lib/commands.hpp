#pragma once
// The application's command table: the seventeen commands the page invokes,
// in the order the dispatcher compares their names.

#include "host/dispatch.hpp"

namespace tarnwick_gui {

CommandTable page_commands();

}  // namespace tarnwick_gui
