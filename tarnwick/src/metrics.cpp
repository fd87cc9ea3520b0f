/*
 * Turns each pair of bid and ask level lists into one set of order-flow figures, carrying history
 * between calls in the tracker's rings. Pressure and imbalance both come from the two summed
 * sides. The current pressure joins the history before its z-score is taken, so it counts towards
 * its own mean.
 */
#include "metrics.hpp"

#include <cmath>

namespace tarnwick {

namespace {

// Sizes are trusted as the book holds them; the sum wraps rather than being
// undefined should absurd sizes overflow it.
std::int64_t displayed_size(std::span<const AggregatedLevel> levels) noexcept {
  std::uint64_t total = 0;
  for (const auto& level : levels) total += static_cast<std::uint64_t>(level.total_size);
  return static_cast<std::int64_t>(total);
}

}  // namespace

OrderFlowMetrics MetricsTracker::update(std::span<const AggregatedLevel> bids, std::span<const AggregatedLevel> asks,
                                        std::optional<double> best_bid) {
  OrderFlowMetrics out;
  const std::int64_t bid_total = displayed_size(bids);
  const std::int64_t ask_total = displayed_size(asks);

  // 300 bid against 200 asked gives 1.5; an ask total of zero or below yields 1.0.
  out.pressure = ask_total > 0 ? static_cast<double>(bid_total) / static_cast<double>(ask_total) : 1.0;

  pressure_history_.push_back(out.pressure);
  if (pressure_history_.size() > kPressureHistory) pressure_history_.pop_front();

  const std::size_t n = pressure_history_.size();
  // With fewer than five samples pressure_z stays empty.
  if (n >= 5) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += pressure_history_[i];
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = pressure_history_[i] - mean;
      squares += d * d;
    }
    const double sd = std::sqrt(squares / static_cast<double>(n));  // population
    // For 1, 1, 1, 1, 2 the mean is 1.2 and sd 0.4, so z is 2; a flat window gives 0 instead of
    // dividing by zero.
    out.pressure_z = sd > 1e-9 ? (out.pressure - mean) / sd : 0.0;
  }

  const auto both =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(bid_total) + static_cast<std::uint64_t>(ask_total));
  // Without a positive total the window and its sum stay as they were; 300 against 100 adds 0.5.
  if (both > 0) {
    const auto diff =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(bid_total) - static_cast<std::uint64_t>(ask_total));
    push_window(imbalance_window_, cumulative_delta_, kImbalanceWindow,
                static_cast<double>(diff) / static_cast<double>(both));
  }

  if (best_bid) {
    const double b = *best_bid;
    if (last_best_bid_) {
      const double l = *last_best_bid_;
      std::int8_t tick = 0;
      if (b > l + kTickTolerance)
        tick = 1;
      else if (b < l - kTickTolerance)
        tick = -1;
      // Unmoved bids are not stored, so the history spans the last 20 moves, not updates.
      if (tick != 0) {
        tick_directions_.push_back(tick);
        if (tick_directions_.size() > kTickHistory) tick_directions_.pop_front();
      }
    }
    // The baseline follows each quoted bid, even within tolerance; an update without one keeps the
    // older.
    last_best_bid_ = b;
  }

  for (std::size_t i = 0; i < tick_directions_.size(); ++i) {
    if (tick_directions_[i] > 0) ++out.upticks;
    if (tick_directions_[i] < 0) ++out.downticks;
  }
  out.cumulative_delta = cumulative_delta_;
  return out;
}

}  // namespace tarnwick
