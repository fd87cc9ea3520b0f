#include "log.hpp"
#include "log_limit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace {

TEST(LogTest, LinesHaveTheFixedFormatAndLevel) {
  auto out = std::make_shared<tarnwick::testing::LogCapture>();
  tarnwick::log::reset_for_tests();
  ASSERT_TRUE(tarnwick::log::install(out));
  EXPECT_FALSE(tarnwick::log::install());  // a second sink is refused

  auto ws = tarnwick::log::get("tarnwick::ws_client");
  ws->warn("gap {}", 2);
  ws->debug("dropped");
  ws->trace("dropped");
  tarnwick::log::get("tarnwick_gui")->info("hello");
  tarnwick::log::get("tarnwick::quic_client")->error("boom");

  const std::regex expected(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN tarnwick::ws_client: gap 2
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tarnwick_gui: hello
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR tarnwick::quic_client: boom
)");
  EXPECT_TRUE(std::regex_match(out->text(), expected)) << out->text();
  tarnwick::log::reset_for_tests();
}

// The text after the logger name of each captured line.
std::vector<std::string> messages(tarnwick::testing::LogCapture& out) {
  std::vector<std::string> got;
  for (auto& line : out.lines()) got.push_back(line.substr(line.find_first_not_of(' ', 27)));
  return got;
}

// A limited sink fed directly, with a clock the test moves: lines carry the
// time stamps the test gives them.
struct ClockedSink {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<tarnwick::testing::LogCapture> out = std::make_shared<tarnwick::testing::LogCapture>();
  std::shared_ptr<std::atomic<Clock::duration>> moved = std::make_shared<std::atomic<Clock::duration>>();
  spdlog::sink_ptr sink;

  explicit ClockedSink(tarnwick::log::LogLimits limits = {}) {
    const auto start = Clock::now();
    limits.now = [start, moved = moved] { return start + moved->load(); };
    sink = tarnwick::log::limit_log_volume(out, std::move(limits));
    sink->set_formatter(tarnwick::log::make_formatter());
  }
  // One line stamped `at` after midnight of 2026-12-18 UTC, logged when the
  // clock reads `at` too.
  void log(std::chrono::milliseconds at, std::string_view logger, spdlog::level::level_enum level,
           std::string_view text) {
    moved->store(at);
    const auto midnight = spdlog::log_clock::time_point(std::chrono::seconds(1'797'552'000));
    sink->log(spdlog::details::log_msg(midnight + at, spdlog::source_loc{}, logger, level, text));
  }
};

// A line that repeats at a normal rate, such as a reconnect warning, is a
// fact each time: each is written with its own time stamp, and no count
// follows however long one waits.
TEST(LogTest, ALineRepeatedAtANormalRateIsWrittenEachTime) {
  using namespace std::chrono_literals;
  ClockedSink s;
  for (int i = 0; i < 5; ++i)
    s.log(i * 1000ms, "tarnwick::ws_client", spdlog::level::warn, "L2 WS disconnected; reconnecting in 5 s");
  s.log(4500ms, "tarnwick::ws_client", spdlog::level::info, "L2 WS connected");
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(s.out->text(),
            "2026-12-18T00:00:00.000000Z  WARN tarnwick::ws_client: L2 WS disconnected; reconnecting in 5 s\n"
            "2026-12-18T00:00:01.000000Z  WARN tarnwick::ws_client: L2 WS disconnected; reconnecting in 5 s\n"
            "2026-12-18T00:00:02.000000Z  WARN tarnwick::ws_client: L2 WS disconnected; reconnecting in 5 s\n"
            "2026-12-18T00:00:03.000000Z  WARN tarnwick::ws_client: L2 WS disconnected; reconnecting in 5 s\n"
            "2026-12-18T00:00:04.000000Z  WARN tarnwick::ws_client: L2 WS disconnected; reconnecting in 5 s\n"
            "2026-12-18T00:00:04.500000Z  INFO tarnwick::ws_client: L2 WS connected\n");
}

// A thread takes a line's time before it waits for the sink, so lines can
// come in a little out of order; the log never goes back in time.
TEST(LogTest, LinesAreWrittenInTimeOrder) {
  using namespace std::chrono_literals;
  ClockedSink s;
  s.log(2000ms, "tarnwick::ws_client", spdlog::level::warn, "L2 WS decode error: bad frame");
  s.log(1999ms, "tarnwick::quic_client", spdlog::level::warn, "L2 QUIC decode error: bad frame");
  s.log(2001ms, "tarnwick_gui", spdlog::level::info, "LULD connected");
  EXPECT_EQ(s.out->text(),
            "2026-12-18T00:00:02.000000Z  WARN tarnwick::ws_client: L2 WS decode error: bad frame\n"
            "2026-12-18T00:00:02.000000Z  WARN tarnwick::quic_client: L2 QUIC decode error: bad frame\n"
            "2026-12-18T00:00:02.001000Z  INFO tarnwick_gui: LULD connected\n");
}

// A flood of one exact line is held to the rate of its shape: the burst,
// then the rate, the rest counted, one count per period at most. The same
// text at another level or from another logger is another fact, written.
TEST(LogTest, AFloodOfOneExactLineIsBounded) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  auto out = std::make_shared<tarnwick::testing::LogCapture>();
  tarnwick::log::reset_for_tests();
  const tarnwick::log::LogLimits limits{.burst = 5, .per_second = 10, .summary_every = 250ms};
  ASSERT_TRUE(tarnwick::log::install(tarnwick::log::limit_log_volume(out, limits)));
  auto ws = tarnwick::log::get("tarnwick::ws_client");
  auto quic = tarnwick::log::get("tarnwick::quic_client");

  std::size_t sent = 0;
  const auto start = Clock::now();
  while (Clock::now() < start + 1200ms) {
    ws->warn("L2 WS decode error: bad frame");
    ++sent;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ws->error("L2 WS decode error: bad frame");
  quic->warn("L2 WS decode error: bad frame");
  std::this_thread::sleep_for(600ms);

  const std::string line = "WARN tarnwick::ws_client: L2 WS decode error: bad frame\n";
  const std::regex count_line(R"(WARN tarnwick::ws_client: (\d+) more lines like this were not written; )"
                              R"(the last: L2 WS decode error: bad frame\n)");
  std::size_t written = 0, counts = 0, counted = 0;
  std::vector<std::string> others;
  for (const auto& got : messages(*out)) {
    std::smatch m;
    if (got == line) {
      ++written;
    } else if (std::regex_match(got, m, count_line)) {
      ++counts;
      counted += std::stoul(m[1]);
    } else {
      others.push_back(got);
    }
  }
  ASSERT_GT(sent, 100u) << "not a flood";
  EXPECT_GE(written, limits.burst);
  EXPECT_LE(written, limits.burst + static_cast<std::size_t>(seconds * limits.per_second) + 1);
  EXPECT_EQ(written + counted, sent) << "every line is written or counted, once";
  EXPECT_GE(counts, 1u);
  EXPECT_LE(counts, static_cast<std::size_t>(seconds / 0.25) + 2) << "one count per period at most";
  EXPECT_EQ(others, (std::vector<std::string>{"ERROR tarnwick::ws_client: L2 WS decode error: bad frame\n",
                                              "WARN tarnwick::quic_client: L2 WS decode error: bad frame\n"}));
  tarnwick::log::reset_for_tests();
}

// Each gap a relay reports is a fact of its own: at a normal rate every one is
// written with its numbers, with the limits the program installs.
TEST(LogTest, DistinctLinesAtANormalRateAreEachWritten) {
  using namespace std::chrono_literals;
  for (const int gaps : {2, 10}) {
    auto out = std::make_shared<tarnwick::testing::LogCapture>();
    tarnwick::log::reset_for_tests();
    ASSERT_TRUE(tarnwick::log::install(tarnwick::log::limit_log_volume(out)));
    auto ws = tarnwick::log::get("tarnwick::ws_client");
    std::vector<std::string> expected;
    for (int i = 0; i < gaps; ++i) {
      const int last = 1 + 3 * i;
      ws->warn("L2 seq gap: {} messages missed (last={}, got={})", 2, last, last + 3);
      expected.push_back(
          fmt::format("WARN tarnwick::ws_client: L2 seq gap: 2 messages missed (last={}, got={})\n", last, last + 3));
      std::this_thread::sleep_for(50ms);
    }
    // Nothing comes after them, however long one waits.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(messages(*out), expected) << gaps << " gaps";
  }
  tarnwick::log::reset_for_tests();
}

// A line provoked at full rate is written at the limit's rate and the rest
// counted, at most one count per period; another shape beside it keeps its own
// allowance, so none of its lines is lost.
TEST(LogTest, AFloodOfOneShapeIsWrittenAtItsRateAndCounted) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  auto out = std::make_shared<tarnwick::testing::LogCapture>();
  tarnwick::log::reset_for_tests();
  const tarnwick::log::LogLimits limits{.burst = 5, .per_second = 10, .summary_every = 250ms};
  ASSERT_TRUE(tarnwick::log::install(tarnwick::log::limit_log_volume(out, limits)));
  auto quic = tarnwick::log::get("tarnwick::quic_client");

  std::size_t sent = 0, gaps = 0;
  const auto start = Clock::now();
  auto next_gap = start;
  while (Clock::now() < start + 1200ms) {
    quic->warn("QUIC reliable stream payload too large: {} bytes", 1'000'001 + sent++);
    if (Clock::now() >= next_gap) {
      quic->warn("L2 QUIC seq gap: 1 messages missed (last={}, got={})", 10 * gaps, 10 * gaps + 2);
      ++gaps;
      next_gap += 200ms;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(600ms);

  const std::regex flood_line(R"(WARN tarnwick::quic_client: QUIC reliable stream payload too large: (\d+) bytes\n)");
  const std::regex gap_line(
      R"(WARN tarnwick::quic_client: L2 QUIC seq gap: 1 messages missed \(last=\d+, got=\d+\)\n)");
  const std::regex count_line(R"(WARN tarnwick::quic_client: (\d+) more lines like this were not written; )"
                              R"(the last: QUIC reliable stream payload too large: (\d+) bytes\n)");
  std::size_t written = 0, gap_lines = 0, counts = 0, counted = 0;
  std::set<std::size_t> written_sizes;
  std::size_t last_counted = 0;
  for (const auto& line : messages(*out)) {
    std::smatch m;
    if (std::regex_match(line, m, flood_line)) {
      ++written;
      written_sizes.insert(std::stoul(m[1]));
    } else if (std::regex_match(line, gap_line)) {
      ++gap_lines;
    } else if (std::regex_match(line, m, count_line)) {
      ++counts;
      counted += std::stoul(m[1]);
      last_counted = std::stoul(m[2]);
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  ASSERT_GT(sent, 100u) << "not a flood";
  EXPECT_EQ(gap_lines, gaps) << "the flood hides no line of another shape";
  EXPECT_GE(written, limits.burst);
  EXPECT_LE(written, limits.burst + static_cast<std::size_t>(seconds * limits.per_second) + 1);
  EXPECT_EQ(written + counted, sent) << "every line is written or counted, once";
  EXPECT_GE(counts, 1u);
  EXPECT_LE(counts, static_cast<std::size_t>(seconds / 0.25) + 2) << "one count per period at most";
  std::size_t last_not_written = 1'000'000 + sent;
  while (written_sizes.contains(last_not_written)) --last_not_written;
  EXPECT_EQ(last_counted, last_not_written) << "a count names the last line it stands for";
  tarnwick::log::reset_for_tests();
}

}  // namespace
