/*
 * Checks how view settings travel between JSON text, the ViewSettings struct and the file on disk.
 * Some tests hand text straight to the parser and count its warnings; the file tests put raw text
 * at the config path, load it, change a member, save, and compare the bytes, modes and log lines
 * that result. Reading is lenient: an unusable value falls back to its default with a warning.
 * Saving is strict: an out-of-range value, or an unreadable old file that cannot be kept, gives an
 * error. A save writes back members it does not know, so the struct must come from a load for them
 * to survive.
 */
#include "view_settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../tarnwick/tests/test_support.hpp"
#include "helpers/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick_gui::ViewSettings;

class ViewSettingsFile : public TempHome {
 protected:
  fs::path dir() const { return config_dir(); }
  // Bypasses the saver, so a test can plant text the saver would never produce. The folder is
  // created each time because a test may have removed it.
  void write(const std::string& text) {
    fs::create_directories(dir());
    std::ofstream(dir() / "tarnwick-gui-view.json", std::ios::binary) << text;
  }
};

TEST(ViewSettings, ParsesStaleThresholdAndRefusesWhatIsOutOfRange) {
  struct Case {
    const char* text;
    int stale_after_ms;
    bool warned;
    // Members from here on default to the settings' own defaults, so a row names them only as far
    // as the one it changes.
    bool feed_health = true;
    bool record = false;
    bool chart = false;
    int zoom_percent = 100;
    bool high_contrast = false;
  };
  // The limits are tried from both sides: 1000 and 600000 pass, 999 and 600001 fall back to 5000.
  // The JSON type counts as well as the value: 150.0 is refused for the zoom though it equals an
  // allowed step, and 0 or 1 does not pass for a boolean. 125 lies in range but is no multiple of
  // 10.
  const Case cases[] = {
      {R"({})", 5000, false},
      {R"({"stale_after_ms": 1000})", 1000, false},
      {R"({"stale_after_ms": 600000})", 600000, false},
      {R"({"stale_after_ms": 999})", 5000, true},
      {R"({"stale_after_ms": 600001})", 5000, true},
      {R"({"stale_after_ms": -5000})", 5000, true},
      {R"({"stale_after_ms": 99999999999999})", 5000, true},
      {R"({"stale_after_ms": 2500.5})", 5000, true},
      {R"({"stale_after_ms": "2500"})", 5000, true},
      {R"({"stale_after_ms": null})", 5000, true},
      {R"([2500])", 5000, true},
      {"not json", 5000, true},
      {R"({"feed_health": false, "stale_after_ms": 2000})", 2000, false, false},
      {R"({"feed_health": 0})", 5000, true},
      {R"({"record": true})", 5000, false, true, true},
      {R"({"record": "yes"})", 5000, true},
      {R"({"chart": true})", 5000, false, true, false, true},
      {R"({"chart": {"minutes": 15}})", 5000, true},
      {R"({"zoom_percent": 50, "high_contrast": true})", 5000, false, true, false, false, 50, true},
      {R"({"zoom_percent": 300})", 5000, false, true, false, false, 300},
      {R"({"zoom_percent": 40})", 5000, true},
      {R"({"zoom_percent": 310})", 5000, true},
      {R"({"zoom_percent": 125})", 5000, true},
      {R"({"zoom_percent": 150.0})", 5000, true},
      {R"({"zoom_percent": "150"})", 5000, true},
      {R"({"high_contrast": 1})", 5000, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    const ViewSettings s = tarnwick_gui::parse_view_settings(c.text, warnings);
    EXPECT_EQ(s.stale_after_ms, c.stale_after_ms) << c.text;
    EXPECT_EQ(s.feed_health, c.feed_health) << c.text;
    EXPECT_EQ(s.record, c.record) << c.text;
    EXPECT_EQ(s.chart, c.chart) << c.text;
    EXPECT_EQ(s.zoom_percent, c.zoom_percent) << c.text;
    EXPECT_EQ(s.high_contrast, c.high_contrast) << c.text;
    // Exactly one warning per bad text, even when the whole document is unusable, as with an array
    // or "not json".
    EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u) << c.text;
  }
}

TEST(ViewSettings, RecordingsLimitIsAWholeNumberOfMib) {
  const std::string rule = "recordings_limit_mib must be a whole number of MiB from 1 to 2147483647";
  struct Case {
    const char* text;
    int limit;
    bool warned;
  };
  // 2147483647 is the largest value a 32-bit int holds; one more must be refused, not wrapped to a
  // negative limit.
  const Case cases[] = {
      {R"({})", 10240, false},
      {R"({"recordings_limit_mib": 1})", 1, false},
      {R"({"recordings_limit_mib": 2147483647})", 2147483647, false},
      {R"({"recordings_limit_mib": 0})", 10240, true},
      {R"({"recordings_limit_mib": -5})", 10240, true},
      {R"({"recordings_limit_mib": 2147483648})", 10240, true},
      {R"({"recordings_limit_mib": 512.5})", 10240, true},
      {R"({"recordings_limit_mib": "512"})", 10240, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    EXPECT_EQ(tarnwick_gui::parse_view_settings(c.text, warnings).recordings_limit_mib, c.limit) << c.text;
    // Has to stop the test on a mismatch, since warnings[0] is read next.
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u) << c.text;
    if (c.warned) {
      EXPECT_NE(warnings[0].find(rule + "; using 10240"), std::string::npos) << warnings[0];
    }
  }
}

// The montage's members as a user may have left them: what can be used is,
// the rest keeps its default (off) with a warning each; a round trip keeps them.
TEST(ViewSettings, MontageMembersThatCannotBeUsedStayOff) {
  std::vector<std::string> warnings;
  const auto v = tarnwick_gui::parse_view_settings(
      R"({"large_size": 1500, "large_size_median": -2, "large_print": "big", "min_print": 300,)"
      R"( "mm_focus": true, "inside_panel": 1,)"
      R"( "mm_marks": {"ABAT": ["GSCO", "NITE"], "XYZ": ["A", "B", "C", "D"], "Q": "GSCO", "EMPTY": []}})",
      warnings);
  EXPECT_EQ(v.large_size, 1500);
  EXPECT_EQ(v.large_size_median, 0);
  EXPECT_EQ(v.large_print, 0);
  EXPECT_EQ(v.min_print, 300);
  EXPECT_TRUE(v.mm_focus);
  EXPECT_FALSE(v.inside_panel);
  EXPECT_EQ(v.mm_marks, (std::map<std::string, std::vector<std::string>>{{"ABAT", {"GSCO", "NITE"}}}));
  // The five are large_size_median, large_print, inside_panel, and the marks of XYZ (four names)
  // and Q (a string, not a list). The empty list under EMPTY is dropped without a warning.
  EXPECT_EQ(warnings.size(), 5u) << ::testing::PrintToString(warnings);
  // A known member with a bad value is not carried along as an unknown one, so the next save does
  // not write it back.
  EXPECT_EQ(v.unknown_members, "{}");

  std::vector<std::string> again;
  // The text made from the cleaned settings must parse to an equal struct with no warnings, since
  // the bad values are already replaced by defaults.
  EXPECT_EQ(tarnwick_gui::parse_view_settings(tarnwick_gui::view_settings_text(v), again), v);
  EXPECT_TRUE(again.empty());
}

TEST(ViewSettings, SavingRefusesOutOfRangeWithTheRule) {
  for (const int bad : {0, 999, 600001}) {
    ViewSettings s;
    s.stale_after_ms = bad;
    // No path is given, yet the save fails: the values are checked even when there is nowhere to
    // write.
    const auto st = tarnwick_gui::save_view_settings(std::nullopt, s);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error(), "stale_after_ms must be a whole number of milliseconds from 1000 to 600000");
  }
  // 105 is within 50 to 300 but off the step of 10; 0 and 40 are on the step but too low.
  for (const int bad : {0, 40, 105, 310}) {
    ViewSettings s;
    s.zoom_percent = bad;
    const auto st = tarnwick_gui::save_view_settings(std::nullopt, s);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error(), "zoom_percent must be a multiple of 10 from 50 to 300");
  }
}

TEST_F(ViewSettingsFile, LivesBesideTheSharedFileAndKeepsUnknownMembers) {
  const auto path = tarnwick_gui::view_config_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir() / "tarnwick-gui-view.json");

  // "layout" and "zeta" are members the settings do not know; one is nested and one a list, to
  // show that whole values survive.
  write(R"({"stale_after_ms": 7000, "layout": {"minutes": 15}, "zeta": [1, 2]})");
  ViewSettings s = tarnwick_gui::load_view_settings(path);
  EXPECT_EQ(s.stale_after_ms, 7000);
  s.stale_after_ms = 8000;
  ASSERT_TRUE(tarnwick_gui::save_view_settings(path, s));

  // Pins the exact bytes: members in alphabetical order with the unknown ones sorted in among
  // them, defaults written out, two-space indents and a final newline. A new setting changes this
  // text.
  EXPECT_EQ(read(*path),
            "{\n  \"chart\": false,\n  \"feed_health\": true,\n  \"high_contrast\": false,\n  "
            "\"inside_panel\": false,\n  \"large_print\": 0,\n  \"large_size\": 0,\n  "
            "\"large_size_median\": 0,\n  "
            "\"layout\": {\n    \"minutes\": 15\n  },\n  "
            "\"min_print\": 0,\n  \"mm_focus\": false,\n  \"mm_marks\": {},\n  "
            "\"record\": false,\n  "
            "\"recordings_limit_mib\": 10240,\n  "
            "\"stale_after_ms\": 8000,\n  "
            "\"zeta\": [\n    1,\n"
            "    2\n  ],\n  \"zoom_percent\": 100\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // Only the owner may read or write the saved file; the mask drops the file type bits from the
  // mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir() / "tarnwick-gui.json")) << "the shared settings file is not touched";
  // Counts the folder's entries: the settings file must be the only one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1) << "no temporary file left";
}

TEST_F(ViewSettingsFile, LoadingWarnsOncePerUnusableValueAndMissingFileIsQuiet) {
  // Capture starts before the first load, so the emptiness check below covers it.
  auto log = tarnwick::testing::capture_log("tarnwick_gui");
  EXPECT_EQ(tarnwick_gui::load_view_settings(tarnwick_gui::view_config_path()).stale_after_ms, 5000);
  EXPECT_TRUE(log->lines().empty());

  write(R"({"stale_after_ms": 50})");
  EXPECT_EQ(tarnwick_gui::load_view_settings(tarnwick_gui::view_config_path()).stale_after_ms, 5000);
  const auto warned = log->lines_with("stale_after_ms");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find(" WARN "), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("ignoring stale_after_ms 50"), std::string::npos) << warned[0];
}

// A file this version cannot read is kept beside before a save replaces it;
// one that parsed, or holds nothing, is not.
TEST_F(ViewSettingsFile, ASaveOverAFileThatDidNotParseKeepsItBeside) {
  // What decides is whether the text parses to a JSON object: a valid array or string is kept
  // aside like broken text. The last row parses, so its out-of-range zoom alone does not call for
  // a copy.
  struct Case {
    const char* text;
    bool kept;
  } cases[] = {
      {"{\"zoom_percent\": 150,\n  \"layout\": 2,\n}\n", true},  // a trailing comma
      {"{\"zoom_percent\": 150", true},
      {"[1, 2]", true},
      {"\"zoom_percent\"", true},
      {"{\"name\": \"\xff\"}", true},  // not UTF-8
      {"", false},
      {" \n", false},
      {"{\"zoom_percent\": 40, \"future\": 1}", false},
  };
  const auto path = tarnwick_gui::view_config_path();
  const fs::path copy = dir() / "tarnwick-gui-view.json.bad";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Clears away the copy an earlier row made, which would otherwise fail the rows that expect
    // none.
    fs::remove_all(dir());
    write(c.text);
    // The original is made readable by others, so the 0600 found on the copy below cannot simply
    // have come from it.
    fs::permissions(*path, fs::perms(0644));
    auto log = tarnwick::testing::capture_log("tarnwick_gui");
    // Text that did not parse still loads as usable settings, so the save that follows would
    // replace the user's file.
    ViewSettings s = tarnwick_gui::load_view_settings(path);
    s.zoom_percent = 110;
    ASSERT_TRUE(tarnwick_gui::save_view_settings(path, s));
    EXPECT_EQ(nlohmann::json::parse(read(*path))["zoom_percent"], 110);
    const auto warned = log->lines_with(".bad");
    if (!c.kept) {
      EXPECT_FALSE(fs::exists(copy));
      EXPECT_TRUE(warned.empty());
      continue;
    }
    // The copy holds the user's text byte for byte, including the byte that is not UTF-8.
    EXPECT_EQ(read(copy), c.text);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(" WARN "), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find(copy.string()), std::string::npos) << warned[0];
    // The file is the program's own now: the next save leaves the copy alone.
    s.zoom_percent = 120;
    ASSERT_TRUE(tarnwick_gui::save_view_settings(path, s));
    EXPECT_EQ(read(copy), c.text);
    // Still one line in total: the second save neither copied nor warned again.
    EXPECT_EQ(log->lines_with(".bad").size(), 1u);
  }
}

// A copy that cannot be made stops the save: the file stays as the user left it.
TEST_F(ViewSettingsFile, ASaveThatCannotKeepTheCopyWritesNothing) {
  const auto path = tarnwick_gui::view_config_path();
  write("{oops");
  // A folder with something in it occupies the copy's name, so no file can be written there or
  // renamed over it.
  fs::create_directories(dir() / "tarnwick-gui-view.json.bad" / "in-the-way");
  // Nothing was loaded first, so the save itself has to find out that the file on disk does not
  // parse.
  const auto saved = tarnwick_gui::save_view_settings(path, ViewSettings{});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("could not be kept as " + (dir() / "tarnwick-gui-view.json.bad").string() + ": "),
            std::string::npos)
      << saved.error();
  EXPECT_EQ(read(*path), "{oops");
}

TEST_F(ViewSettingsFile, NoHomeMeansNoFile) {
  // Must come before the path is asked for, as the path depends on HOME.
  unsetenv("HOME");
  EXPECT_FALSE(tarnwick_gui::view_config_path());
  EXPECT_EQ(tarnwick_gui::load_view_settings(std::nullopt).stale_after_ms, 5000);
  // With no path, valid settings count as saved although nothing is written; only out-of-range
  // ones give an error.
  EXPECT_TRUE(tarnwick_gui::save_view_settings(std::nullopt, ViewSettings{}));
}

}  // namespace
