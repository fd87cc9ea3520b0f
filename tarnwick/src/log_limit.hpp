#pragma once
// Bounding the log's volume by rate, so that a peer provoking lines at full
// rate cannot make the log grow without bound, while every line that arrives
// at a normal rate is written as it is. log::install() puts the standard-output
// sink behind it.

#include <chrono>
#include <cstddef>
#include <functional>

#include <spdlog/common.h>

namespace tarnwick::log {

struct LogLimits {
  // Lines of one level, logger and shape (the text with its numbers taken
  // out) are written up to `burst` at once, then `per_second` on average;
  // what exceeds that is counted, and the count written at most once per
  // `summary_every`, at the same level and logger:
  //   "480 more lines like this were not written; the last: payload too large: 1000001 bytes"
  // A line repeated exactly is one shape like any other: at a normal rate
  // each one is written with its own time stamp.
  std::size_t burst = 20;
  double per_second = 5.0;
  std::chrono::milliseconds summary_every = std::chrono::seconds(1);
  // The clock the rates are measured by; tests give one they move by hand.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Wraps `inner` so that what it writes keeps to `limits`.
spdlog::sink_ptr limit_log_volume(spdlog::sink_ptr inner, LogLimits limits = {});

}  // namespace tarnwick::log
