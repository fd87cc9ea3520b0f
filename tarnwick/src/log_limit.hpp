#pragma once
// Bounding the log's volume by rate, so that a peer provoking lines at full
// rate cannot make the log grow without bound, while every line that arrives
// at a normal rate is written as it is. log::install() puts the standard-output
// sink behind it.

#include <chrono>
#include <cstddef>

#include <spdlog/common.h>

namespace tarnwick::log {

struct LogLimits {
  // Lines of one level, logger and shape (the text with its numbers taken
  // out) are written up to `burst` at once, then `per_second` on average;
  // what exceeds that is counted, and the count written at most once per
  // `summary_every`, at the same level and logger:
  //   "480 more lines like this were not written; the last: payload too large: 1000001 bytes"
  std::size_t burst = 20;
  double per_second = 5.0;
  std::chrono::milliseconds summary_every = std::chrono::seconds(1);
  // A line that repeats the one before it exactly (level, logger and text) is
  // counted instead, and the count written as
  //   "previous message repeated 41 times"
  // when a different line arrives, or `repeat_bound` after the first repeat
  // when none does (then counting starts afresh).
  std::chrono::milliseconds repeat_bound = std::chrono::seconds(10);
};

// Wraps `inner` so that what it writes keeps to `limits`.
spdlog::sink_ptr limit_log_volume(spdlog::sink_ptr inner, LogLimits limits = {});

}  // namespace tarnwick::log
