#pragma once
// A session of the product's command table in the real window, for tests:
// each test gets its own HOME in a fresh temporary directory and the log
// lines captured, both undone at its end.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../../../../tarnwick/tests/test_support.hpp"
#include "commands.hpp"
#include "launch.hpp"
#include "log.hpp"
#include "shell/shell.hpp"
#include "shell/test_hooks.hpp"
#include "state.hpp"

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

  // Runs the product's command table on this (main) thread, with its state
  // from params_ when `create_state`; once the page has loaded, `drive` runs
  // on another thread, and then the close_window command ends the session.
  void run_session(bool create_state, const std::function<void(const AppHandle&)>& drive) {
    using namespace std::chrono_literals;
    using tarnwick::testing::eventually;
    shell::ShellConfig config;
    config.commands = commands_;
    config.events = event_limits_;
    config.on_close = shell::CloseAction::quit_loop;
    std::thread driver;
    config.setup = [&](const AppHandle& app) {
      if (create_state) tarnwick_gui::create_state(app, params_);
      driver = std::thread([app, &drive] {
        const bool ready = eventually(
            [&] {
              auto r = shell::evaluate_in_page(app, "return document.readyState + ' ' + typeof window.tarnwick", 2s);
              return r.ok() && r.value() == "complete object";
            },
            20s, 50ms);
        EXPECT_TRUE(ready) << "the page did not load";
        if (ready) drive(app);
        if (app.get_window("main")) {  // unless `drive` closed it itself
          const auto closed = shell::call_command(app, "close_window", nlohmann::json::object(), 20s);
          EXPECT_TRUE(closed.ok() && closed.value() == "null") << (closed.ok() ? closed.value() : closed.error());
        }
        EXPECT_TRUE(eventually([&] { return !app.get_window("main"); }, 10s)) << "the window did not close";
      });
    };
    auto status = shell::run_shell(std::move(config));
    driver.join();
    ASSERT_TRUE(status.ok()) << status.error();
  }

  StartupParams params_{
      .settings = {.remote = "ws://127.0.0.1:1/api/ws/l2",
                   .luld_ws_url = "ws://127.0.0.1:1/api/ws/luld",
                   .protocol = "ws",
                   .quic_url = "quic://127.0.0.1:1",
                   .api_key = std::nullopt},
      .symbol = std::nullopt,
      .depth = 15,
      .ibkr_rows = 10,
      .luld_enabled = false,
      .view = {},
  };
  // The product's commands; a test may add its own.
  CommandTable commands_ = page_commands();
  // As the program has them: a test that counts every event of a kind that
  // keeps only its newest clears them.
  EventLimits event_limits_ = page_event_limits();
  std::filesystem::path home_;
  std::optional<std::string> old_home_;
  std::shared_ptr<tarnwick::testing::LogCapture> log_;
};

}  // namespace tarnwick_gui::testing
