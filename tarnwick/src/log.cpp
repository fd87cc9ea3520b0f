#include "log.hpp"
#include "log_repeats.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

namespace tarnwick::log {
namespace {

// Level names right-aligned in five columns: "ERROR", " WARN", " INFO".
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    auto name = names[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// True when `a` and `b` differ at most in their numbers (runs of digits), as
// lines about each bad frame of a hostile peer do ("payload too large: N bytes").
bool same_shape(std::string_view a, std::string_view b) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      while (i < a.size() && digit(a[i])) ++i;
      while (j < b.size() && digit(b[j])) ++j;
    } else if (a[i++] != b[j++]) {
      return false;
    }
  }
  return i == a.size() && j == b.size();
}

// Holds back repeats of the last line and writes a count in their place. A
// thread of its own writes the count when the repeats stop and nothing else
// is logged; it sleeps while no repeat is pending.
class RepeatSummarySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RepeatSummarySink(spdlog::sink_ptr inner, std::chrono::milliseconds bound)
      : inner_(std::move(inner)), bound_(bound), timer_([this] { run_timer(); }) {}

  ~RepeatSummarySink() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      write_summary();
    }
    wake_.notify_all();
    timer_.join();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto text = std::string_view(msg.payload.data(), msg.payload.size());
    const auto name = std::string_view(msg.logger_name.data(), msg.logger_name.size());
    if (has_last_ && msg.level == level_ && name == logger_ && same_shape(text, text_)) {
      varied_ = varied_ || text != text_;
      if (repeats_++ == 0) {
        first_repeat_ = std::chrono::steady_clock::now();
        wake_.notify_all();
      }
      return;
    }
    write_summary();
    inner_->log(msg);
    has_last_ = true;
    level_ = msg.level;
    logger_.assign(name);
    text_.assign(text);
  }
  void flush_() override { inner_->flush(); }
  void set_pattern_(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  // Called with mutex_ held.
  void write_summary() {
    if (repeats_ == 0) return;
    const std::string text = varied_ ? fmt::format("previous message repeated {} times with other numbers", repeats_)
                                     : fmt::format("previous message repeated {} times", repeats_);
    repeats_ = 0;
    varied_ = false;
    spdlog::details::log_msg summary(spdlog::source_loc{}, logger_, level_, text);
    inner_->log(summary);
  }

  void run_timer() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      wake_.wait(lock, [&] { return stopping_ || repeats_ > 0; });
      if (stopping_) break;
      // A new run of repeats moves the deadline; wake for it and start over.
      const auto due = first_repeat_ + bound_;
      if (!wake_.wait_until(lock, due, [&] { return stopping_ || repeats_ == 0 || first_repeat_ + bound_ != due; }))
        write_summary();
    }
  }

  spdlog::sink_ptr inner_;
  const std::chrono::milliseconds bound_;
  bool has_last_ = false;
  spdlog::level::level_enum level_ = spdlog::level::off;
  std::string logger_;
  std::string text_;
  std::size_t repeats_ = 0;
  bool varied_ = false;  // a repeat differed from the line written in its numbers
  std::chrono::steady_clock::time_point first_repeat_;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread timer_;  // last: starts once the members it reads exist
};

struct Registry {
  std::mutex mutex;
  spdlog::sink_ptr sink;  // null until installed
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

void configure(spdlog::logger& logger) {
  // The maximum level is fixed: DEBUG and TRACE never reach the sink.
  logger.set_level(spdlog::level::info);
  logger.flush_on(spdlog::level::trace);
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
  f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  return f;
}

bool install(spdlog::sink_ptr sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.sink) return false;
  sink->set_formatter(make_formatter());
  r.sink = sink;
  for (auto& [name, logger] : r.loggers) logger->sinks() = {sink};
  // Libraries that log through spdlog's default logger share the sink and level.
  auto fallback = std::make_shared<spdlog::logger>("", sink);
  configure(*fallback);
  spdlog::set_default_logger(fallback);
  return true;
}

bool install() {
  const char* no_color = std::getenv("NO_COLOR");
  const bool color = !(no_color && *no_color);
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(color ? spdlog::color_mode::always
                                                                              : spdlog::color_mode::never);
  return install(summarize_repeats(sink));
}

spdlog::sink_ptr summarize_repeats(spdlog::sink_ptr inner, std::chrono::milliseconds bound) {
  return std::make_shared<RepeatSummarySink>(std::move(inner), bound);
}

std::shared_ptr<spdlog::logger> get(std::string_view module) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto [it, inserted] = r.loggers.try_emplace(std::string(module));
  if (inserted) {
    spdlog::sink_ptr sink = r.sink ? r.sink : std::make_shared<spdlog::sinks::null_sink_mt>();
    it->second = std::make_shared<spdlog::logger>(std::string(module), sink);
    configure(*it->second);
  }
  return it->second;
}

void reset_for_tests() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sink.reset();
  auto null_sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  for (auto& [name, logger] : r.loggers) logger->sinks() = {null_sink};
}

}  // namespace tarnwick::log
