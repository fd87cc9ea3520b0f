#pragma once
// Summarising repeated log lines, so that a peer provoking the same line at
// full rate cannot make the log grow without bound. log::install() puts the
// standard-output sink behind it.

#include <chrono>

#include <spdlog/common.h>

namespace tarnwick::log {

// Wraps `inner` so that a line repeated back to back (same level, logger and
// text, or a text that differs only in its numbers) is written once, followed
// by one line at the same level and logger,
//   previous message repeated 41 times
// ("... times with other numbers" when the numbers differed)
// when a different line arrives, or `bound` after the first repeat when none
// does (then counting starts afresh). A run of repeats thus writes a line per
// `bound`, not one per message.
spdlog::sink_ptr summarize_repeats(spdlog::sink_ptr inner, std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace tarnwick::log
