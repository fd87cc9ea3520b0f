#pragma once
// The feed readout of one connection, taken on the depth tick: the rate of
// relay messages over the last second, the silence since the last one, and
// the gap and reconnect counts. The figures come from the relay client's
// FeedHealth; this adds the rate, which needs the counts of earlier ticks.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "feed_health.hpp"
#include "payloads.hpp"

namespace tarnwick_gui {

class FeedReadout {
 public:
  using Clock = tarnwick::FeedHealth::Clock;

  explicit FeedReadout(std::shared_ptr<const tarnwick::FeedHealth> health) : health_(std::move(health)) {}

  // The figures at `now`; call once per tick, with times that never go back.
  FeedHealthPayload take(Clock::time_point now);

  // The silence counts as stale from the threshold on.
  static bool is_stale(const FeedHealthPayload& figures, int stale_after_ms) {
    return figures.last_message_age_ms >= static_cast<std::uint64_t>(stale_after_ms);
  }

  // Whether `now` shows differently from `sent`, the figures the page last
  // got: the page counts the silence in whole seconds, so a quiet feed's
  // readout is worth a script run in the page once a second, not every tick.
  static bool shows_differently(const FeedHealthPayload& now, const FeedHealthPayload& sent, int stale_after_ms) {
    return now.messages_per_second != sent.messages_per_second || now.gaps != sent.gaps ||
           now.reconnects != sent.reconnects || now.last_message_age_ms / 1000 != sent.last_message_age_ms / 1000 ||
           is_stale(now, stale_after_ms) != is_stale(sent, stale_after_ms);
  }

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t messages = 0;
  };
  // A second of 100 ms ticks and one more, so the oldest is a second old.
  static constexpr std::size_t kSamples = 11;

  std::shared_ptr<const tarnwick::FeedHealth> health_;
  std::array<Sample, kSamples> samples_{};
  std::size_t next_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace tarnwick_gui
