#pragma once
// Order-flow statistics over successive aggregated snapshots of the book:
// pressure and its z-score, a rolling sum of imbalance and best-bid ticks.
// Every window counts updates (display emissions), not time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "book.hpp"

namespace tarnwick {

// A double-ended queue of fixed capacity in place: pushes and pops never
// allocate. Pushing into a full ring is a bug in the caller (a value is
// appended before the oldest is dropped, so capacities are maximum + 1).
template <class T, std::size_t N>
class Ring {
 public:
  void push_back(T v) noexcept {
    items_[(head_ + size_) % N] = v;
    ++size_;
  }
  T pop_front() noexcept {
    T v = items_[head_];
    head_ = (head_ + 1) % N;
    --size_;
    return v;
  }
  // i-th value, oldest first.
  T operator[](std::size_t i) const noexcept { return items_[(head_ + i) % N]; }
  std::size_t size() const noexcept { return size_; }
  static constexpr std::size_t capacity() noexcept { return N; }

 private:
  std::array<T, N> items_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Appends `value` and adds it to `sum`; when the window then holds more than
// `max_len` values, drops the oldest and subtracts it. The sum is only ever
// kept this way, never re-added from the window.
template <std::size_t N>
void push_window(Ring<double, N>& window, double& sum, std::size_t max_len, double value) noexcept {
  window.push_back(value);
  sum = value + sum;
  if (window.size() > max_len) sum = sum - window.pop_front();
}

// The five values one update yields.
struct OrderFlowMetrics {
  double pressure = 1.0;
  std::optional<double> pressure_z;
  double cumulative_delta = 0.0;
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;
};

class MetricsTracker {
 public:
  static constexpr std::size_t kPressureHistory = 20;
  static constexpr std::size_t kImbalanceWindow = 100;
  static constexpr std::size_t kTickHistory = 20;
  // Best-bid moves within this many price units are not ticks.
  static constexpr double kTickTolerance = 0.00001;

  // Advances the statistics by one emission. Never allocates, never fails.
  OrderFlowMetrics update(std::span<const AggregatedLevel> bids, std::span<const AggregatedLevel> asks,
                          std::optional<double> best_bid);

  const Ring<double, kPressureHistory + 1>& pressure_history() const noexcept { return pressure_history_; }
  const Ring<double, kImbalanceWindow + 1>& imbalance_window() const noexcept { return imbalance_window_; }
  double cumulative_delta() const noexcept { return cumulative_delta_; }
  const Ring<std::int8_t, kTickHistory + 1>& tick_directions() const noexcept { return tick_directions_; }
  std::optional<double> last_best_bid() const noexcept { return last_best_bid_; }

 private:
  Ring<double, kPressureHistory + 1> pressure_history_;
  Ring<double, kImbalanceWindow + 1> imbalance_window_;
  double cumulative_delta_ = 0.0;
  Ring<std::int8_t, kTickHistory + 1> tick_directions_;
  std::optional<double> last_best_bid_;
};

}  // namespace tarnwick
