#include "log.hpp"

#include <gtest/gtest.h>

#include <regex>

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

}  // namespace
