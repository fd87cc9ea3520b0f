#include "settings.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using tarnwick_gui::AppSettings;
using tarnwick_gui::SavedSettings;

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/tarnwick-home-XXXXXX";
    home_ = mkdtemp(templ);
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
    fs::remove_all(home_);
  }
  fs::path file() const { return home_ / ".config" / "larkspan" / "tarnwick-gui.json"; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path home_;
  std::optional<std::string> old_home_;
};

TEST_F(TempHome, PathFollowsHome) {
  EXPECT_EQ(tarnwick_gui::config_path(), file());
  unsetenv("HOME");
  EXPECT_FALSE(tarnwick_gui::config_path());
  setenv("HOME", "/tmp/\xff", 1);
  EXPECT_FALSE(tarnwick_gui::config_path());
}

TEST(SettingsFileTest, ParsesMembersAndRefusesMalformedFiles) {
  struct Case {
    const char* text;
    bool usable;
    std::optional<std::string> remote;
  };
  const Case cases[] = {
      {R"({"remote": "ws://a"})", true, "ws://a"},
      {R"({"remote": null})", true, std::nullopt},
      {R"({"other": 5, "remote": "ws://a"})", true, "ws://a"},
      {" \n{}\t\n", true, std::nullopt},
      {R"({"remote": "ws://a", "remote": "ws://b"})", false, {}},
      {R"({"remote": 5})", false, {}},
      {R"({"api_key": true})", false, {}},
      {R"({"remote": ["x"]})", false, {}},
      {R"("ws://a")", false, {}},
      {"null", false, {}},
      {"5", false, {}},
      {R"({"remote": "ws://a"} x)", false, {}},
      {R"({"remote": "ws://a"}{})", false, {}},
      {"{\"remote\": \"ws://\xff\"}", false, {}},
      {"", false, {}},
      {R"({"remote": "ws://a",})", false, {}},
  };
  for (const auto& c : cases) {
    auto saved = tarnwick_gui::parse_settings(c.text);
    ASSERT_EQ(saved.has_value(), c.usable) << c.text;
    if (saved) {
      EXPECT_EQ(saved->remote, c.remote) << c.text;
    }
  }
}

TEST(SettingsFileTest, SavedValuesWinOverTheCommandLine) {
  auto args = tarnwick::Args::defaults();
  args.remote = "ws://cli/l2";
  args.api_key = "cli-key";

  auto saved = tarnwick_gui::parse_settings(R"({"api_key": "", "protocol": "quic", "remote": null})");
  ASSERT_TRUE(saved);
  const AppSettings merged = tarnwick_gui::merge_settings(*saved, args);
  EXPECT_EQ(merged.remote, "ws://cli/l2");
  EXPECT_EQ(merged.api_key, "");  // an empty key counts as set
  EXPECT_EQ(merged.protocol, "quic");
  EXPECT_EQ(merged.quic_url, "quic://127.0.0.1:4433");
  EXPECT_EQ(merged.luld_ws_url, "ws://127.0.0.1:30083/api/ws/luld");

  const AppSettings from_cli = tarnwick_gui::merge_settings(SavedSettings{}, args);
  EXPECT_EQ(from_cli.api_key, "cli-key");
}

TEST_F(TempHome, SaveWritesTheExactTextOwnerOnly) {
  AppSettings s{.remote = "ws://r/\"q\"",
                .luld_ws_url = "ws://l",
                .protocol = "ws",
                .quic_url = "quic://q:1",
                .api_key = std::nullopt};
  ASSERT_TRUE(tarnwick_gui::save_settings(tarnwick_gui::config_path(), s).ok());
  EXPECT_EQ(read(file()),
            "{\n"
            "  \"remote\": \"ws://r/\\\"q\\\"\",\n"
            "  \"api_key\": null,\n"
            "  \"luld_ws_url\": \"ws://l\",\n"
            "  \"protocol\": \"ws\",\n"
            "  \"quic_url\": \"quic://q:1\"\n"
            "}");
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file with wider permissions is narrowed; the key is written as UTF-8.
  chmod(file().c_str(), 0644);
  s.api_key = "ké";
  ASSERT_TRUE(tarnwick_gui::save_settings(tarnwick_gui::config_path(), s).ok());
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read(file()).find("  \"api_key\": \"ké\",\n"), std::string::npos);

  // What was saved loads back unchanged.
  auto loaded = tarnwick_gui::load_settings(tarnwick_gui::config_path());
  EXPECT_EQ(loaded.api_key, "ké");
  EXPECT_EQ(loaded.remote, "ws://r/\"q\"");
}

TEST_F(TempHome, SaveReportsFileSystemErrorsAndNoHomeWritesNothing) {
  fs::create_directories(home_ / ".config");
  std::ofstream(home_ / ".config" / "larkspan") << "a file where the directory belongs";
  auto status = tarnwick_gui::save_settings(tarnwick_gui::config_path(), AppSettings{});
  ASSERT_FALSE(status.ok());
  EXPECT_FALSE(status.error().empty());

  unsetenv("HOME");
  EXPECT_TRUE(tarnwick_gui::save_settings(tarnwick_gui::config_path(), AppSettings{}).ok());
}

TEST_F(TempHome, UnreadableOrBrokenFilesAreIgnored) {
  fs::create_directories(file().parent_path());
  std::ofstream(file()) << R"({"remote": "ws://a", "remote": "ws://b"})";
  EXPECT_FALSE(tarnwick_gui::load_settings(tarnwick_gui::config_path()).remote);
  EXPECT_FALSE(tarnwick_gui::load_settings(home_ / "missing.json").remote);
  EXPECT_FALSE(tarnwick_gui::load_settings(std::nullopt).remote);
}

}  // namespace
