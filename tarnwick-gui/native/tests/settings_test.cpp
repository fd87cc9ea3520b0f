/*
 * Takes the settings through their whole round: parsing JSON text, merging it with command-line
 * arguments, saving to the path derived from HOME and loading again. Tests on the TempHome fixture
 * use real files, so they can check permission bits, leftovers and failed writes; the others work
 * on strings alone. The path is asked for anew at each use, so a test may change HOME half way.
 */
#include "settings.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick_gui::AppSettings;
using tarnwick_gui::SavedSettings;

TEST_F(TempHome, PathFollowsHome) {
  EXPECT_EQ(tarnwick_gui::config_path(), file());
  unsetenv("HOME");
  EXPECT_FALSE(tarnwick_gui::config_path());
  // The byte 0xff never occurs in valid UTF-8, so a home directory with it yields no path, just
  // like an unset HOME.
  setenv("HOME", "/tmp/\xff", 1);
  EXPECT_FALSE(tarnwick_gui::config_path());
}

TEST(SettingsFileTest, ParsesMembersAndRefusesMalformedFiles) {
  // For a row that is not usable the parser returns nothing, so its remote is never compared.
  struct Case {
    const char* text;
    bool usable;
    std::optional<std::string> remote;
  };
  // A null member counts as absent, unknown members are skipped and outer whitespace is allowed.
  // One duplicate, wrongly typed member, trailing character or invalid UTF-8 byte rejects the
  // whole text, not just that member.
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

  // The null remote leaves the command line's value in force, while the saved protocol is taken.
  // Neither quic_url nor luld_ws_url is set here or in the arguments, so the defaults show
  // through.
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
  // The comparison fixes the member order, the two-space indent, the escaped quotes, a missing key
  // written as null and the absence of a final newline.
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
  // A plain file on the way to the settings file makes creating the directory fail even for root,
  // which permission bits would not.
  std::ofstream(home_ / ".config" / "larkspan") << "a file where the directory belongs";
  auto status = tarnwick_gui::save_settings(tarnwick_gui::config_path(), AppSettings{});
  ASSERT_FALSE(status.ok());
  EXPECT_FALSE(status.error().empty());

  unsetenv("HOME");
  // With no path there is nothing to write, and that counts as success, so a caller can't tell it
  // from a real save.
  EXPECT_TRUE(tarnwick_gui::save_settings(tarnwick_gui::config_path(), AppSettings{}).ok());
}

// Saves in a child process whose files may not grow past `limit` bytes, as on
// a full disk; the save's error text, or "ok".
std::string save_with_file_size_limit(rlim_t limit, const AppSettings& s) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  // The limit applies to a whole process, and an unprivileged one can't raise a lowered hard limit
  // again, so only the child takes it on.
  const pid_t child = fork();
  if (child == 0) {
    // Past the limit a write then fails with EFBIG instead of killing the process.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit small{limit, limit};
    setrlimit(RLIMIT_FSIZE, &small);
    const auto status = tarnwick_gui::save_settings(tarnwick_gui::config_path(), s);
    const std::string text = status.ok() ? "ok" : status.error();
    (void)!write(out[1], text.data(), text.size());
    // _exit skips exit handlers and stdio flushing, so the child doesn't repeat cleanup that
    // belongs to the parent.
    _exit(0);
  }
  // The parent's copy of the write end must go first, or the read loop would never see end of file
  // once the child exits.
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  // The child is reaped after its text is drained, so it can't block on a full pipe while the
  // parent waits.
  waitpid(child, nullptr, 0);
  return text;
}

TEST_F(TempHome, AFailedSaveKeepsTheOldFile) {
  const AppSettings old{
      .remote = "ws://old", .luld_ws_url = "ws://l", .protocol = "ws", .quic_url = "quic://q:1", .api_key = "old-key"};
  ASSERT_TRUE(tarnwick_gui::save_settings(tarnwick_gui::config_path(), old).ok());
  const std::string before = read(file());

  // The new text is longer than the limit: its write fails part way.
  AppSettings changed = old;
  // The remote alone is 9 + 400 = 409 bytes, past the limit of 64 below but well within the later
  // 4096.
  changed.remote = "ws://new/" + std::string(400, 'x');
  // This is the system's text for EFBIG.
  EXPECT_EQ(save_with_file_size_limit(64, changed), "File too large");
  EXPECT_EQ(read(file()), before);
  EXPECT_EQ(tarnwick_gui::load_settings(tarnwick_gui::config_path()).api_key, "old-key");

  // Nothing is left beside the file, after a failure or a success.
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file().parent_path())) names.push_back(e.path().filename());
    return names;
  };
  EXPECT_EQ(entries(), std::vector<std::string>{"tarnwick-gui.json"});
  EXPECT_EQ(save_with_file_size_limit(4096, changed), "ok");
  EXPECT_EQ(tarnwick_gui::load_settings(tarnwick_gui::config_path()).remote, changed.remote);
  EXPECT_EQ(entries(), std::vector<std::string>{"tarnwick-gui.json"});
}

TEST_F(TempHome, TheSavedFileIsOwnerOnlyWhateverTheUmask) {
  // The mask 0277 is the telling one: a file created with mode 0600 under it ends up 0400, so the
  // creation mode alone can't give the expected 0600.
  for (const mode_t mask : {0000, 0022, 0277}) {
    const mode_t previous = umask(mask);
    const auto status = tarnwick_gui::save_settings(tarnwick_gui::config_path(), AppSettings{});
    // The umask belongs to the process and ASSERT returns early, so the old value is put back
    // before any check.
    umask(previous);
    ASSERT_TRUE(status.ok()) << status.error();
    struct stat st {};
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "umask " << std::oct << mask;
  }
}

TEST_F(TempHome, UnreadableOrBrokenFilesAreIgnored) {
  fs::create_directories(file().parent_path());
  std::ofstream(file()) << R"({"remote": "ws://a", "remote": "ws://b"})";
  // A malformed file yields empty settings, not the first or last of the duplicates; a missing
  // file and a missing path do the same below.
  EXPECT_FALSE(tarnwick_gui::load_settings(tarnwick_gui::config_path()).remote);
  EXPECT_FALSE(tarnwick_gui::load_settings(home_ / "missing.json").remote);
  EXPECT_FALSE(tarnwick_gui::load_settings(std::nullopt).remote);
}

}  // namespace
