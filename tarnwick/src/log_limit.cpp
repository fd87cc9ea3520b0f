#include "log_limit.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include <spdlog/sinks/base_sink.h>

namespace tarnwick::log {
namespace {

using Clock = std::chrono::steady_clock;

// Level, logger and the text with each run of digits folded into one mark:
// lines about each bad frame of a hostile peer ("payload too large: N bytes")
// share it, and so do the gap lines of one relay.
std::string shape_key(spdlog::level::level_enum level, std::string_view logger, std::string_view text) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string key;
  key.reserve(2 + logger.size() + text.size());
  key += static_cast<char>('0' + static_cast<int>(level));
  key += logger;
  key += '\0';
  for (std::size_t i = 0; i < text.size();) {
    if (digit(text[i])) {
      key += '\x01';
      while (i < text.size() && digit(text[i])) ++i;
    } else {
      key += text[i++];
    }
  }
  return key;
}

// The allowance of one shape: a token bucket of `burst` lines refilled at
// `per_second`, and what did not fit since the last count was written.
struct Shape {
  spdlog::level::level_enum level = spdlog::level::off;
  std::string logger;
  double tokens = 0;
  Clock::time_point refilled;
  std::size_t not_written = 0;
  std::string last_text;        // of the lines not written
  Clock::time_point count_due;  // when not_written > 0
};

// Writes lines through to `inner` within the limits and holds back the rest.
// A thread of its own writes the counts that fall due while nothing is
// logged; it sleeps while none is pending.
class LimitSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LimitSink(spdlog::sink_ptr inner, LogLimits limits)
      : inner_(std::move(inner)), limits_(std::move(limits)), timer_([this] { run_timer(); }) {}

  ~LimitSink() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (Shape* shape : pending_) write_count(*shape);
      pending_.clear();
    }
    wake_.notify_all();
    timer_.join();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto now = limits_.now();
    const auto text = std::string_view(msg.payload.data(), msg.payload.size());
    const auto name = std::string_view(msg.logger_name.data(), msg.logger_name.size());
    Shape& shape = shape_of(msg.level, name, text, now);
    shape.tokens =
        std::min(static_cast<double>(limits_.burst),
                 shape.tokens + std::chrono::duration<double>(now - shape.refilled).count() * limits_.per_second);
    shape.refilled = now;
    if (shape.tokens >= 1.0) {
      shape.tokens -= 1.0;
      write(msg);
      return;
    }
    // Over the rate: counted.
    shape.last_text.assign(text);
    if (shape.not_written++ == 0) {
      shape.count_due = now + limits_.summary_every;
      pending_.push_back(&shape);
      wake_.notify_all();
    }
  }
  void flush_() override { inner_->flush(); }
  void set_pattern_(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  // The functions below are called with mutex_ held.

  Shape& shape_of(spdlog::level::level_enum level, std::string_view logger, std::string_view text,
                  Clock::time_point now) {
    auto [it, inserted] = shapes_.try_emplace(shape_key(level, logger, text));
    if (inserted) {
      it->second.level = level;
      it->second.logger.assign(logger);
      it->second.tokens = static_cast<double>(limits_.burst);
      it->second.refilled = now;
      forget_idle_shapes(now, it->second);
    }
    return it->second;
  }

  // Keeps the table as small as the shapes in use: one whose allowance is full
  // again and that holds no count behaves as if it had never been seen.
  void forget_idle_shapes(Clock::time_point now, const Shape& keep) {
    if (shapes_.size() <= forget_at_) return;
    std::erase_if(shapes_, [&](const auto& entry) {
      const Shape& s = entry.second;
      const double refill = std::chrono::duration<double>(now - s.refilled).count() * limits_.per_second;
      return &s != &keep && s.not_written == 0 && s.tokens + refill >= static_cast<double>(limits_.burst);
    });
    forget_at_ = std::max(kShapesKept, 2 * shapes_.size());
  }

  // A line's time is taken before it waits for the sink, so a thread can
  // bring a line stamped before the last one written; it is written with
  // the later stamp, and the log never goes back in time.
  void write(const spdlog::details::log_msg& msg) {
    if (msg.time >= last_written_) {
      last_written_ = msg.time;
      inner_->log(msg);
      return;
    }
    spdlog::details::log_msg in_order(msg);
    in_order.time = last_written_;
    inner_->log(in_order);
  }

  void write_count(Shape& shape) {
    const std::string text =
        fmt::format("{} more lines like this were not written; the last: {}", shape.not_written, shape.last_text);
    shape.not_written = 0;
    shape.last_text.clear();
    write(spdlog::details::log_msg(spdlog::source_loc{}, shape.logger, shape.level, text));
  }

  void run_timer() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // Counts fall due in the order their shapes first went over the rate.
      if (pending_.empty()) {
        wake_.wait(lock);
      } else {
        wake_.wait_for(lock, pending_.front()->count_due - limits_.now());
      }
      if (stopping_) break;
      const auto now = limits_.now();
      while (!pending_.empty() && pending_.front()->count_due <= now) {
        write_count(*pending_.front());
        pending_.pop_front();
      }
    }
  }

  static constexpr std::size_t kShapesKept = 256;

  spdlog::sink_ptr inner_;
  const LogLimits limits_;
  spdlog::log_clock::time_point last_written_;
  // Node-based, so the pending list may point into it; shapes with a count
  // pending are never forgotten.
  std::unordered_map<std::string, Shape> shapes_;
  std::size_t forget_at_ = kShapesKept;
  std::deque<Shape*> pending_;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread timer_;  // last: starts once the members it reads exist
};

}  // namespace

spdlog::sink_ptr limit_log_volume(spdlog::sink_ptr inner, LogLimits limits) {
  return std::make_shared<LimitSink>(std::move(inner), limits);
}

}  // namespace tarnwick::log
