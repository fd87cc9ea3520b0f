// Runs the real binary and reads what it prints at start.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>
#include <string>

namespace {

struct Run {
  std::string out;
  int status = -1;
};

// The shell command runs without a display so the program stops right after
// start-up; `timeout` bounds it either way.
Run run_binary(const std::string& env, const std::string& args) {
  const std::string bin = std::string(TARNWICK_BINARY_DIR) + "/tarnwick-gui/native/tarnwick-gui";
  const std::string cmd =
      "env -u DISPLAY -u WAYLAND_DISPLAY " + env + " timeout 20 " + bin + " " + args + " 2>/dev/null";
  Run r;
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf{};
  while (auto n = fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
  const int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

TEST(StartupTest, StartLineHasTheLogFormat) {
  const auto r = run_binary("NO_COLOR=1 HOME=/nonexistent", "");
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tarnwick_gui: Starting lsL2 GUI \(.+\)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, line)) << r.out;
  EXPECT_EQ(m.position(0), 0) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST(StartupTest, EmptyNoColorKeepsColour) {
  const auto r = run_binary("NO_COLOR= HOME=/nonexistent", "");
  EXPECT_NE(r.out.find("\x1b["), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tarnwick_gui: Starting lsL2 GUI"), std::string::npos) << r.out;
}

TEST(StartupTest, HelpPrintsAndExitsZero) {
  const auto r = run_binary("NO_COLOR=1", "ABAT --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--log-file LOG_FILE"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Starting"), std::string::npos) << r.out;
}

}  // namespace
