/*
 * Keeps all waiting events in one list in emit order, while each name's Kind holds iterators to
 * its own entries, so the oldest is dropped without a search. Erasing from a list leaves the other
 * iterators valid, which this relies on.
 */
#include "host/event_queue.hpp"

#include <algorithm>
#include <iterator>

namespace tarnwick_gui {

EventQueue::EventQueue(EventLimits limits) : limits_(std::move(limits)) {}

EventQueue::Kind& EventQueue::kind(const std::string& name) {
  auto found = kinds_.find(name);
  if (found != kinds_.end()) return found->second;
  const auto listed = [&name](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  const bool latest = listed(limits_.latest_only);
  std::size_t limit = latest ? 1 : limits_.default_keep_last;
  for (const auto& [n, keep] : limits_.keep_last)
    if (n == name) limit = keep;
  // A limit of 0 is raised to 1, since otherwise push would erase the event it just added.
  return kinds_.emplace(name, Kind{std::max<std::size_t>(limit, 1), latest, listed(limits_.deferred), {}})
      .first->second;
}

void EventQueue::push(std::string name, std::string payload) {
  Kind& k = kind(name);
  // Must come before the event is added: deferred_since() compares the list's size with the urgent
  // count and would already see it.
  if (k.deferred && !deferred_since()) deferred_since_ = std::chrono::steady_clock::now();
  events_.emplace_back(std::move(name), std::move(payload));
  k.waiting.push_back(std::prev(events_.end()));
  if (!k.deferred) ++urgent_;
  while (k.waiting.size() > k.limit) {
    events_.erase(k.waiting.front());
    k.waiting.pop_front();
    if (!k.deferred) --urgent_;
    if (!k.latest_only) ++dropped_;
  }
}

std::vector<EventQueue::Event> EventQueue::take() {
  std::vector<Event> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  for (auto& [name, k] : kinds_) k.waiting.clear();
  urgent_ = 0;
  return out;
}

}  // namespace tarnwick_gui
