#include "feed_readout.hpp"

#include <algorithm>

namespace tarnwick_gui {

FeedHealthPayload FeedReadout::take(Clock::time_point now) {
  const auto figures = health_->read();
  FeedHealthPayload out;
  out.gaps = figures.gaps;
  out.reconnects = figures.reconnects;
  // A message stamped after `now` (the client runs on another thread) is no silence.
  const auto silence = std::max(now - figures.last_message, Clock::duration::zero());
  out.last_message_age_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(silence).count());

  // The rate over the span back to the oldest sample within the last second;
  // a late tick makes the span longer, not the rate wrong.
  const Sample* oldest = nullptr;
  for (std::size_t i = 0; i < filled_; ++i) {
    const Sample& s = samples_[(next_ + kSamples - filled_ + i) % kSamples];
    if (now - s.at <= std::chrono::seconds(1)) {
      oldest = &s;
      break;
    }
  }
  if (oldest && now > oldest->at) {
    const double seconds = std::chrono::duration<double>(now - oldest->at).count();
    out.messages_per_second = static_cast<double>(figures.messages - oldest->messages) / seconds;
  }
  samples_[next_] = {now, figures.messages};
  next_ = (next_ + 1) % kSamples;
  filled_ = std::min(filled_ + 1, kSamples);
  return out;
}

}  // namespace tarnwick_gui
