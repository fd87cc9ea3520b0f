/*
 * Gives a test class its own HOME: SetUp makes the directory and points the environment at it, the
 * path methods build on home_, and TearDown puts the old value back before it deletes the
 * directory.
 */
#pragma once
// A fixture whose HOME is a new empty directory, for the settings files' tests.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the template must be a writable array.
    char templ[] = "/tmp/tarnwick-home-XXXXXX";
    home_ = mkdtemp(templ);
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
    std::filesystem::remove_all(home_);
  }
  std::filesystem::path config_dir() const { return home_ / ".config" / "larkspan"; }
  // The shared settings file.
  std::filesystem::path file() const { return config_dir() / "tarnwick-gui.json"; }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path home_;
  std::optional<std::string> old_home_;
};
