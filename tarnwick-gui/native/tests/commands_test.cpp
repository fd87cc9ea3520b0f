// The application's command table through the real dispatcher on a recording
// host: JSON in, JSON text out, the page's events and the window's operations
// as the host recorded them.

#include "commands.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "helpers/session.hpp"
#include "settings.hpp"
#include "state.hpp"
#include "symbol.hpp"
#include "view_settings.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using nlohmann::json;
using tarnwick::testing::eventually;
using tarnwick_gui::AppHandle;
using tarnwick_gui::AppState;
namespace fs = std::filesystem;

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Fixture for tests that call commands by name inside a running session. The base class supplies
// the temporary home, the log and the recording host; a test adjusts params_ or commands_ first
// and then does its work in the callback it passes to run_session.
class CommandsTest : public tarnwick_gui::testing::SessionTest {
 protected:
  CommandsTest() {
    // Set in the constructor so that the values are in place before a test starts its session. The
    // absent api_key shows up as an empty string in get_settings.
    params_.settings = {.remote = "ws://relay/l2",
                        .luld_ws_url = "ws://relay/luld",
                        .protocol = "ws",
                        .quic_url = "quic://relay:4433",
                        .api_key = std::nullopt};
  }

  std::string log_text() { return log_->text(); }

  // The result's JSON text, or "error: " and the error text.
  std::string call(const std::string& name, const std::string& args = "{}") {
    // Malformed args make json::parse throw, which fails the test. The error prefix cannot be
    // mistaken for a result, because no JSON text starts with the letter e. A command with nothing
    // to report answers with the text "null".
    auto r = host().call(name, json::parse(args), 10s);
    return r.ok() ? r.value() : "error: " + r.error();
  }
};

// The ten in their order, then the program's own view preferences after them.
TEST(CommandTable, TheTenCommandsInTheirOrderThenTheViewOnes) {
  // Compares the whole vector, so an added, dropped or moved command fails here and the list has
  // to be changed along with the table.
  EXPECT_EQ(tarnwick_gui::page_commands().names(),
            (std::vector<std::string>{
                "connect",           "disconnect",         "set_depth",     "set_stats_visible", "set_always_on_top",
                "set_luld_enabled",  "get_state",          "get_settings",  "save_settings",     "close_window",
                "get_view_settings", "save_view_settings", "set_recording", "export_trades",     "set_chart_open",
                "set_zoom",          "set_high_contrast",  "save_montage",  "set_focus_marks",   "set_inside_panel",
                "new_window"}));
}

TEST(CleanSymbol, TrimsAndUpperCases) {
  struct Case {
    const char* typed;
    const char* clean;
  } cases[] = {{"aapl", "AAPL"}, {"  msft ", "MSFT"}, {"\tbrk.b\n", "BRK.B"}, {"   ", ""}, {"", ""}, {"a b", "A B"}};
  // Blanks go from both ends but stay inside: "a b" becomes "A B". Text that is all blanks comes
  // out empty, which is what connect refuses further down.
  for (const auto& c : cases) EXPECT_EQ(tarnwick_gui::clean_symbol(c.typed), c.clean) << c.typed;
}

TEST_F(CommandsTest, StateCommandsAndTheirArgumentChecks) {
  // With true the session has its application state in place; the last test passes false to see
  // the commands without it.
  run_session(true, [&](const AppHandle& app) {
    auto state = app.state<AppState>();
    ASSERT_TRUE(state);

    // Compared as text rather than parsed, so the order of the members is checked too.
    EXPECT_EQ(call("get_state"), R"({"symbol":null,"connected":false,"depth":15,"ibkr_rows":10,"company_info":null,)"
                                 R"("stats_visible":true,"always_on_top":false,"luld_enabled":false})");
    EXPECT_EQ(call("get_settings"), R"({"remote":"ws://relay/l2","api_key":"","luld_ws_url":"ws://relay/luld"})");

    // Read on both sides of the call to show that set_depth itself raises the flag, and does so
    // even though the 3 asked for is stored as 10.
    EXPECT_FALSE(state->depth_changed.load());
    EXPECT_EQ(call("set_depth", R"({"depth": 3})"), "null");
    EXPECT_TRUE(state->depth_changed.load());
    EXPECT_EQ(json::parse(call("get_state"))["depth"], 10) << "never below 10";
    EXPECT_EQ(call("set_depth", R"({"depth": 50})"), "null");
    // Kept as text and compared after the rejected calls, to prove that none of them altered the
    // state.
    const std::string before = call("get_state");
    EXPECT_EQ(json::parse(before)["depth"], 50);

    // Rejected before any handler runs, and nothing changes.
    struct Rejected {
      // The expected text leaves out the "error: " that call puts in front. The rows cover a wrong
      // sign, a fraction, wrong types, missing arguments, a misspelt command and a blank symbol.
      // Names must match exactly: "api_key" does not stand in for "apiKey", nor "get_State" for
      // "get_state".
      const char* command;
      const char* args;
      const char* error;
    } rejected[] = {
        {"set_depth", R"({"depth": -1})", R"(command set_depth: argument "depth" must be an unsigned integer, got -1)"},
        {"set_depth", R"({"depth": 12.5})",
         R"(command set_depth: argument "depth" must be an unsigned integer, got 12.5)"},
        {"set_depth", R"({})", R"(command set_depth: missing argument "depth")"},
        {"connect", R"({"symbol": "X"})", R"(command connect: missing argument "depth")"},
        {"connect", R"({"symbol": 5, "depth": 20})", R"(command connect: argument "symbol" must be a string, got 5)"},
        {"set_stats_visible", R"({"visible": "no"})",
         R"(command set_stats_visible: argument "visible" must be a boolean, got "no")"},
        {"set_always_on_top", R"({"on": true})", R"(command set_always_on_top: missing argument "enabled")"},
        {"save_settings", R"({"remote": "ws://x", "api_key": "k", "luldWsUrl": "ws://y"})",
         R"(command save_settings: missing argument "apiKey")"},
        {"get_State", R"({})", R"(unknown command "get_State")"},
        {"connect", R"({"symbol": " \t ", "depth": 20})", "Symbol cannot be empty"},
    };
    for (const auto& r : rejected) {
      EXPECT_EQ(call(r.command, r.args), std::string("error: ") + r.error) << r.command << " " << r.args;
    }
    EXPECT_EQ(call("get_state"), before);
    // The settings directory does not exist until something is saved, so its absence shows that
    // the rejected save_settings wrote nothing.
    EXPECT_FALSE(fs::exists(home_ / ".config")) << "no file written by a rejected save";

    // Both arguments are normalised on the way in: " aapl\t" becomes AAPL and a depth of 3 is
    // raised to 10, as the state below shows.
    EXPECT_EQ(call("connect", R"({"symbol": " aapl\t", "depth": 3})"), "null");
    EXPECT_EQ(call("set_stats_visible", R"({"visible": false})"), "null");
    EXPECT_EQ(call("set_always_on_top", R"({"enabled": true})"), "null");
    EXPECT_EQ(call("set_luld_enabled", R"({"enabled": true})"), "null");
    EXPECT_EQ(call("get_state"), R"({"symbol":"AAPL","connected":true,"depth":10,"ibkr_rows":10,"company_info":null,)"
                                 R"("stats_visible":false,"always_on_top":true,"luld_enabled":true})");

    EXPECT_EQ(call("disconnect"), "null");
    // Waits for the second event before comparing the list, so the check does not depend on the
    // event being recorded by the time disconnect answers.
    EXPECT_TRUE(host().wait_count("connection-status", 2, 5s));
    EXPECT_EQ(host().payloads("connection-status"),
              json::parse(R"([{"connected":true,"symbol":"AAPL","ibkr_rows":10},)"
                          R"({"connected":false,"symbol":"AAPL","ibkr_rows":10}])"));
    EXPECT_EQ(json::parse(call("get_state"))["symbol"], "AAPL") << "a disconnect keeps the symbol";
  });
  // Runs over the log of the whole session, so the rejected calls above must not have been logged
  // as errors either.
  EXPECT_EQ(log_text().find("ERROR"), std::string::npos) << log_text();
}

// The view preferences: whatever the threshold field holds gets the rule's
// text, and a save writes the view file alone.
TEST_F(CommandsTest, ViewSettingsRefuseWithTheRuleAndWriteTheirOwnFile) {
  run_session(true, [&](const AppHandle&) {
    EXPECT_EQ(
        call("get_view_settings"),
        R"({"feed_health":true,"stale_after_ms":5000,"record":false,"recording":{"state":"off","file":"","dropped":0,"error":"","seq":0},"chart":false,"chart_width":480,"zoom_percent":100,"high_contrast":false,"large_size":0,"large_size_median":0,"large_print":0,"min_print":0,"mm_focus":false,"mm_marks":{},"inside_panel":false})");
    const std::string rule = "error: stale_after_ms must be a whole number of milliseconds from 1000 to 600000";
    // The threshold travels as the text typed into the field, so the command has to parse it. 999
    // and 600001 lie just outside the range, "1e4" and "2500.5" are numbers but not plain whole
    // ones, and the last is too large for 64 bits.
    for (const char* typed : {"999", "600001", "", "  ", "abc", "2500.5", "-1", "1e4", "99999999999999999999"}) {
      // feedHealth is sent as false with each bad threshold. The later answer still says true,
      // which shows that a refused save keeps neither value.
      const json args = {{"staleAfterMs", typed}, {"feedHealth", false}};
      EXPECT_EQ(call("save_view_settings", args.dump()), rule) << typed;
    }
    EXPECT_FALSE(fs::exists(home_ / ".config")) << "nothing written by a refused save";
    EXPECT_EQ(
        call("get_view_settings"),
        R"({"feed_health":true,"stale_after_ms":5000,"record":false,"recording":{"state":"off","file":"","dropped":0,"error":"","seq":0},"chart":false,"chart_width":480,"zoom_percent":100,"high_contrast":false,"large_size":0,"large_size_median":0,"large_print":0,"min_print":0,"mm_focus":false,"mm_marks":{},"inside_panel":false})");

    // Blanks around the number are accepted: " 2500 " is stored as 2500.
    EXPECT_EQ(call("save_view_settings", R"({"staleAfterMs": " 2500 ", "feedHealth": false})"), "null");
    EXPECT_EQ(
        call("get_view_settings"),
        R"({"feed_health":false,"stale_after_ms":2500,"record":false,"recording":{"state":"off","file":"","dropped":0,"error":"","seq":0},"chart":false,"chart_width":480,"zoom_percent":100,"high_contrast":false,"large_size":0,"large_size_median":0,"large_print":0,"min_print":0,"mm_focus":false,"mm_marks":{},"inside_panel":false})");
    const auto dir = home_ / ".config" / "larkspan";
    // Parsed before comparing, so member order in the file does not matter. The file and the
    // answer differ on purpose: recordings_limit_mib is only in the file, while the recording
    // status and chart_width are only in the answer.
    EXPECT_EQ(
        json::parse(std::ifstream(dir / "tarnwick-gui-view.json")),
        json::parse(
            R"({"chart":false,"feed_health":false,"record":false,"recordings_limit_mib":10240,"stale_after_ms":2500,)"
            R"("zoom_percent":100,"high_contrast":false,"large_size":0,"large_size_median":0,"large_print":0,)"
            R"("min_print":0,"mm_focus":false,"mm_marks":{},"inside_panel":false})"));
    EXPECT_FALSE(fs::exists(dir / "tarnwick-gui.json")) << "the shared file is not touched";

    // Recording is switched and kept with the other view preferences; the threshold stays.
    const json on = json::parse(call("set_recording", R"({"enabled": true})"));
    // The command answers with the recording status itself, the same kind of object that
    // get_view_settings nests under "recording".
    EXPECT_EQ(on["state"], "on");
    EXPECT_EQ(json::parse(call("get_view_settings"))["record"], true);
    EXPECT_EQ(
        json::parse(std::ifstream(dir / "tarnwick-gui-view.json")),
        json::parse(
            R"({"chart":false,"feed_health":false,"record":true,"recordings_limit_mib":10240,"stale_after_ms":2500,)"
            R"("zoom_percent":100,"high_contrast":false,"large_size":0,"large_size_median":0,"large_print":0,)"
            R"("min_print":0,"mm_focus":false,"mm_marks":{},"inside_panel":false})"));
    EXPECT_EQ(json::parse(call("set_recording", R"({"enabled": false})"))["state"], "off");
    EXPECT_EQ(json::parse(std::ifstream(dir / "tarnwick-gui-view.json"))["record"], false);

    // The chart pane: saved, and asking again for the state it is in changes nothing.
    for (const bool open : {true, true, false}) {
      // The second true asks for the state the pane is already in, and must give the same answer,
      // file and settings as the first.
      const json args = {{"open", open}};
      EXPECT_EQ(json::parse(call("set_chart_open", args.dump())), json({{"chart", open}, {"chart_width", 480}}));
      EXPECT_EQ(json::parse(std::ifstream(dir / "tarnwick-gui-view.json"))["chart"], open);
      EXPECT_EQ(json::parse(call("get_view_settings"))["chart"], open);
    }

    // The zoom: a level off the steps or out of range is refused with the rule, however large.
    for (const char* asked : {"0", "40", "155", "310", "18446744073709551615"}) {
      EXPECT_EQ(call("set_zoom", std::string(R"({"percent": )") + asked + "}"),
                "error: zoom_percent must be a multiple of 10 from 50 to 300")
          << asked;
    }
    // Still the default after five refusals; the accepted 150 then has to appear in the answer,
    // the file and the settings.
    EXPECT_EQ(json::parse(std::ifstream(dir / "tarnwick-gui-view.json"))["zoom_percent"], 100);
    EXPECT_EQ(json::parse(call("set_zoom", R"({"percent": 150})")), json({{"zoom_percent", 150}}));
    EXPECT_EQ(json::parse(std::ifstream(dir / "tarnwick-gui-view.json"))["zoom_percent"], 150);
    EXPECT_EQ(json::parse(call("get_view_settings"))["zoom_percent"], 150);

    EXPECT_EQ(json::parse(call("set_high_contrast", R"({"enabled": true})")), json({{"high_contrast", true}}));
    EXPECT_EQ(json::parse(std::ifstream(dir / "tarnwick-gui-view.json"))["high_contrast"], true);
    EXPECT_EQ(json::parse(call("get_view_settings"))["high_contrast"], true);
  });
}

// Adds to the fixture a view settings file prepared before the session, and the path where a copy
// of an unreadable one is kept.
class ViewFileTest : public CommandsTest {
 protected:
  fs::path dir() const { return home_ / ".config" / "larkspan"; }
  fs::path file() const { return dir() / "tarnwick-gui-view.json"; }
  fs::path bad_copy() const { return dir() / "tarnwick-gui-view.json.bad"; }

  // The file as a user left it, loaded as the program loads it at start.
  void start_with(const std::string& text) {
    // Must run before run_session, because the session takes its view settings from params_.
    fs::create_directories(dir());
    // The temporary stream closes at the end of this statement, so the text is on disk before it
    // is loaded below.
    std::ofstream(file(), std::ios::binary) << text;
    // Readable by others on purpose: when the copy turns out to be 0600, that mode cannot have
    // been taken over from this file.
    fs::permissions(file(), fs::perms(0644));
    params_.view = tarnwick_gui::load_view_settings(tarnwick_gui::view_config_path());
  }
};

// A file with a syntax error is kept beside, owner-only, before the first
// change writes over it; later changes leave the copy alone.
TEST_F(ViewFileTest, AFileThatDidNotParseIsKeptBesideBeforeTheFirstChange) {
  // The comma after the layout object is the syntax error. The rest is well formed, so it stands
  // for a small slip in a file edited by hand.
  const std::string typo = "{\n  \"zoom_percent\": 150,\n  \"layout\": {\"minutes\": 15},\n}\n";
  start_with(typo);
  run_session(true, [&](const AppHandle&) {
    EXPECT_FALSE(fs::exists(bad_copy())) << "nothing is copied before a change";
    EXPECT_EQ(json::parse(call("set_zoom", R"({"percent": 110})")), json({{"zoom_percent", 110}}));
    // The copy must hold the exact bytes, broken syntax included, so the user can still recover
    // what was typed.
    EXPECT_EQ(read_file(bad_copy()), typo);
    struct stat st {};
    ASSERT_EQ(::stat(bad_copy().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(json::parse(read_file(file()))["zoom_percent"], 110);

    EXPECT_EQ(json::parse(call("set_high_contrast", R"({"enabled": true})")), json({{"high_contrast", true}}));
    EXPECT_EQ(json::parse(read_file(file()))["high_contrast"], true);
    EXPECT_EQ(read_file(bad_copy()), typo) << "the copy stays as it was";
  });
  // Read after the session and two changes: a single line naming the copy means it was made once,
  // and it has to be a warning that gives the full path.
  const auto kept = log_->lines_with(".bad");
  ASSERT_EQ(kept.size(), 1u) << log_text();
  EXPECT_NE(kept[0].find(" WARN "), std::string::npos) << kept[0];
  EXPECT_NE(kept[0].find(bad_copy().string()), std::string::npos) << kept[0];
}

// Members this version does not know go back into the file with every change.
TEST_F(ViewFileTest, MembersThisVersionDoesNotKnowSurviveEveryChange) {
  // "layout" and "zz_next" stand for the unknown members, one an object and one an array, so
  // nested content is checked as well.
  start_with(R"({"feed_health": false, "layout": {"minutes": 15}, "zoom_percent": 120, "zz_next": [1, "two"]})");
  // The rows run in order within one session and build on each other: the first set_focus_marks
  // stores marks for ABAT, and the second clears them with an empty list, which removes the
  // symbol's entry and leaves an empty object.
  struct Change {
    const char* command;
    const char* args;
    const char* member;
    // Held as JSON because the members differ in type. For the marks, " abat " is stored as ABAT
    // and "GSCO,NITE,GSCO" as two names, the repeat dropped and the order kept.
    json value;
  } changes[] = {
      {"set_zoom", R"({"percent": 130})", "zoom_percent", 130},
      {"set_high_contrast", R"({"enabled": true})", "high_contrast", true},
      {"set_chart_open", R"({"open": true})", "chart", true},
      {"save_view_settings", R"({"staleAfterMs": "3000", "feedHealth": true})", "stale_after_ms", 3000},
      {"set_recording", R"({"enabled": false})", "record", false},
      {"save_montage",
       R"({"largeSize": "2000", "largeSizeMedian": "3", "largePrint": "5000", "minPrint": " 100 ", "focus": true})",
       "min_print", 100},
      {"set_focus_marks",
       R"({"symbol": " abat ", "marks": "GSCO,NITE,GSCO"})",
       "mm_marks",
       {{"ABAT", {"GSCO", "NITE"}}}},
      {"set_focus_marks", R"({"symbol": "ABAT", "marks": ""})", "mm_marks", json::object()},
      {"set_inside_panel", R"({"open": true})", "inside_panel", true},
  };
  run_session(true, [&](const AppHandle&) {
    for (const auto& c : changes) {
      // rfind with position 0 can match only at the start, so this asks whether the answer begins
      // with "error".
      EXPECT_EQ(call(c.command, c.args).rfind("error", 0), std::string::npos) << c.command;
      // Read again after every command, since each one rewrites the file and any of them could
      // drop the unknown members.
      const json saved = json::parse(read_file(file()));
      EXPECT_EQ(saved[c.member], c.value) << c.command;
      EXPECT_EQ(saved["layout"], json({{"minutes", 15}})) << c.command;
      EXPECT_EQ(saved["zz_next"], json({1, "two"})) << c.command;
    }
  });
  EXPECT_FALSE(fs::exists(bad_copy())) << "a file that parsed is not copied";
}

// The montage's preferences: as typed, every threshold is checked before any
// is kept, and marks beyond three or names that cannot be one are refused.
TEST_F(ViewFileTest, MontagePreferencesAreCheckedBeforeTheyAreKept) {
  // Each save_montage row has one bad field and valid others, so the error must name that field.
  // 1000000001 is one above the limit. The marks rows try four names, a name with a space, an
  // empty name between two commas, and a blank symbol.
  struct Refusal {
    const char* command;
    json args;
    const char* error;
  } refusals[] = {
      {"save_montage",
       {{"largeSize", "-1"}, {"largeSizeMedian", "0"}, {"largePrint", "0"}, {"minPrint", "0"}, {"focus", true}},
       "large_size must be a whole number of shares from 0 to 1000000000"},
      {"save_montage",
       {{"largeSize", "0"}, {"largeSizeMedian", "1.5"}, {"largePrint", "0"}, {"minPrint", "0"}, {"focus", true}},
       "large_size_median must be a whole number from 0 to 1000"},
      {"save_montage",
       {{"largeSize", "0"}, {"largeSizeMedian", "0"}, {"largePrint", "1000000001"}, {"minPrint", "0"}, {"focus", true}},
       "large_print must be a whole number of shares from 0 to 1000000000"},
      {"save_montage",
       {{"largeSize", "0"}, {"largeSizeMedian", "0"}, {"largePrint", "0"}, {"minPrint", "lots"}, {"focus", true}},
       "min_print must be a whole number of shares from 0 to 1000000000"},
      {"set_focus_marks", {{"symbol", "ABAT"}, {"marks", "A,B,C,D"}}, "at most 3 market makers are marked at once"},
      {"set_focus_marks",
       {{"symbol", "ABAT"}, {"marks", "GS CO"}},
       "a market maker's mark must be 1 to 16 printable characters without spaces"},
      {"set_focus_marks",
       {{"symbol", "ABAT"}, {"marks", "A,,B"}},
       "a market maker's mark must be 1 to 16 printable characters without spaces"},
      {"set_focus_marks", {{"symbol", "  "}, {"marks", "GSCO"}}, "marks need a symbol"},
  };
  run_session(true, [&](const AppHandle&) {
    for (const auto& r : refusals) {
      EXPECT_EQ(call(r.command, r.args.dump()), std::string("error: ") + r.error) << r.args;
    }
    // This test never calls start_with, so the file would exist only if one of the refused changes
    // had written it.
    EXPECT_FALSE(fs::exists(file())) << "nothing written by a refused change";
    // The values in memory are checked too, because a refusal that skipped the file could still
    // have changed them.
    const json view = json::parse(call("get_view_settings"));
    EXPECT_EQ(view["large_size"], 0);
    EXPECT_EQ(view["mm_marks"], json::object());
  });
}

// Zoom levels asked for at once, as a quick burst of notches can: whichever is
// taken last is the level of the file, the state and the window alike.
TEST_F(ViewFileTest, ZoomsAskedAtOnceLeaveTheWindowAtTheSavedLevel) {
  run_session(true, [&](const AppHandle&) {
    for (int round = 0; round < 15; ++round) {
      SCOPED_TRACE(round);
      std::vector<std::future<std::string>> calls;
      for (int i = 0; i < 6; ++i) {
        // Gives levels from 50 to 150 in steps of 10, and the six in a round differ. Round 0 asks
        // for 50, 80, 110, 140, 60 and 90; later rounds start elsewhere in the cycle.
        const int percent = 50 + 10 * ((round * 7 + i * 3) % 11);
        // The async policy gives each call its own thread, so the calls overlap. The level is
        // captured by value because the loop variable it comes from is gone when the thread runs.
        calls.push_back(std::async(std::launch::async, [this, percent] {
          return call("set_zoom", json({{"percent", percent}}).dump());
        }));
      }
      // get waits for its call, so after this loop no zoom of the round is still under way and the
      // three places can be compared.
      for (auto& c : calls) EXPECT_EQ(c.get().rfind("error", 0), std::string::npos);
      const int saved = json::parse(read_file(file()))["zoom_percent"];
      EXPECT_EQ(json::parse(call("get_view_settings"))["zoom_percent"], saved);
      const json level = host().last_window_call("set_zoom");
      ASSERT_TRUE(level.is_number());
      // The window takes a factor where 1.0 is 100 percent. Rounding is needed because a factor
      // such as 1.1 times 100 is not exactly 110 in floating point.
      EXPECT_EQ(std::lround(level.get<double>() * 100), saved) << "the window's zoom";
    }
  });
}

// A recordings folder that cannot be made fails the recording at once; off
// then clears the failure, in the answer and the events, and no status the
// page receives is numbered below the one before. (The badge these statuses
// draw: shell_test's RecordingFailureShowsOnTheBadgeUntilOff.)
TEST_F(CommandsTest, RecordingOffClearsAFailure) {
  const char* old_data = std::getenv("XDG_DATA_HOME");
  // Copied into a string because setenv below may invalidate the pointer from getenv. The optional
  // keeps a variable that was not set apart from one that was set but empty.
  const std::optional<std::string> kept_data = old_data ? std::optional<std::string>(old_data) : std::nullopt;
  std::ofstream(home_ / "in-the-way") << "a file where the folder would go";
  // The path runs through a regular file, so no directory can be created under it. It is set
  // before the session starts, so the recorder meets it on its first attempt.
  setenv("XDG_DATA_HOME", (home_ / "in-the-way" / "data").c_str(), 1);
  run_session(true, [&](const AppHandle&) {
    const auto last_state = [&] {
      // With no event yet this yields a null value, which equals neither "failed" nor "off", so
      // the polling goes on.
      const json rec = host().payloads("recording-status");
      return rec.empty() ? json() : rec.back()["state"];
    };
    const json on = json::parse(call("set_recording", R"({"enabled": true})"));
    // The answer may come before or after the failure is noticed, so the check rules out "off" and
    // does not insist on "on".
    EXPECT_NE(on["state"], "off");
    ASSERT_TRUE(eventually([&] { return last_state() == "failed"; })) << host().payloads("recording-status");
    const json failed = host().payloads("recording-status").back();
    EXPECT_NE(failed["error"].get<std::string>().find("cannot create"), std::string::npos) << failed;

    const json off = json::parse(call("set_recording", R"({"enabled": false})"));
    EXPECT_EQ(off["state"], "off");
    EXPECT_EQ(off["error"], "");
    // Strictly greater: switching off is a new status, and its number must place it after the
    // failure it clears.
    EXPECT_GT(off["seq"].get<std::uint64_t>(), failed["seq"].get<std::uint64_t>());
    // The preference is saved as off as well, not just the status shown to the page.
    EXPECT_EQ(json::parse(std::ifstream(home_ / ".config/larkspan/tarnwick-gui-view.json"))["record"], false);
    EXPECT_EQ(json::parse(call("get_view_settings"))["recording"]["state"], "off");
    ASSERT_TRUE(eventually([&] { return last_state() == "off"; }));
    const json all = host().payloads("recording-status");
    // A change told late carries the state as it is then: never a lower number.
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i]["seq"], all[i - 1]["seq"]) << all;
  });
  // Puts the environment back for the other tests in this process. A failed ASSERT inside the
  // callback returns from the callback alone, so this line is still reached.
  kept_data ? setenv("XDG_DATA_HOME", kept_data->c_str(), 1) : unsetenv("XDG_DATA_HOME");
  // One line in the log, so the failure is reported once and switching off does not repeat it.
  EXPECT_EQ(log_->lines_with(" ERROR tarnwick::recorder: Recording stopped: cannot create").size(), 1u) << log_text();
}

TEST_F(CommandsTest, SaveSettingsWritesTheFileAndKeepsValuesWhenTheWriteFails) {
  run_session(true, [&](const AppHandle&) {
    const fs::path file = home_ / ".config/larkspan/tarnwick-gui.json";
    EXPECT_EQ(call("save_settings", R"({"remote": "ws://new/l2", "apiKey": "", "luldWsUrl": "ws://new/luld"})"),
              "null");
    // Checks the exact text: two-space indent, fixed member order and no newline at the end. The
    // empty apiKey is written as null, and protocol and quic_url, which the command does not take,
    // are carried over from the session's settings.
    EXPECT_EQ(read_file(file),
              "{\n  \"remote\": \"ws://new/l2\",\n  \"api_key\": null,\n  \"luld_ws_url\": \"ws://new/luld\",\n"
              "  \"protocol\": \"ws\",\n  \"quic_url\": \"quic://relay:4433\"\n}");
    EXPECT_EQ(call("get_settings"), R"({"remote":"ws://new/l2","api_key":"","luld_ws_url":"ws://new/luld"})");

    // An empty remote is accepted, and blanks in the key and the URL are kept, unlike the symbol
    // and the view threshold, which are trimmed.
    EXPECT_EQ(call("save_settings", R"({"remote": "", "apiKey": "k ", "luldWsUrl": " ws://l "})"), "null");
    EXPECT_NE(read_file(file).find("\"api_key\": \"k \""), std::string::npos) << "sent values are not trimmed";
    EXPECT_EQ(call("get_settings"), R"({"remote":"","api_key":"k ","luld_ws_url":" ws://l "})");

    // The settings directory replaced by a file: the save fails with the file system's text.
    fs::remove_all(file.parent_path());
    std::ofstream(file.parent_path()) << "not a directory";
    // Makes the same failing save directly to learn the file system's message, so the test does
    // not hard-code text that varies between systems.
    const auto expected = tarnwick_gui::save_settings(tarnwick_gui::config_path(), tarnwick_gui::AppSettings{});
    ASSERT_FALSE(expected.ok());
    EXPECT_EQ(call("save_settings", R"({"remote": "ws://kept", "apiKey": "", "luldWsUrl": "ws://kept/luld"})"),
              "error: " + expected.error());
    EXPECT_EQ(call("get_settings"), R"({"remote":"ws://kept","api_key":"","luld_ws_url":"ws://kept/luld"})")
        << "the new values stay after a failed write";
  });
}

TEST_F(CommandsTest, AlwaysOnTopKeepsTheWindowsValueWhenApplyingFails) {
  // The host lets a running command finish before it stops its runtime, so
  // while this one waits, commands still answer after the window has gone.
  struct Hold {
    // Atomic because the command's coroutine and the test's thread both use these flags. The
    // shared pointer keeps them alive for as long as the stored handler holds its copy.
    std::atomic<bool> started{false};
    std::atomic<bool> released{false};
  };
  auto hold = std::make_shared<Hold>();
  // Added before run_session, so the session's command table already contains it.
  commands_.add("hold", {{}, false, [hold](tarnwick_gui::Invocation) -> asio::awaitable<tarnwick_gui::CommandResult> {
                           hold->started = true;
                           asio::steady_timer timer(co_await asio::this_coro::executor);
                           // At most 400 waits of 10 ms, about 4 seconds, so a test that fails
                           // before releasing it still ends. Each wait suspends the coroutine,
                           // which leaves the runtime free to answer other commands.
                           for (int i = 0; i < 400 && !hold->released; ++i) {
                             timer.expires_after(10ms);
                             co_await timer.async_wait(asio::use_awaitable);
                           }
                           co_return json(nullptr);
                         }});
  run_session(true, [&](const AppHandle& app) {
    EXPECT_EQ(call("set_always_on_top", R"({"enabled": true})"), "null");
    // Called from another thread because call blocks until the command answers. The window is
    // closed only after started is seen, so that the command is surely running by then.
    auto held = std::async(std::launch::async, [&] { return call("hold"); });
    ASSERT_TRUE(eventually([&] { return hold->started.load(); }));
    EXPECT_EQ(call("close_window"), "null");
    ASSERT_TRUE(eventually([&] { return !app.get_window("main"); }, 10s));

    // The window is gone, so applying the value fails and the stored true must stay, instead of
    // turning into the false that was asked for.
    EXPECT_EQ(call("set_always_on_top", R"({"enabled": false})"), "error: the window is closed");
    EXPECT_EQ(json::parse(call("get_state"))["always_on_top"], true) << "the value the window still had";
    // Releasing lets the held command finish at once rather than at its limit, and its normal
    // answer shows that closing the window did not cut it short.
    hold->released = true;
    EXPECT_EQ(held.get(), "null");
  });
}

TEST_F(CommandsTest, CommandsBeforeTheStateExistsAreRejected) {
  // With false the session runs without the application state. The depth sent below is valid, so
  // the error can only come from the missing state, and it names the command that was called.
  run_session(false, [&](const AppHandle&) {
    EXPECT_EQ(call("get_state"), "error: command get_state: the application state is not ready");
    EXPECT_EQ(call("set_depth", R"({"depth": 20})"), "error: command set_depth: the application state is not ready");
  });
}

}  // namespace
