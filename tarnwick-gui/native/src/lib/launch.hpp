#pragma once

#include "host/event_queue.hpp"
#include "startup.hpp"

namespace tarnwick_gui {

// Builds the application and runs its event loop; returns the exit status.
int launch(StartupParams params);

// How the events wait for the page (see event_queue.hpp).
EventLimits page_event_limits();

}  // namespace tarnwick_gui
