#include "log.hpp"
#include "log_repeats.hpp"

#include <gtest/gtest.h>

#include <regex>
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

TEST(LogTest, RepeatedLinesAreSummarised) {
  using namespace std::chrono_literals;
  auto out = std::make_shared<tarnwick::testing::LogCapture>();
  tarnwick::log::reset_for_tests();
  ASSERT_TRUE(tarnwick::log::install(tarnwick::log::summarize_repeats(out, 500ms)));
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

  // Lines that differ only in their numbers, as one per bad frame of a hostile
  // relay does, are summarised too; other differences still end the run.
  out->clear();
  for (int i = 0; i < 300; ++i) quic->warn("QUIC reliable stream payload too large: {} bytes", 1'000'001 + i);
  quic->warn("QUIC reliable stream payload too large: many bytes");
  quic->warn("QUIC reliable stream payload too large: 7 bytes");
  quic->warn("QUIC reliable stream payload too large: 7 bytes");
  EXPECT_EQ(messages(*out), (std::vector<std::string>{
                                "WARN tarnwick::quic_client: QUIC reliable stream payload too large: 1000001 bytes\n",
                                "WARN tarnwick::quic_client: previous message repeated 299 times with other numbers\n",
                                "WARN tarnwick::quic_client: QUIC reliable stream payload too large: many bytes\n",
                                "WARN tarnwick::quic_client: QUIC reliable stream payload too large: 7 bytes\n",
                            }));
  quic->warn("QUIC reliable stream payload too large: 7 bytes");
  quic->error("other");
  const auto tail = messages(*out);
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(tail[tail.size() - 2], "WARN tarnwick::quic_client: previous message repeated 2 times\n");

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

}  // namespace
