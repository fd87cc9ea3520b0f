/*
 * Hands out one spdlog logger per module name and routes them all to a single process-wide sink.
 * Loggers and sink live in one mutex-guarded registry, so get and install may come in either
 * order. Messages logged before install go to a null sink and are lost; install then swaps the
 * real sink into the loggers already handed out.
 */
#include "log.hpp"
#include "log_limit.hpp"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

namespace tarnwick::log {
namespace {

// Level names right-aligned in five columns: "ERROR", " WARN", " INFO".
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Indexed by spdlog's numeric level, so the order must match its enum: warn is 3 and gives "
    // WARN". Critical, 5, prints as ERROR too.
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    auto name = names[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

struct Registry {
  std::mutex mutex;
  spdlog::sink_ptr sink;  // null until installed
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
  // Built on first call, so get also works from static initialisers.
  static Registry r;
  return r;
}

void configure(spdlog::logger& logger) {
  // The maximum level is fixed: DEBUG and TRACE never reach the sink.
  logger.set_level(spdlog::level::info);
  // Trace is the lowest level, so every message that passes the level is flushed at once.
  logger.flush_on(spdlog::level::trace);
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
  // The flag must be added before set_pattern, which compiles the pattern and looks up '*' then.
  f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  return f;
}

bool install(spdlog::sink_ptr sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // The first sink wins; a later call changes nothing and returns false.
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
  // An empty NO_COLOR counts as unset.
  const bool color = !(no_color && *no_color);
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(color ? spdlog::color_mode::always
                                                                              : spdlog::color_mode::never);
  return install(limit_log_volume(sink));
}

std::shared_ptr<spdlog::logger> get(std::string_view module) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // A new entry holds a null pointer until filled below, under the same lock.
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
  // Loggers stay registered, so pointers held by callers remain valid and a later install reaches
  // them.
  for (auto& [name, logger] : r.loggers) logger->sinks() = {null_sink};
}

}  // namespace tarnwick::log
