#pragma once
// The events waiting for the page. The page runs one batch script at a time;
// while it is busy (a trade storm, a slow machine), emits gather here, and the
// limits below keep what gathers bounded whatever the rate:
//   - a "latest only" event keeps only its newest payload: the older one is
//     removed and the newer one goes to the end, so the events left keep their
//     emit order;
//   - any other event keeps its newest `keep_last` payloads (or
//     `default_keep_last`), dropping the oldest of the same name and counting
//     them.
// A "deferred" event need not reach the page at once: it waits for the next
// batch that another event starts, or at most `defer_for` (the shell's part).
// Every operation costs O(1) per event.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick_gui {

struct EventLimits {
  std::vector<std::string> latest_only;
  std::vector<std::pair<std::string, std::size_t>> keep_last;
  std::size_t default_keep_last = 1000;
  std::vector<std::string> deferred;
  std::chrono::milliseconds defer_for{100};
};

class EventQueue {
 public:
  using Event = std::pair<std::string, std::string>;  // name, payload as JSON text

  explicit EventQueue(EventLimits limits = {});

  // Adds the event; when its name is over its limit, drops that name's oldest.
  void push(std::string name, std::string payload);
  // Everything waiting, oldest first; the queue is empty afterwards.
  std::vector<Event> take();

  std::size_t size() const { return events_.size(); }
  // True while an event that is not deferred waits.
  bool urgent() const { return urgent_ > 0; }
  // When the oldest deferred event still waiting came; nullopt when none waits.
  std::optional<std::chrono::steady_clock::time_point> deferred_since() const {
    if (events_.size() == urgent_) return std::nullopt;
    return deferred_since_;
  }
  std::chrono::milliseconds defer_for() const { return limits_.defer_for; }
  // Events dropped over a limit so far (a replaced "latest only" payload is not counted).
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct Kind {
    std::size_t limit;
    bool latest_only;
    bool deferred;
    std::deque<std::list<Event>::iterator> waiting;  // oldest first
  };
  Kind& kind(const std::string& name);

  EventLimits limits_;
  std::list<Event> events_;
  std::unordered_map<std::string, Kind> kinds_;
  std::uint64_t dropped_ = 0;
  std::size_t urgent_ = 0;
  std::chrono::steady_clock::time_point deferred_since_;
};

}  // namespace tarnwick_gui
