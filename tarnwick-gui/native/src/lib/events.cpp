/*
 * Sorts the event table's rows into the name lists the queue looks up; a row with no limits set
 * appears in none of them.
 */
#include "events.hpp"

namespace tarnwick_gui::events {

EventLimits queue_limits() {
  EventLimits limits;
  for (const Event& event : all) {
    const std::string name(event.name);
    if (event.limit.latest_only) limits.latest_only.push_back(name);
    if (event.limit.keep_last > 0) limits.keep_last.emplace_back(name, event.limit.keep_last);
    if (event.limit.deferred) limits.deferred.push_back(name);
  }
  limits.defer_for = kDepthTick;
  return limits;
}

}  // namespace tarnwick_gui::events
