#pragma once
// Helpers shared by the test executables (core and application): polling
// for a condition with a bound, and capturing the formatted log lines.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "log.hpp"

namespace tarnwick::testing {

// Polls `pred` every `every` until it holds or `timeout` passes; the last result.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                       std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(every);
  }
  return true;
}

// For each of `cases` cases, how long passed between its count(i) reaching 1
// and reaching 2, polled until every case reached 2 or `timeout` passed
// (zero for a case that did not): the wait between a client's first and
// second failure, say.
inline std::vector<std::chrono::steady_clock::duration> first_to_second(
    std::size_t cases, const std::function<std::size_t(std::size_t)>& count, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::array<Clock::time_point, 2>> seen(cases);
  eventually(
      [&] {
        bool all = true;
        for (std::size_t i = 0; i < cases; ++i) {
          const auto n = count(i);
          for (std::size_t k = 0; k < 2; ++k)
            if (n > k && seen[i][k] == Clock::time_point{}) seen[i][k] = Clock::now();
          all = all && n >= 2;
        }
        return all;
      },
      timeout);
  std::vector<Clock::duration> waited;
  for (const auto& s : seen) waited.push_back(s[1] == Clock::time_point{} ? Clock::duration{} : s[1] - s[0]);
  return waited;
}

// A log sink that keeps every formatted line (with its line break) until cleared.
class LogCapture : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines that contain `needle`.
  std::vector<std::string> lines_with(std::string_view needle) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  std::string text() {
    std::string all;
    for (auto& l : lines()) all += l;
    return all;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    lines_.emplace_back(buf.data(), buf.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Sends the whole program's log to a new capture, with `debug_module` at debug level.
inline std::shared_ptr<LogCapture> capture_log(std::string_view debug_module) {
  auto sink = std::make_shared<LogCapture>();
  log::reset_for_tests();
  log::install(sink);
  log::get(debug_module)->set_level(spdlog::level::debug);
  return sink;
}

}  // namespace tarnwick::testing
