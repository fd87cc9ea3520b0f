#pragma once
// Who holds the inside: per market maker and side, over a rolling window, the
// share of depth ticks it was at the best price, its average size there, and
// how often it refreshed (hit at the inside by a print at its price, and back
// at that price with size within a second).
//
// The depth task owns one per connection and feeds it under the book lock:
// every book change before it is applied (`on_change`), every print
// (`on_print`) and one sample per tick (`on_tick`). A change costs a branch
// unless a hit market maker is being watched for its return.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "book.hpp"
#include "payloads.hpp"

namespace tarnwick_gui {

class InsideTracker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{300};
  static constexpr std::chrono::seconds kRefreshWithin{1};
  // Distinct market-maker names kept per connection; a feed that invents more
  // is not followed for the rest.
  static constexpr std::size_t kMaxNames = 1024;

  // A change, before it is applied to `book`: a watched market maker back at
  // its hit price with size (a new row, a row moved there, or more size)
  // counts one refresh, and is watched no more.
  void on_change(const tarnwick::DepthUpdate& update, const tarnwick::L2Book& book, Clock::time_point now) {
    if (!watched_.empty()) check_return(update, book, now);
  }
  // A print at the best bid hits the bid side's market makers at that price,
  // one at the best ask the ask side's; each is watched for a second.
  void on_print(double price, const tarnwick::L2Book& book, Clock::time_point now);
  // One sample: who is at the best price of each side, with what size.
  void on_tick(const tarnwick::L2Book& book, Clock::time_point now);
  // The `per_side` largest shares of each side as of `now`.
  InsidePayload top(std::size_t per_side, Clock::time_point now);

  bool watching() const noexcept { return !watched_.empty(); }

 private:
  using Id = std::uint32_t;
  static constexpr Id kNoId = UINT32_MAX;
  struct Figures {
    std::uint64_t ticks = 0;
    std::int64_t size_sum = 0;
    std::uint32_t refreshes = 0;
  };
  struct Presence {
    Clock::time_point at;
    Id id;
    int side;
    std::int64_t size;
  };
  struct Refresh {
    Clock::time_point at;
    Id id;
    int side;
  };
  struct Watch {
    Id id;
    int side;
    std::int64_t price;
    Clock::time_point until;
  };

  Id id_of(const std::string& name);
  Id find_id(const std::string& name) const;
  void check_return(const tarnwick::DepthUpdate& update, const tarnwick::L2Book& book, Clock::time_point now);
  void slide(Clock::time_point now);
  Figures& figures(Id id, int side) { return figures_[id * 2 + side]; }

  std::unordered_map<std::string, Id> ids_;
  std::vector<std::string> names_;
  std::vector<Figures> figures_;  // two per name: bid, ask
  std::deque<Clock::time_point> ticks_;
  std::deque<Presence> presence_;
  std::deque<Refresh> refreshes_;
  std::vector<Watch> watched_;
  std::vector<std::pair<Id, std::int64_t>> at_best_;  // scratch for a sample
};

// Prints on their way from the trades task to the depth task's tracker.
class InsidePrints {
 public:
  void add(double price, InsideTracker::Clock::time_point at) {
    std::lock_guard lock(mutex_);
    // A depth task that has stopped taking them does not let them pile up.
    if (prints_.size() < kMaxWaiting) prints_.push_back({price, at});
  }
  // Swaps the waiting prints into `out` (which is emptied first).
  void take(std::vector<std::pair<double, InsideTracker::Clock::time_point>>& out) {
    out.clear();
    std::lock_guard lock(mutex_);
    out.swap(prints_);
  }

 private:
  static constexpr std::size_t kMaxWaiting = 10000;
  std::mutex mutex_;
  std::vector<std::pair<double, InsideTracker::Clock::time_point>> prints_;
};

}  // namespace tarnwick_gui
