#pragma once
// A session of the product's command table on a recording host, for tests:
// no window and no display. Each test gets its own HOME in a fresh temporary
// directory and the log lines captured, both undone at its end.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "../../../../tarnwick/tests/test_support.hpp"
#include "commands.hpp"
#include "log.hpp"
#include "recording_host.hpp"
#include "state.hpp"
#include "unreachable_relay.hpp"

namespace tarnwick_gui::testing {

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarnwick::log::reset_for_tests();
    log_ = std::make_shared<tarnwick::testing::LogCapture>();
    tarnwick::log::install(log_);
    char pattern[] = "/tmp/tarnwick-session-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
    tarnwick::log::reset_for_tests();
  }

  // Runs the product's command table on a recording host (`host()` while it
  // runs), with its state from params_ when `create_state`; `drive` runs on
  // this thread, and then the close_window command ends the session.
  void run_session(bool create_state, const std::function<void(const AppHandle&)>& drive) {
    using namespace std::chrono_literals;
    host_ = std::make_unique<RecordingHost>(commands_);
    const AppHandle app = host_->app();
    if (create_state) tarnwick_gui::create_state(app, params_);
    drive(app);
    if (app.get_window(main_window)) {  // unless `drive` closed it itself
      const auto closed = host_->call("close_window", nlohmann::json::object(), 20s);
      EXPECT_TRUE(closed.ok() && closed.value() == "null") << (closed.ok() ? closed.value() : closed.error());
    }
    EXPECT_FALSE(app.get_window(main_window)) << "the window did not close";
    host_->stop();
    host_.reset();
  }

  RecordingHost& host() { return *host_; }

  StartupParams params_ = unreachable_relay_params();
  // The product's commands; a test may add its own.
  CommandTable commands_ = page_commands();
  std::unique_ptr<RecordingHost> host_;
  std::filesystem::path home_;
  std::optional<std::string> old_home_;
  std::shared_ptr<tarnwick::testing::LogCapture> log_;
};

}  // namespace tarnwick_gui::testing
