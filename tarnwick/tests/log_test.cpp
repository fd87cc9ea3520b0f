#include "log.hpp"
#include "log_limit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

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

TEST(LogTest, LinesRepeatedBackToBackAreCounted) {
  using namespace std::chrono_literals;
  auto out = std::make_shared<tarnwick::testing::LogCapture>();
  tarnwick::log::reset_for_tests();
  ASSERT_TRUE(tarnwick::log::install(tarnwick::log::limit_log_volume(out, {.repeat_bound = 500ms})));
  auto ws = tarnwick::log::get("tarnwick::ws_client");
  auto quic = tarnwick::log::get("tarnwick::quic_client");

  // A burst of one line, then lines that differ only in level, logger or text.
  for (int i = 0; i < 2000; ++i) ws->warn("L2 WS decode error: bad frame");
  ws->error("L2 WS decode error: bad frame");
  quic->error("L2 WS decode error: bad frame");
  quic->error("L2 WS decode error: bad frame");
  quic->error("other");
  EXPECT_EQ(messages(*out), (std::vector<std::string>{
                                "WARN tarnwick::ws_client: L2 WS decode error: bad frame\n",
                                "WARN tarnwick::ws_client: previous message repeated 1999 times\n",
                                "ERROR tarnwick::ws_client: L2 WS decode error: bad frame\n",
                                "ERROR tarnwick::quic_client: L2 WS decode error: bad frame\n",
                                "ERROR tarnwick::quic_client: previous message repeated 1 times\n",
                                "ERROR tarnwick::quic_client: other\n",
                            }));

  // Repeats that stop with nothing after them are counted once the bound has passed.
  out->clear();
  for (int i = 0; i < 5; ++i) quic->error("other");
  EXPECT_TRUE(out->lines().empty());
  EXPECT_TRUE(tarnwick::testing::eventually([&] { return !out->lines().empty(); }, 5s));
  EXPECT_EQ(messages(*out),
            (std::vector<std::string>{"ERROR tarnwick::quic_client: previous message repeated 5 times\n"}));

  // A storm that never stops still writes a count per bound, not a line per message.
  out->clear();
  const auto end = std::chrono::steady_clock::now() + 1600ms;
  std::size_t sent = 0;
  while (std::chrono::steady_clock::now() < end) {
    quic->error("other");
    ++sent;
  }
  std::this_thread::sleep_for(1s);
  const auto got = messages(*out);
  EXPECT_GE(got.size(), 3u);
  EXPECT_LE(got.size(), 5u);
  std::size_t counted = 0;
  for (auto& line : got) {
    ASSERT_TRUE(line.starts_with("ERROR tarnwick::quic_client: previous message repeated ")) << line;
    counted += std::stoul(line.substr(line.find("repeated ") + 9));
  }
  EXPECT_EQ(counted, sent) << "every repeat is counted once";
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
