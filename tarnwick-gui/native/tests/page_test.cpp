// The page (index.html, main.js, styles.css) in the app's own web view on the
// test display. One window serves the whole binary: main() runs the shell on the
// main thread and the tests on a driver thread, and each test reloads the page.
// The test's command table records every invoke and answers as the product does.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "../../../tarnwick/tests/test_support.hpp"
#include "commands.hpp"
#include "events.hpp"
#include "helpers/page_zoom.hpp"
#include "helpers/window_capture.hpp"
#include "log.hpp"
#include "payloads.hpp"
#include "shell/shell.hpp"
#include "shell/test_hooks.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarnwick::testing::eventually;

// ---- Shell fixture: the only code here that uses the shell's C++ types ------

// Every invoke the page makes, and the answers the test has set up.
class Recorder {
 public:
  // Called from the command handlers while the tests run on the driver thread, so each access to
  // the lists takes the mutex. The call is stored before the answer is chosen, so refused calls
  // are recorded too. A failure set for a command wins over an answer set for it, and a command
  // with neither gets null.
  tarnwick::Result<json> answer(const std::string& cmd, const json& args) {
    std::lock_guard lock(mutex_);
    calls_.push_back(json{{"cmd", cmd}, {"args", args}});
    if (auto f = failures_.find(cmd); f != failures_.end()) return tarnwick::Error{f->second};
    if (auto a = answers_.find(cmd); a != answers_.end()) return a->second;
    return json(nullptr);
  }
  // Gives the arguments of the recorded calls in the order they came, without the command names.
  // An empty cmd matches every command, so calls().size() counts whatever the page sent. The copy
  // is made under the lock, so a caller can look at it while new calls arrive.
  std::vector<json> calls(const std::string& cmd = "") {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& c : calls_)
      if (cmd.empty() || c["cmd"] == cmd) out.push_back(c["args"]);
    return out;
  }
  // Forgets the calls and the failures but keeps the answers. A test that sets an answer which
  // later tests must not see has to set it back to null itself, and null is also what a command
  // without an answer gets.
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    failures_.clear();
  }
  // Replaces an earlier answer for the command. It is given out for each later call, not just for
  // the next one, and stays in force over a reload of the page.
  void set_answer(const std::string& cmd, json value) {
    std::lock_guard lock(mutex_);
    answers_[cmd] = std::move(value);
  }
  // Holds until the next clear(). An answer set for the same command is hidden meanwhile, not
  // lost, and is given out again afterwards.
  void set_failure(const std::string& cmd, std::string text) {
    std::lock_guard lock(mutex_);
    failures_[cmd] = std::move(text);
  }

 private:
  std::mutex mutex_;
  std::vector<json> calls_;
  std::map<std::string, json> answers_;
  std::map<std::string, std::string> failures_;
};

Recorder recorder;
// Set in the shell's setup before the driver thread starts and reset after that thread has joined,
// so it needs no lock. The helpers below dereference it without a check and must therefore run
// between those two points.
std::optional<tarnwick_gui::AppHandle> app;
// Installed in main() before the window opens, so lines from the page's first start are kept as
// well. Nothing here empties it between tests: a check that a text was logged should use a text no
// earlier test causes.
std::shared_ptr<tarnwick::testing::LogCapture> log_sink;

// The product's commands with their parameters, so an argument of the wrong
// name or type from the page is rejected as it would be in the product; the
// recorder answers in place of their handlers.
tarnwick_gui::CommandTable page_test_commands() {
  using tarnwick_gui::CommandResult;
  using tarnwick_gui::Invocation;
  // The table is built from the product's own by name, so a command added there is accepted here
  // without a change to the tests. A handler captures its name by value, because the loop variable
  // is gone by the time the handler runs.
  const tarnwick_gui::CommandTable product = tarnwick_gui::page_commands();
  tarnwick_gui::CommandTable table;
  for (const auto& name : product.names()) {
    table.add(name, {product.find(name).value()->params, false,
                     [name](Invocation inv) -> boost::asio::awaitable<CommandResult> {
                       // A failure leaves the handler as an Error, which the page sees as a
                       // rejected invoke; any other value becomes the command's result.
                       tarnwick::Result<json> answer = recorder.answer(name, inv.args);
                       if (!answer.ok()) co_return tarnwick::Error{answer.error()};
                       CommandResult result = answer.value();
                       co_return result;
                     }});
  }
  // Ends the session; the page's own close_window is only recorded.
  table.add("test_close", {{}, false, [](Invocation inv) -> boost::asio::awaitable<CommandResult> {
                             // The close is awaited inside the command, so that its error can be
                             // handed back. With on_close set to quit_loop in run_in_window, a
                             // closed window is what lets run_shell return.
                             auto status = co_await inv.window->close();
                             if (!status) co_return tarnwick::Error{status.error()};
                             co_return json(nullptr);
                           }});
  return table;
}

// Evaluates a script and gives nothing on an error or a timeout, without failing a test. Callers
// need that while a page is loading or being replaced, when an evaluation may be lost; page() is
// the strict form. The prelude is not added here, so scripts passed in have to spell out
// document.getElementById.
std::optional<json> try_page(const std::string& body, std::chrono::milliseconds limit = 10s) {
  auto r = tarnwick_gui::shell::evaluate_in_page(*app, body, limit);
  if (!r.ok()) return std::nullopt;
  return r.value();
}

// Does not wait for the page. A test that goes on to look at the effect has to call sync() first,
// or use emit_all, which does so.
void emit(const std::string& event, const json& payload) { app->emit(event, payload); }

// Runs the tests on a driver thread while the shell holds the main thread.
int run_in_window() {
  namespace shell = tarnwick_gui::shell;
  shell::ShellConfig config;
  config.commands = page_test_commands();
  config.events = tarnwick_gui::events::queue_limits();  // as the program has them
  config.on_close = shell::CloseAction::quit_loop;
  // Stays 1 unless the tests run, so a page that does not load makes the whole program fail. The
  // driver writes it through a reference, and it is read after the join.
  int result = 1;
  std::thread driver;
  // The tests cannot run in this callback themselves: the shell's loop has to go on so that the
  // page is drawn and its invokes are answered while a test waits for them. The handle is stored
  // before the thread starts, so the driver finds it set.
  config.setup = [&](const tarnwick_gui::AppHandle& handle) {
    app = handle;
    driver = std::thread([&result] {
      bool ready = false;
      // Up to 400 tries with 50 ms between them give some 20 s of patience, and more when an
      // evaluation itself uses up part of its 2 s limit. Address, readyState and the type of
      // window.tarnwick are compared together, since a document can be complete without being this
      // page.
      for (int i = 0; i < 400 && !ready; ++i) {
        auto r = try_page("return location.href + ' ' + document.readyState + ' ' + typeof window.tarnwick", 2s);
        ready = r && *r == "tarnwick://app/index.html complete object";
        if (!ready) std::this_thread::sleep_for(50ms);
      }
      if (ready) {
        result = RUN_ALL_TESTS();
      } else {
        std::fprintf(stderr, "the page did not load\n");
      }
      // Sent whether or not the tests ran: without it the window would stay open, run_shell would
      // not return and the join below would not be reached. The script returns null at once
      // instead of awaiting the invoke, because the page goes away together with the window.
      try_page("tarnwick.invoke('test_close'); return null", 2s);
    });
  };
  // Holds the main thread until the loop has ended. From here on the tests run on the driver
  // thread.
  auto status = shell::run_shell(std::move(config));
  // A shell that fails before its setup has started no thread, and joining an empty thread object
  // would throw. The handle is dropped after the join, when no test can use it any more.
  if (driver.joinable()) driver.join();
  app.reset();
  if (!status) {
    std::fprintf(stderr, "the window cannot be opened: %s\n", status.error().c_str());
    return 1;
  }
  return result;
}

// ---- Helpers in the page's and the test's own terms ------------------------

// Prepended to every evaluation: short names for the page's elements and events.
constexpr const char* prelude = R"JS(
  const $ = (id) => document.getElementById(id);
  const key = (target, k, opts) => target.dispatchEvent(
      new KeyboardEvent('keydown', Object.assign({ key: k, bubbles: true, cancelable: true }, opts || {})));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const texts = (row) => [...row.cells].map((c) => c.textContent);
)JS";

// The strict form of try_page: a script error or a timeout fails the test and prints the script,
// and the null returned then lets the test go on to its other checks. The body runs as the inside
// of an async function, so it may use await and has to return its result.
json page(const std::string& body) {
  auto r = tarnwick_gui::shell::evaluate_in_page(*app, prelude + body, 10s);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error()) << "\nin: " << body;
  return r.ok() ? r.value() : json();
}

// The page's console errors arrive in this log too, with the prefix "page: console.error:" that
// several tests look for.
bool logged(const std::string& text) { return !log_sink->lines_with(text).empty(); }

// An aggregated level as the native side sends it: pairs of [exchange, size].
json level(double price, const std::vector<std::pair<std::string, std::int64_t>>& pairs) {
  // The total is summed from the pairs, so the two cannot disagree: 500, 200 and 100 give 800. The
  // order of the pairs is kept, and with it the order of the rows inside the level.
  std::int64_t total = 0;
  json exchanges = json::array();
  for (const auto& [name, size] : pairs) {
    total += size;
    exchanges.push_back(json::array({name, size}));
  }
  return json{{"price", price}, {"total_size", total}, {"exchanges", std::move(exchanges)}};
}

// A depth-update payload with every member the native side sends.
json depth_update(json bids, json asks, json extra = json::object()) {
  // The defaults describe a book of 12.30 against 12.31 and are not derived from the sides passed
  // in. A side is taken as any JSON, null included, so a test can send what a typed parameter
  // would not let through.
  json p = {{"bids", std::move(bids)},
            {"asks", std::move(asks)},
            {"spread", 0.01},
            {"best_bid", 12.30},
            {"best_ask", 12.31},
            {"update_count", 7},
            {"pressure", 1.0},
            {"pressure_z", nullptr},
            {"cumulative_delta", 0.0},
            {"upticks", 0},
            {"downticks", 0},
            {"total_volume", 0.0},
            {"vwap", 0.0}};
  // Members of extra replace the defaults of the same name or are added to them. A null there is
  // sent as an explicit null, which is not the same to the page as leaving the member out.
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

// `n` levels a side; level i has 1 + (i % rows) exchanges on the bid side.
json ladder_side(int n, bool bids, int rows = 1) {
  static const char* names[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX"};
  json side = json::array();
  for (int i = 0; i < n; ++i) {
    std::vector<std::pair<std::string, std::int64_t>> ex;
    // With rows = 3 the bid counts go 1, 2, 3 and the ask counts 2, 3, 1, so the two sides of a
    // level differ and the shorter one has to be padded. A level is as tall as its longer side: 2,
    // 3 and 3 rows, or 8 for three levels.
    int count = bids ? 1 + i % rows : 1 + (i + 1) % rows;
    // Names go round the six entries from a start that moves with the level, and sizes fall by 100
    // within a level and by 1 from level to level. A cell can so be told by its texts: on level 49
    // the third exchange is BATS with 900 - 200 - 49 = 651.
    for (int k = 0; k < count; ++k) ex.emplace_back(names[(i + k) % 6], 900 - 100 * k - i);
    side.push_back(level(bids ? 12.30 - 0.01 * i : 12.31 + 0.01 * i, ex));
  }
  return side;
}

json default_state() {
  // What get_state answers when nothing was connected yet. The page reads it during init, so a
  // test that wants another start hands its own object to reload().
  return json{{"symbol", nullptr},      {"connected", false},      {"depth", 15},
              {"ibkr_rows", 10},        {"company_info", nullptr}, {"stats_visible", true},
              {"always_on_top", false}, {"luld_enabled", false}};
}

std::string window_id() {
  std::string out;
  // The title pattern is anchored at both ends, so a window whose title merely contains lsL2 does
  // not match. timeout bounds a search that hangs.
  if (FILE* p = popen("timeout 5 xdotool search --onlyvisible --name '^lsL2$' 2>/dev/null", "r")) {
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  // With several matches the first line is taken. With none the output is empty and so is the
  // result, which callers have to check before they use it as an id.
  return out.substr(0, out.find('\n'));
}

// Turns the mouse wheel over a point of the window (in its pixels) as a user
// does: real pointer and button events through the X server.
bool wheel(const std::string& window, int x, int y, int clicks, bool down) {
  // In the X protocol the wheel is a pair of buttons: 4 is a step up and 5 a step down. The clicks
  // come 20 ms apart, and timeout turns a hanging tool into a non-zero status, for which the
  // function returns false.
  std::string cmd = "timeout 10 xdotool mousemove --window " + window + " " + std::to_string(x) + " " +
                    std::to_string(y) + " click --repeat " + std::to_string(clicks) + " --delay 20 " +
                    (down ? "5" : "4") + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Each test starts on a freshly loaded page with an empty call list, so it does not depend on what
// an earlier one left in the page. Answers set in the recorder do outlive a reload, and the tests
// that change them put them back.
class PageTest : public ::testing::Test {
 protected:
  void SetUp() override { reload(default_state()); }

  // A fresh page whose init got `state` (or failed with `failure`).
  void reload(const json& state, const std::string& failure = "") {
    // Cleared first, so that the get_state call awaited below is the new page's. This also lifts
    // failures set before, which is why the failure passed in is set afterwards.
    recorder.clear();
    recorder.set_answer("get_state", state);
    // The three values the connection settings dialog shows when it opens; tests compare its
    // fields with them.
    recorder.set_answer("get_settings",
                        json{{"remote", "ws://relay:30083"}, {"api_key", "k-123"}, {"luld_ws_url", "ws://luld:30084"}});
    if (!failure.empty()) recorder.set_failure("get_state", failure);
    // The reload is put off with a zero timeout, so that this evaluation can still answer from the
    // old page. try_page is used because the answer may get lost all the same.
    try_page("setTimeout(() => location.reload(), 0); return null", 2s);
    ASSERT_TRUE(eventually([] { return !recorder.calls("get_state").empty(); }, 20s)) << "the page did not reload";
    // init ends by focusing the symbol input, or by showing the connection.
    ASSERT_TRUE(eventually(
        [] {
          // Asked with try_page, as evaluations may fail while the document changes. The status
          // text is looked at as well as the focus, because a start in the connected state does
          // not focus the input.
          auto r = try_page(
              "return document.readyState === 'complete' && (document.activeElement.id === 'symbol-input'"
              " || document.getElementById('status-text').textContent !== 'Disconnected')",
              2s);
          return r && *r == true;
        },
        10s))
        << "init did not finish";
    // Set up again after each reload, which throws the old window object away. alert is replaced
    // by a list, since a real one would hold the page until someone answers it. The test-sync
    // listener is what sync() waits for.
    page(R"JS(
      window.alerts = [];
      window.alert = (m) => alerts.push(String(m));
      tarnwick.listen('test-sync', (e) => { window.synced = e.payload; });
      return null;)JS");
    // Drops what the start itself sent, so that a test counts its calls from zero. A get_state
    // failure given to reload() is lifted here too.
    recorder.clear();
  }

  // Returns once the page has handled every event emitted before.
  void sync() {
    // The counter is shared by all tests of the process, so a number left over from an earlier
    // sync cannot satisfy a later one. Events reach the page in the order they were emitted: once
    // it holds this number, it has handled those before it.
    static std::atomic<int> seq{0};
    int n = ++seq;
    emit("test-sync", n);
    ASSERT_TRUE(eventually([&] { return page("return window.synced") == n; })) << "events stalled";
  }

  void emit_all(const std::vector<std::pair<std::string, json>>& events) {
    // One sync serves the whole list. The events go out back to back, so a test that needs the
    // page to finish one before the next has to make separate calls.
    for (const auto& [name, payload] : events) emit(name, payload);
    sync();
  }

  // Scrolls the table `body` in its scroller `box` to the top, the middle,
  // the bottom and back. At each stop: how many rows in view are undrawn or
  // fail `row_ok` (a script function of the row and its index), and whether
  // the first and the last row are drawn. Also the drawn heights of all rows
  // but the first (which may hold a header's border) and the last row's texts
  // while it is far.
  json scroll_walk(const std::string& box, const std::string& body, const std::string& row_ok) {
    // rowOk is spliced in as script text. A row counts as in view as soon as a part of it lies
    // inside the scroller, and as undrawn when its first cell has display none. Heights are
    // gathered in a Set, so one steady height shows as a single entry. A stop gives three values:
    // the wrong rows in view, then whether the first and the last row are drawn.
    return page("const box = $('" + box + "'), rows = [...$('" + body + "').rows], rowOk = " + row_ok + ";" + R"JS(
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const drawn = (tr) => getComputedStyle(tr.cells[0]).display !== 'none';
      const wrongInView = () => {
        const view = box.getBoundingClientRect();
        return rows.filter((tr, n) => {
          const r = tr.getBoundingClientRect();
          return r.bottom > view.top && r.top < view.bottom && (!drawn(tr) || !rowOk(tr, n));
        }).length;
      };
      const stop = () => [wrongInView(), drawn(rows[0]), drawn(rows[rows.length - 1])];
      await frame();
      await frame();  // the drawn height measured, far rows given it
      const out = { rows: rows.length, heights: [...new Set(rows.slice(1).map((tr) => tr.getBoundingClientRect().height))],
                    lastTexts: texts(rows[rows.length - 1]), top: stop() };
      for (const [name, to] of [['middle', box.scrollHeight / 2], ['bottom', box.scrollHeight], ['back', 0]]) {
        box.scrollTop = to;
        await frame();
        out[name] = stop();
      }
      return out;)JS");
  }

  // What scroll_walk finds for a table whose rows in view are all drawn and
  // right at every stop.
  static void expect_rows_in_view_drawn(const json& got) {
    // The two flags prove that distant rows really are left out: at the top the last row has no
    // cells laid out, at the bottom the first has none, and in the middle neither has. A table
    // that fits its view would fail here, so callers fill it well beyond the visible height.
    EXPECT_EQ(got["top"], json({0, true, false})) << got.dump();
    EXPECT_EQ(got["middle"], json({0, false, false}));
    EXPECT_EQ(got["bottom"], json({0, false, true}));
    EXPECT_EQ(got["back"], json({0, true, false}));
  }
};

// ---- Layout and start-up ----------------------------------------------------

TEST_F(PageTest, StartsWithItsBuiltInContents) {
  struct Case {
    const char* id;
    const char* text;
  } cases[] = {
      {"connect-btn", "Connect"},
      {"status-text", "Disconnected"},
      {"depth-value", "15"},
      {"settings-btn", "⚙"},
      {"prefs-btn", "≡"},
      {"company-info", ""},
      {"stat-pressure", "--"},
      {"stat-zscore", "--"},
      {"stat-delta", "--"},
      {"stat-ticks", "--"},
      {"stat-vol", "--"},
      {"stat-vwap", "--"},
      {"tob-bid", "--"},
      {"tob-spread", "--"},
      {"tob-ask", "--"},
      {"luld-up", "--"},
      {"luld-down", "--"},
      {"tas-header", "Time & Sales"},
      {"spread-display", "Spread: --"},
      {"update-count", "Updates: 0"},
      {"book-body", ""},
      {"tas-body", ""},
      {"apikey-toggle", "👁"},
  };
  // One evaluation for each element, so that a failure names its id. These are the texts before
  // any event has come; several later tests expect to see the same placeholders again after a
  // reset.
  for (const auto& c : cases) EXPECT_EQ(page(std::string("return $('") + c.id + "').textContent"), c.text) << c.id;

  // The first entry folds two checks into one: the && yields false when the settings overlay
  // shows, and otherwise the display value of the preferences overlay, so "none" means that both
  // are hidden.
  EXPECT_EQ(page(R"JS(
    const shown = (id) => getComputedStyle($(id)).display;
    return [shown('settings-overlay') === 'none' && shown('prefs-overlay'), shown('luld-bar'), shown('stats-bar'), shown('volume-bar'),
            $('status-dot').className, $('luld-dot').className, $('stats-checkbox').checked,
            $('aot-checkbox').checked, $('luld-checkbox').checked, $('symbol-input').placeholder,
            $('settings-btn').title, $('apikey-toggle').title, $('settings-apikey').type,
            [...document.querySelectorAll('#book-fixed-table th')].map((c) => c.textContent).join(',')];)JS"),
            json({"none", "none", "flex", "flex", "disconnected", "luld-dot disconnected", true, false, false, "ABAT",
                  "Connection Settings (Ctrl+,)", "Show/hide key", "password", "Size,Exch,Bid,,Ask,Exch,Size"}));

  // The colour variables and the dark, monospaced look.
  EXPECT_EQ(page(R"JS(
    const s = getComputedStyle(document.body);
    return [s.backgroundColor, s.color, s.fontSize, s.fontFamily.includes('monospace'),
            getComputedStyle($('company-info')).color, getComputedStyle($('toolbar')).backgroundColor];)JS"),
            json({"rgb(14, 14, 14)", "rgb(236, 236, 236)", "13px", true, "rgb(200, 144, 42)", "rgb(28, 28, 28)"}));
}

// Fills texts and tables past their space: 400 and 200 letters for the two lines, 50 levels and 60
// trades for the two scrollers. Without that overflow the checks would prove nothing, which is why
// oneLine also demands a scrollWidth above the clientWidth and the last script a scrollTop above
// 0.
TEST_F(PageTest, LongTextsStayOnOneLineAndHeadersStayInPlace) {
  emit_all({{"company-info", {{"long_name", std::string(400, 'W')}, {"industry", "Energy"}, {"category", "Batteries"}}},
            {"connection-status", {{"connected", true}, {"symbol", std::string(200, 'S')}, {"ibkr_rows", 10}}},
            {"depth-update", depth_update(ladder_side(50, true, 3), ladder_side(50, false, 2))}});
  for (int i = 0; i < 60; ++i) {
    emit("trade-update", {{"time", "09:30:01"}, {"price", 12.3 + 0.01 * (i % 3)}, {"size", 100}, {"exchange", "ARCA"}});
  }
  sync();
  EXPECT_EQ(page(R"JS(
    const oneLine = (id) => { const e = $(id), s = getComputedStyle(e);
      return s.textOverflow === 'ellipsis' && s.whiteSpace === 'nowrap' && e.scrollWidth > e.clientWidth
          && e.getBoundingClientRect().height < 30; };
    return [oneLine('company-info'), oneLine('status-text')];)JS"),
            json({true, true}));
  // The ladder body scrolls under its header and top of book; the time-and-sales header sticks.
  EXPECT_EQ(page(R"JS(
    const top = (e) => Math.round(e.getBoundingClientRect().top);
    const book = $('book-container'), tas = $('tas-scroll'), th = document.querySelector('#tas-table th');
    const before = [top($('book-fixed-table')), top($('tob-area')), top(th)];
    book.scrollTop = 300; tas.scrollTop = 300;
    await sleep(50);
    const after = [top($('book-fixed-table')), top($('tob-area')), top(th)];
    return [book.scrollTop > 0, tas.scrollTop > 0, JSON.stringify(before) === JSON.stringify(after),
            top(th) === top(tas)];)JS"),
            json({true, true, true, true}));
}

// Reloads the page once for each start state and compares what init made of it. The expected
// arrays are matched by position, in the order given in Case, so a new entry has to go into the
// script and into each row of the table.
TEST_F(PageTest, InitRestoresTheNativeState) {
  const json company = {{"long_name", "Abat Corp"}, {"industry", "Energy"}, {"category", "Batteries"}};
  struct Case {
    const char* name;
    json state;
    std::string failure;
    json expected;  // symbol input, slider, depth value, status, button, button class, company, stats, AOT, focus
  } cases[] = {
      {"defaults",
       default_state(),
       "",
       {"", "15", "15", "Disconnected", "Connect", "", "", "flex", false, "symbol-input"}},
      {"connected",
       {{"symbol", "ABAT"},
        {"connected", true},
        {"depth", 30},
        {"ibkr_rows", 10},
        {"company_info", company},
        {"stats_visible", false},
        {"always_on_top", true},
        {"luld_enabled", true}},
       "",
       {"ABAT", "30", "30", "ABAT", "Disconnect", "connected", "Abat Corp | Energy / Batteries", "none", true, ""}},
      {"last symbol after a disconnect",
       {{"symbol", "MSFT"},
        {"connected", false},
        {"depth", 10},
        {"ibkr_rows", 10},
        {"company_info", company},
        {"stats_visible", true},
        {"always_on_top", false}},
       "",
       {"MSFT", "10", "10", "Disconnected", "Connect", "", "Abat Corp | Energy / Batteries", "flex", false,
        "symbol-input"}},
      {"connected without a symbol",
       {{"symbol", ""},
        {"connected", true},
        {"depth", 15},
        {"ibkr_rows", 10},
        {"company_info", nullptr},
        {"stats_visible", true},
        {"always_on_top", false}},
       "",
       {"", "15", "15", "Connected", "Disconnect", "connected", "", "flex", false, ""}},
      {"get_state fails",
       default_state(),
       "the state is not ready",
       {"", "15", "15", "Disconnected", "Connect", "", "", "flex", false, "symbol-input"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // When a failure is given, get_state itself is refused. The state passed along then does not
    // reach the page, and the built-in contents have to stay.
    reload(c.state, c.failure);
    EXPECT_EQ(page(R"JS(
      return [$('symbol-input').value, $('depth-slider').value, $('depth-value').textContent,
              $('status-text').textContent, $('connect-btn').textContent, $('connect-btn').className,
              $('company-info').textContent, getComputedStyle($('stats-bar')).display, $('aot-checkbox').checked,
              document.activeElement === $('symbol-input') ? 'symbol-input' : ''];)JS"),
              c.expected);
    // Element 7 is the display value of the statistics bar; the volume bar has to follow the same
    // setting.
    EXPECT_EQ(page("return getComputedStyle($('volume-bar')).display"), c.expected[7]);
    // The LULD checkbox shows the feed's setting; a state without the member leaves it unchecked.
    const bool luld = c.failure.empty() && c.state.value("luld_enabled", false);
    EXPECT_EQ(page("return $('luld-checkbox').checked"), luld);
    if (!c.failure.empty()) {
      // The console line takes its own way to the log, apart from the answers to evaluations, so
      // it is awaited and not looked up at once.
      EXPECT_TRUE(eventually([] { return logged("page: console.error: init failed: the state is not ready"); }));
    }
  }
}

// ---- Connecting ---------------------------------------------------------------

TEST_F(PageTest, ConnectCleansTheSymbolAndIgnoresABlankOne) {
  struct Case {
    const char* typed;
    bool by_enter;
    json sent;  // null: nothing is sent
    const char* shown;
  } cases[] = {
      {" abat ", true, {{"symbol", "ABAT"}, {"depth", 15}}, "ABAT"},
      {"msft", false, {{"symbol", "MSFT"}, {"depth", 15}}, "MSFT"},
      {"", true, nullptr, ""},
      {"   ", true, nullptr, "   "},
      {"\t", false, nullptr, "\t"},
  };
  // The cases share one page. Each begins with an empty call list, and the status event at the end
  // brings the page back to a free button.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    recorder.clear();
    // dump() turns the typed text into a quoted script string, so the tab arrives as an escape.
    // The 50 ms give a command that should not be sent the time to show up before the blank cases
    // look for it.
    page(std::string("$('symbol-input').value = ") + json(c.typed).dump() + "; " +
         (c.by_enter ? "key($('symbol-input'), 'Enter');" : "$('connect-btn').click();") +
         " await sleep(50); return null");
    if (c.sent.is_null()) {
      EXPECT_TRUE(recorder.calls("connect").empty());
      EXPECT_EQ(page("return [$('status-text').textContent, $('connect-btn').disabled]"),
                json({"Disconnected", false}));
    } else {
      // The depth comes along with the symbol; 15 is where the slider stands on a fresh page.
      ASSERT_TRUE(eventually([] { return !recorder.calls("connect").empty(); }));
      EXPECT_EQ(recorder.calls("connect"), std::vector<json>{c.sent});
      EXPECT_EQ(page("return [$('status-text').textContent, $('connect-btn').disabled]"), json({"Connecting…", true}))
          << "the button waits for the connection status";
    }
    // The cleaned symbol is written back into the field, so " abat " reads ABAT afterwards. A
    // blank entry is left as it was typed.
    EXPECT_EQ(page("return $('symbol-input').value"), c.shown);
    // Ends the connecting state, in which the button stays disabled and could not be clicked by
    // the next case.
    emit_all({{"connection-status", {{"connected", false}, {"symbol", nullptr}, {"ibkr_rows", 10}}}});
  }
}

// Walks one page through a refused connect, a connection, a refused disconnect and the end of the
// connection. The steps build on each other, since what a click on the button does depends on the
// status event that came last.
TEST_F(PageTest, ConnectionStatusDrivesTheButtonAndErrorsShow) {
  auto state = [] {
    return page(
        "return [$('status-dot').className, $('status-text').textContent, $('connect-btn').textContent,"
        " $('connect-btn').className, $('connect-btn').disabled]");
  };
  // A refused connect shows its error and frees the button.
  recorder.set_failure("connect", "Symbol cannot be empty");
  // A refused connect is not followed by a status event, so the page has to take the button out of
  // its waiting state on the error alone.
  page("$('symbol-input').value = 'abat'; $('connect-btn').click(); return null");
  EXPECT_TRUE(eventually([&] {
    return state() == json({"disconnected", "Error: Symbol cannot be empty", "Connect", "", false});
  })) << state();

  emit_all({{"connection-status", {{"connected", true}, {"symbol", "ABAT"}, {"ibkr_rows", 10}}}});
  EXPECT_EQ(state(), json({"connected", "ABAT", "Disconnect", "connected", false}));
  // A connection without a symbol to show falls back to the word Connected, where the symbol stood
  // before.
  emit_all({{"connection-status", {{"connected", true}, {"symbol", nullptr}, {"ibkr_rows", 10}}}});
  EXPECT_EQ(state(), json({"connected", "Connected", "Disconnect", "connected", false}));

  // While connected the button disconnects; a refusal shows and the button comes back.
  recorder.set_failure("disconnect", "still busy");
  // The error replaces the symbol in the status text, but the dot and the button keep the
  // connected look: a failed disconnect does not end the connection.
  page("$('connect-btn').click(); return null");
  EXPECT_TRUE(eventually([&] {
    return state() == json({"connected", "Error: still busy", "Disconnect", "connected", false});
  })) << state();
  EXPECT_EQ(recorder.calls("disconnect").size(), 1u);
  // The calls were not cleared since the first click, so a total of one means that the click while
  // connected sent disconnect alone.
  EXPECT_TRUE(recorder.calls("connect").size() == 1u) << "no connect while connected";

  emit_all({{"connection-status", {{"connected", false}, {"symbol", "ABAT"}, {"ibkr_rows", 10}}}});
  EXPECT_EQ(state(), json({"disconnected", "Disconnected", "Connect", "", false}));
}

// Checks what a new connection wipes and what it leaves. The trades, the last trade price and the
// six statistics go as soon as Enter is pressed, before any status has come; the ladder and the
// top of book stay as they were.
TEST_F(PageTest, ConnectingClearsTradesAndStatistics) {
  emit_all({{"trade-update", {{"time", "09:30:00"}, {"price", 12.30}, {"size", 100}, {"exchange", "ARCA"}}},
            {"depth-update", depth_update(ladder_side(3, true), ladder_side(3, false),
                                          {{"pressure", 1.2}, {"total_volume", 5000.0}, {"vwap", 12.3}})}});
  // Makes sure that there is something to clear: one trade, a coloured pressure and a volume of
  // 5000 shown as 5K.
  EXPECT_EQ(page("return [$('tas-body').rows.length, $('stat-pressure').className, $('stat-vol').textContent]"),
            json({1, "stat-value stat-bull", "5K"}));
  page("$('symbol-input').value = 'abat'; key($('symbol-input'), 'Enter'); return null");
  EXPECT_EQ(page(R"JS(
    return [$('tas-body').rows.length, lastTradePrice,
            ...['stat-pressure', 'stat-zscore', 'stat-delta', 'stat-ticks', 'stat-vol', 'stat-vwap'].map(
                (id) => $(id).textContent + ' ' + $(id).className),
            $('book-body').rows.length, $('tob-bid').textContent];)JS"),
            json({0, nullptr, "-- stat-value", "-- stat-value", "-- stat-value", "-- stat-value", "-- stat-value",
                  "-- stat-value", 3, "12.30"}))
      << "the ladder and top of book keep their last contents";
  // A trade of the old connection still on its way arrives before the new
  // connection's status and goes with it: the first trade after connecting
  // is alone, and flat even when it is higher.
  emit_all({{"trade-update", {{"time", "09:30:59"}, {"price", 12.50}, {"size", 300}, {"exchange", "ARCA"}}},
            {"connection-status", {{"connected", true}, {"symbol", "ABAT"}, {"ibkr_rows", 10}}},
            {"trade-update", {{"time", "09:31:00"}, {"price", 13.0}, {"size", 5}, {"exchange", "ARCA"}}}});
  // Had 12.50 survived as the last price, 13.0 would be an up trade. One row and the flat class
  // together show that the connected status cleared the table and the price once more.
  EXPECT_EQ(page("return [$('tas-body').rows.length, $('tas-body').rows[0].className, lastTradePrice]"),
            json({1, "tas-flat", 13.0}));
}

// ---- Depth --------------------------------------------------------------------

TEST_F(PageTest, SliderSendsOneDepthAfterTheDrag) {
  // Two things happen on a drag: the ladder is cut within the input event, from the levels already
  // received, while the command waits until the slider has rested. Fifteen input events 15 ms
  // apart must so take the ladder from 16 to 30 rows and end in one set_depth with the last value.
  emit_all({{"depth-update", depth_update(ladder_side(40, true), ladder_side(40, false))}});
  EXPECT_EQ(page("return $('book-body').rows.length"), 40);
  // A drag fires input events continuously; the ladder is cut at each one.
  EXPECT_EQ(page(R"JS(
    const s = $('depth-slider'), seen = [];
    for (let v = 16; v <= 30; v++) {
      s.value = String(v);
      s.dispatchEvent(new Event('input', { bubbles: true }));
      seen.push($('book-body').rows.length);
      await sleep(15);
    }
    await sleep(200);
    return [seen[0], seen[seen.length - 1], $('depth-value').textContent, depthDebounceTimer !== null];)JS"),
            json({16, 30, "30", true}))
      << "200 ms after the drag the command still waits";
  ASSERT_TRUE(eventually([] { return !recorder.calls("set_depth").empty(); }, 3s));
  // The first command has arrived by now. The extra wait would catch a second one, from a timer
  // that a later input event had failed to replace.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(recorder.calls("set_depth"), std::vector<json>{json({{"depth", 30}})});
  EXPECT_EQ(page("return $('book-body').rows.length"), 30);
}

TEST_F(PageTest, DepthKeysStepWithinTheRangeAndStayOutOfTextFields) {
  // Fifty levels with one exchange each, as many as the depth range allows, so the number of
  // ladder rows equals the depth in each case below.
  emit_all({{"depth-update", depth_update(ladder_side(50, true), ladder_side(50, false))}});
  struct Case {
    int start;
    const char* key;
    const char* focus;  // element id, or "" for none
    bool ctrl;
    int expected;
  } cases[] = {
      {15, "+", "", false, 16},
      {15, "=", "", false, 16},
      {15, "-", "", false, 14},
      {15, "=", "", true, 16},  // the depth keys ignore modifiers
      {50, "+", "", false, 50},
      {10, "-", "", false, 10},
      {15, "+", "depth-slider", false, 16},
      {15, "+", "symbol-input", false, 15},
      {15, "-", "settings-remote", false, 15},
      {15, "=", "settings-luld", false, 15},
      {15, "+", "settings-apikey", false, 15},
      {15, "-", "prefs-stale", false, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " " + c.key + " in '" + c.focus + "'");
    // Both dialogs are shown for the moment of the key press, as a field in a hidden one cannot
    // take the focus. A leftover timer is cleared first, so that a timer found afterwards comes
    // from this key. The ladder is drawn at the start depth, so its row count tells whether the
    // key redrew it. An empty focus id finds no element and takes the blur branch.
    json r = page(
        "clearTimeout(depthDebounceTimer); depthDebounceTimer = null;"
        "$('settings-overlay').classList.remove('hidden'); $('prefs-overlay').classList.remove('hidden');"
        "$('depth-slider').value = '" +
        std::to_string(c.start) + "'; $('depth-value').textContent = '" + std::to_string(c.start) +
        "'; renderBook(lastBids.slice(0, " + std::to_string(c.start) + "), lastAsks.slice(0, " +
        std::to_string(c.start) + "));" + "const f = $('" + c.focus +
        "'); if (f) f.focus(); else document.activeElement.blur();"
        "key(document.activeElement || document.body, '" +
        c.key + "', {ctrlKey: " + (c.ctrl ? "true" : "false") + "});" +
        "$('settings-overlay').classList.add('hidden'); $('prefs-overlay').classList.add('hidden');"
        "return [Number($('depth-slider').value), Number($('depth-value').textContent),"
        " $('book-body').rows.length, depthDebounceTimer !== null];");
    // Slider, label and ladder have to agree, and the timer for the command runs just when the
    // value has changed. At the ends of the range, 10 and 50, the key therefore changes nothing
    // and sends nothing.
    EXPECT_EQ(r, json({c.expected, c.expected, c.expected, c.expected != c.start}));
  }
  recorder.clear();
  // Two presses in a row go from 15 over 16 to 17. Each starts the wait anew, so the value in
  // between is not sent.
  page(
      "clearTimeout(depthDebounceTimer); depthDebounceTimer = null; $('depth-slider').value = '15';"
      " document.activeElement.blur(); key(document.body, '+'); key(document.body, '+'); return null");
  ASSERT_TRUE(eventually([] { return !recorder.calls("set_depth").empty(); }, 3s));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(recorder.calls("set_depth"), std::vector<json>{json({{"depth", 17}})})
      << "one command for the value at rest";
}

// The symbol field's caret rests after a pause: the field gives up the
// engine's focus but keeps its look, and the next key acts in the field.
TEST_F(PageTest, TheSymbolCaretRestsAndTheNextKeyActsInTheField) {
  emit_all({{"depth-update", depth_update(ladder_side(50, true), ladder_side(50, false))}});
  // Shared opening of the scripts below. It sets the caret between B and T of ABT (offset 2),
  // notes whether the rest was armed and how the border looked, and then calls rest() directly
  // instead of waiting for the pause. It declares f, armed and look, which the code appended to it
  // may use.
  const std::string rest =
      "clearTimeout(depthDebounceTimer); depthDebounceTimer = null; $('depth-slider').value = '15';"
      "const f = $('symbol-input'); f.focus(); f.value = 'ABT'; f.setSelectionRange(2, 2);"
      "const armed = Page.app.caretRest.armed(); const look = getComputedStyle(f).borderColor;"
      "Page.app.caretRest.rest();";
  EXPECT_EQ(page(rest + "return [armed, document.activeElement === f, f.classList.contains('caret-resting'),"
                        " getComputedStyle(f).borderColor === look, Page.app.caretRest.armed() || null];"),
            json({true, false, true, true, nullptr}))
      << "armed on focus; at rest the field is blurred and still looks focused";

  // The first four expected values describe the field and the depth, the last one the timer of the
  // depth command. The chart cases open the pane and close it again, because a press needs the
  // canvas to be there.
  struct Case {
    const char* name;
    const char* act;  // run with the caret at rest
    json expected;    // focus in the field, caret, still resting, depth, depth timer
  } cases[] = {
      {"a depth key", "key(document.body, '+')", json({true, 2, false, 15, false})},
      {"a click elsewhere", "$('book-body').dispatchEvent(new MouseEvent('mousedown', {bubbles: true}))",
       json({false, 2, false, 15, false})},
      // The chart cancels a press on it to keep the focus where it is: the
      // caret stays at rest, and the next key still acts in the field.
      {"a press on the chart",
       "Page.app.chart.show(true, null); $('chart-canvas').dispatchEvent(new MouseEvent('mousedown',"
       " {bubbles: true, cancelable: true})); Page.app.chart.show(false)",
       json({false, 2, true, 15, false})},
      {"a press on the chart, then a depth key",
       "Page.app.chart.show(true, null); $('chart-canvas').dispatchEvent(new MouseEvent('mousedown',"
       " {bubbles: true, cancelable: true})); Page.app.chart.show(false); key(document.body, '+')",
       json({true, 2, false, 15, false})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is sent to the body, yet it has to act as if typed into the field: a plus sign there
    // is a character like any other, so the depth stays at 15 and no timer runs. A selectionStart
    // of 2 shows that the caret comes back to where it was.
    EXPECT_EQ(page(rest + c.act +
                   "; const r = [document.activeElement === f, f.selectionStart, f.classList.contains('caret-resting'),"
                   " Number($('depth-slider').value), depthDebounceTimer !== null]; return r;"),
              c.expected);
  }
  // A selection shows no caret: it stays focused.
  EXPECT_EQ(page("const f = $('symbol-input'); f.focus(); f.setSelectionRange(0, 3);"
                 " Page.app.caretRest.rest();"
                 " return [document.activeElement === f, f.classList.contains('caret-resting')];"),
            json({true, false}));
  // The field's own keys: Enter connects, Ctrl+W closes, once each.
  recorder.clear();
  // At rest the field has no focus, so the key goes to the body; it still has to connect with the
  // text of the field, and once.
  page(rest + "key(document.body, 'Enter'); return null");
  ASSERT_TRUE(eventually([] { return !recorder.calls("connect").empty(); }));
  EXPECT_EQ(recorder.calls("connect"), std::vector<json>{json({{"symbol", "ABT"}, {"depth", 15}})});
  page(rest + "key(document.body, 'w', {ctrlKey: true}); return null");
  ASSERT_TRUE(eventually([] { return !recorder.calls("close_window").empty(); }));
  // Time for a second close_window to arrive, which would mean that the field and the page had
  // both acted on the same key.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.calls("close_window").size(), 1u);
}

TEST_F(PageTest, TheSymbolCaretStaysWhileAScreenReaderRuns) {
  // Script text that refers to f, so a script that uses it has to declare f first; the focused
  // text does this, and the others do it themselves.
  const std::string state =
      "[document.activeElement === f, f.classList.contains('caret-resting'), Page.app.caretRest.armed()]";
  const std::string focused = "const f = $('symbol-input'); f.focus(); f.value = 'ABT'; f.setSelectionRange(2, 2);";
  emit_all({{"screen-reader-status", json({{"running", true}})}});
  // rest() is called by hand and still has to leave the focus alone while the reader runs. The
  // last value shows that no timer is armed for it either.
  EXPECT_EQ(page(focused + "Page.app.caretRest.rest(); return " + state), json({true, false, false}))
      << "never at rest";
  emit_all({{"screen-reader-status", json({{"running", false}})}});
  // The field kept its focus all the time, so there is no focus event that could arm the rest
  // again; the status event has to do it.
  EXPECT_EQ(page("const f = $('symbol-input'); return " + state), json({true, false, true}))
      << "the rest is armed again when the reader stops";
  // A reader that starts while the caret rests gets the focus back where it was.
  page(focused + "Page.app.caretRest.rest(); return null");
  // The reader starts after the field was put to rest, so the page has to undo the rest by itself,
  // with no key or click to cause it.
  emit_all({{"screen-reader-status", json({{"running", true}})}});
  EXPECT_EQ(page("const f = $('symbol-input'); return [document.activeElement === f, f.selectionStart,"
                 " f.classList.contains('caret-resting')]"),
            json({true, 2, false}));
}

// ---- Keyboard and settings dialog ---------------------------------------------

TEST_F(PageTest, KeyboardOpensClosesAndCloses) {
  auto shown = [] { return page("return !$('settings-overlay').classList.contains('hidden')") == true; };
  // Ctrl+W closes once, in the symbol input and elsewhere.
  page("$('symbol-input').focus(); key($('symbol-input'), 'w', {ctrlKey: true}); return null");
  page("document.activeElement.blur(); key(document.body, 'w', {ctrlKey: true}); return null");
  EXPECT_TRUE(eventually([] { return recorder.calls("close_window").size() == 2; }));
  // Two presses should give two commands. The count was two a moment ago; the pause lets a doubled
  // command show before it is taken again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.calls("close_window").size(), 2u);

  // Escape opens the dialog even from the symbol input, and Escape again closes it.
  page("$('symbol-input').focus(); key($('symbol-input'), 'Escape'); return null");
  ASSERT_TRUE(eventually(shown));
  // The fields hold what get_settings answered, not the placeholders of the page, and the focus
  // goes to the key field, from which Tab leads on to Save.
  EXPECT_EQ(page("return [$('settings-remote').value, $('settings-luld').value, $('settings-apikey').value,"
                 " document.activeElement.id]"),
            json({"ws://relay:30083", "ws://luld:30084", "k-123", "settings-apikey"}));
  page("key(document.activeElement, 'Escape'); return null");
  EXPECT_FALSE(shown());

  struct Case {
    const char* name;
    const char* open;
    const char* close;  // null: stays open
  } cases[] = {
      {"Ctrl+, and Cancel", "key(document.body, ',', {ctrlKey: true})", "$('settings-cancel').click()"},
      {"gear and backdrop", "$('settings-btn').click()", "$('settings-overlay').click()"},
      {"click inside the box", "$('settings-btn').click()", nullptr},
  };
  // The third case has no closing action of its own: clicks on the dialog and on its body bubble
  // up to the overlay, where a click closes the dialog, so the page has to tell the backdrop from
  // what lies inside it. Cancel then closes it for what follows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page(std::string(c.open) + "; return null");
    ASSERT_TRUE(eventually(shown));
    if (c.close) {
      page(std::string(c.close) + "; return null");
      EXPECT_FALSE(shown());
    } else {
      page(
          "document.querySelector('.modal-dialog').click(); document.querySelector('.modal-body').click(); return "
          "null");
      EXPECT_TRUE(shown());
      page("$('settings-cancel').click(); return null");
    }
  }
  // One opening by Escape at the start and one for each of the three cases.
  EXPECT_EQ(recorder.calls("get_settings").size(), 4u) << "the fields are refilled at each opening";

  // The eye button shows and hides the key.
  EXPECT_EQ(page(R"JS(
    const seen = [];
    for (let i = 0; i < 2; i++) {
      $('apikey-toggle').click();
      seen.push($('settings-apikey').type + ' ' + $('apikey-toggle').title);
    }
    return seen;)JS"),
            json({"text Hide key", "password Show key"}));
}

// The connection settings dialog holds exactly its own elements, in their
// order, so from the key field Tab, Tab reaches Save; the Preferences button
// comes after everything else in the toolbar.
TEST_F(PageTest, ConnectionSettingsDialogHoldsItsOwnElementsOnly) {
  // An element is written as its tag, #id, .classes, [type], title and, where it has no child
  // elements, its text. The list comes in document order, so an element added, removed, renamed or
  // moved changes the array.
  EXPECT_EQ(page(R"JS(
    const describe = (n) => n.tagName.toLowerCase() + (n.id ? '#' + n.id : '') +
        [...n.classList].map((c) => '.' + c).join('') +
        (n.getAttribute('type') ? '[' + n.getAttribute('type') + ']' : '') +
        (n.title ? ' title=' + n.title : '') +
        (n.children.length === 0 && n.textContent ? ' "' + n.textContent + '"' : '');
    return [...$('settings-overlay').querySelectorAll('*')].map(describe);)JS"),
            json({
                "div.modal-dialog",
                "div.modal-header \"Connection Settings\"",
                "div.modal-body",
                "label.modal-label \"L2 WebSocket URL\"",
                "input#settings-remote.modal-input[text]",
                "label.modal-label \"LULD WebSocket URL\"",
                "input#settings-luld.modal-input[text]",
                "label.modal-label \"API Key\"",
                "div.modal-input-wrap",
                "input#settings-apikey.modal-input[password]",
                "button#apikey-toggle.apikey-toggle[button] title=Show/hide key \"👁\"",
                "div.modal-footer",
                "button#settings-save \"Save\"",
                "button#settings-cancel \"Cancel\"",
            }));
  const std::string keyboard_order =
      "[...$(%).querySelectorAll('input, button, select, textarea, a[href], [tabindex]')]"
      ".filter((n) => n.tabIndex >= 0 && !n.disabled).map((n) => n.id)";
  // The percent sign marks the place of the quoted id. The filter keeps what the keyboard can
  // reach: a tabIndex of 0 or more and not disabled. The result is in document order, which Tab
  // follows as long as no element has a positive tabindex.
  const auto order_in = [&](const std::string& id) {
    std::string js = keyboard_order;
    js.replace(js.find('%'), 1, "'" + id + "'");
    return page("return " + js);
  };
  EXPECT_EQ(order_in("settings-overlay"), json({"settings-remote", "settings-luld", "settings-apikey", "apikey-toggle",
                                                "settings-save", "settings-cancel"}));
  EXPECT_EQ(order_in("toolbar"), json({"symbol-input", "connect-btn", "depth-slider", "stats-checkbox", "aot-checkbox",
                                       "luld-checkbox", "settings-btn", "prefs-btn"}));
}

// Preferences open by their own key and button into their own dialog, one
// dialog at a time; Escape closes them and opens nothing else.
TEST_F(PageTest, PreferencesOpenInADialogOfTheirOwn) {
  // Gives both dialogs as a pair, the connection settings first, so that one comparison also
  // proves that the other dialog is closed.
  const auto shown = [] {
    return page(
        "return [!$('settings-overlay').classList.contains('hidden'), "
        "!$('prefs-overlay').classList.contains('hidden')]");
  };
  const json none = json({false, false}), settings = json({true, false}), prefs = json({false, true});
  // Ctrl+P in the symbol field types nothing and takes the focus to the first preference.
  EXPECT_EQ(page("$('symbol-input').focus(); $('symbol-input').value = 'AB';"
                 " return key($('symbol-input'), 'p', {ctrlKey: true})"),
            false)
      << "Ctrl+P's default prevented";
  ASSERT_TRUE(eventually([&] { return shown() == prefs; }));
  EXPECT_EQ(page("return [document.activeElement.id, $('symbol-input').value, $('prefs-message').hidden]"),
            json({"prefs-feed-health", "AB", true}));
  page("key(document.activeElement, 'Escape'); return null");
  EXPECT_EQ(shown(), none) << "Escape closes Preferences and opens nothing";
  // Opening the connection settings asks for get_settings, so the missing call proves that Escape
  // did not go on to open them.
  EXPECT_TRUE(recorder.calls("get_settings").empty());

  // The steps run in order on one page, and each starts from what the step before left open.
  // Reordering them changes what they test.
  struct Case {
    const char* name;
    const char* act;
    json expected;
  } steps[] = {
      {"the button", "$('prefs-btn').click()", prefs},
      {"a click inside the box", "document.querySelector('#prefs-overlay .modal-body').click()", prefs},
      {"the backdrop", "$('prefs-overlay').click()", none},
      {"Ctrl+P again", "key(document.body, 'P', {ctrlKey: true, shiftKey: true})", prefs},
      {"Cancel", "$('prefs-cancel').click()", none},
      {"Ctrl+, over Preferences",
       "$('prefs-btn').click(); while ($('prefs-overlay').classList.contains('hidden')) await sleep(10);"
       " key(document.body, ',', {ctrlKey: true})",
       settings},
      {"Ctrl+P over Connection Settings", "key(document.activeElement, 'p', {ctrlKey: true})", prefs},
      {"Escape", "key(document.activeElement, 'Escape')", none},
      {"Escape again: the specified dialog", "key(document.body, 'Escape')", settings},
      {"Escape closes it", "key(document.activeElement, 'Escape')", none},
  };
  for (const auto& c : steps) {
    SCOPED_TRACE(c.name);
    page(std::string(c.act) + "; return null");
    // A dialog opens after an answer from the native side and closes at once; waiting for the
    // expected pair covers both.
    EXPECT_TRUE(eventually([&] { return shown() == c.expected; })) << shown();
  }
}

TEST_F(PageTest, SettingsSaveSendsTrimmedUrlsAndReportsFailure) {
  // Clicks the gear and waits for the dialog, since its fields have to be filled before a test may
  // overwrite them.
  auto open = [] {
    page("$('settings-btn').click(); return null");
    return eventually([] { return page("return !$('settings-overlay').classList.contains('hidden')") == true; });
  };
  ASSERT_TRUE(open());
  // The doubled backslash puts an escape into the script, which makes a real tab of it. White
  // space round the two URLs has to go, while the blanks in and around the key have to stay.
  page(
      "$('settings-remote').value = '  ws://a:1  '; $('settings-luld').value = '\\tws://l:2 ';"
      " $('settings-apikey').value = ' key with spaces '; return null");
  recorder.set_failure("save_settings", "Permission denied");
  page("$('settings-save').click(); return null");
  ASSERT_TRUE(eventually([] { return page("return alerts.length") == 1; }));
  // After a refusal the dialog stays open and Save can be pressed again, so the entries can be
  // corrected instead of typed anew.
  EXPECT_EQ(
      page("return [alerts[0], !$('settings-overlay').classList.contains('hidden'), $('settings-save').disabled]"),
      json({"Failed to save settings: Permission denied", true, false}));

  // Lifts the refusal too, so the same entries are saved by the next click.
  recorder.clear();
  page("$('settings-save').click(); return null");
  ASSERT_TRUE(eventually([] { return page("return $('settings-overlay').classList.contains('hidden')") == true; }));
  EXPECT_EQ(
      recorder.calls("save_settings"),
      std::vector<json>{json({{"remote", "ws://a:1"}, {"apiKey", " key with spaces "}, {"luldWsUrl", "ws://l:2"}})});
  EXPECT_EQ(recorder.calls().size(), 1u) << "Save sends save_settings and nothing else";
  EXPECT_EQ(page("return [alerts.length, $('settings-save').disabled]"), json({1, false}));

  // A failing get_settings is reported, and the dialog opens with the fields as they were.
  recorder.set_failure("get_settings", "no settings");
  ASSERT_TRUE(open());
  // The field still has the typed text with its blanks: trimming applies to what is sent and not
  // to the field.
  EXPECT_EQ(page("return $('settings-remote').value"), "  ws://a:1  ");
  EXPECT_TRUE(eventually([] { return logged("page: console.error: get_settings failed: no settings"); }));
}

TEST_F(PageTest, ToolbarCheckboxesSendTheirCommands) {
  // The limits come first, so that the LULD strip has values which switching it off has to clear.
  emit_all({{"luld-update", {{"symbol", "ABAT"}, {"limit_up", 13.5}, {"limit_down", 0.5}, {"indicator", nullptr}}}});
  // The first round turns the statistics off, always-on-top on and LULD on. The second turns the
  // statistics on again and LULD off, and that also puts the two limits back to their placeholder.
  page("$('stats-checkbox').click(); $('aot-checkbox').click(); $('luld-checkbox').click(); return null");
  EXPECT_EQ(page("return [getComputedStyle($('stats-bar')).display, getComputedStyle($('volume-bar')).display,"
                 " getComputedStyle($('luld-bar')).display]"),
            json({"none", "none", "flex"}));
  page("$('stats-checkbox').click(); $('luld-checkbox').click(); return null");
  EXPECT_EQ(page("return [getComputedStyle($('stats-bar')).display, getComputedStyle($('volume-bar')).display,"
                 " getComputedStyle($('luld-bar')).display, $('luld-up').textContent, $('luld-down').textContent]"),
            json({"flex", "flex", "none", "--", "--"}));
  // Two commands for the statistics, one for always-on-top and two for LULD. The total also shows
  // that no other command went out.
  ASSERT_TRUE(eventually([] { return recorder.calls().size() == 5; }));
  EXPECT_EQ(recorder.calls("set_stats_visible"),
            (std::vector<json>{json({{"visible", false}}), json({{"visible", true}})}));
  EXPECT_EQ(recorder.calls("set_always_on_top"), std::vector<json>{json({{"enabled", true}})});
  EXPECT_EQ(recorder.calls("set_luld_enabled"),
            (std::vector<json>{json({{"enabled", true}}), json({{"enabled", false}})}));
}

// ---- Ladder, numbers, statistics ----------------------------------------------

TEST_F(PageTest, LadderDrawsLevelsAsBandedRows) {
  // The second level has three exchanges against one, the third has one against two, and from the
  // fourth on there is no ask. A level takes as many rows as its longer side, 1 + 3 + 2 + 1 + 1 +
  // 1 + 1 = 10 in all; the price stands on its first row and the missing cells are empty.
  json bids = json::array({
      level(12.3, {{"", 300}}),
      level(12.29, {{"NSDQ", 500}, {"ARCA", 200}, {"EDGX", 100}}),
      level(12.28, {{"BATS", 100}}),
      level(12.27, {{"IEX", 100}}),
      level(12.26, {{"MEMX", 100}}),
      level(12.25, {{"NSDQ", 100}}),
      level(12.24, {{"ARCA", 100}}),
  });
  json asks = json::array({
      level(12.31, {{"ARCA", 100}}),
      level(12.32, {{"", 700}}),
      level(0.5, {{"NSDQ", 40}, {"EDGX", 30}}),
  });
  emit_all({{"depth-update", depth_update(bids, asks)}});
  // An exchange without a name shows as L1. The band goes by the level and not by the row, and
  // starts again after six, so the seventh bid level has price-color-0 like the first.
  const std::vector<std::pair<std::string, json>> rows = {
      {"price-color-0", {"300", "L1", "12.30", "│", "12.31", "ARCA", "100"}},
      {"price-color-1", {"500", "NSDQ", "12.29", "│", "12.32", "L1", "700"}},
      {"price-color-1", {"200", "ARCA", "", "│", "", "", ""}},
      {"price-color-1", {"100", "EDGX", "", "│", "", "", ""}},
      {"price-color-2", {"100", "BATS", "12.28", "│", "0.5000", "NSDQ", "40"}},
      {"price-color-2", {"", "", "", "│", "", "EDGX", "30"}},
      {"price-color-3", {"100", "IEX", "12.27", "│", "", "", ""}},
      {"price-color-4", {"100", "MEMX", "12.26", "│", "", "", ""}},
      {"price-color-5", {"100", "NSDQ", "12.25", "│", "", "", ""}},
      {"price-color-0", {"100", "ARCA", "12.24", "│", "", "", ""}},
  };
  json got = page("return [...$('book-body').rows].map((r) => [r.className, texts(r)])");
  // Asserted before the loop, which takes an entry of got for each expected row.
  ASSERT_EQ(got.size(), rows.size()) << got.dump();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(got[i][0], rows[i].first) << "row " << i;
    EXPECT_EQ(got[i][1], rows[i].second) << "row " << i;
  }
  EXPECT_EQ(page("return [...$('book-body').rows].every((r) => [...r.cells].map((c) => c.className).join(',')"
                 " === 'bid-size,,bid-price,,ask-price,,ask-size')"),
            true)
      << "empty cells keep their class";

  // Each band colours its rows, and every cell lets it show through; cell text stays black.
  const std::vector<std::pair<int, std::string>> bands = {
      {0, "rgb(47, 151, 85)"},  {1, "rgb(56, 94, 199)"}, {4, "rgb(199, 170, 37)"}, {6, "rgb(160, 56, 151)"},
      {7, "rgb(37, 161, 179)"}, {8, "rgb(199, 94, 47)"}, {9, "rgb(47, 151, 85)"},
  };
  for (const auto& [row, colour] : bands) {
    // The Set holds the distinct backgrounds of the cells. A single transparent value beside the
    // row's colour therefore means that the cells let the band through from edge to edge.
    EXPECT_EQ(page("const r = $('book-body').rows[" + std::to_string(row) +
                   "]; return [getComputedStyle(r).backgroundColor,"
                   " ...new Set([...r.cells].map((c) => getComputedStyle(c).backgroundColor))]"),
              json({colour, "rgba(0, 0, 0, 0)"}))
        << "row " << row;
  }
  EXPECT_EQ(page("const c = $('book-body').rows[0].cells;"
                 " return [0, 2, 4, 6].map((i) => getComputedStyle(c[i]).color)"),
            json({"rgb(0, 0, 0)", "rgb(0, 0, 0)", "rgb(0, 0, 0)", "rgb(0, 0, 0)"}));

  // Later updates rewrite the rows on screen: nothing of an earlier, longer or shorter book stays.
  struct Update {
    json bids, asks, rows;
  } updates[] = {
      {json::array({level(12.4, {{"IEX", 5}})}),
       json::array({level(12.5, {{"", 1}, {"ARCA", 2}})}),
       {{"price-color-0", "5", "IEX", "12.40", "│", "12.50", "L1", "1"},
        {"price-color-0", "", "", "", "│", "", "ARCA", "2"}}},
      {json::array({level(1.5, {{"A", 1}}), level(1.4, {{"B", 2}, {"C", 3}}), level(1.3, {{"D", 4}})}),
       json::array(),
       {{"price-color-0", "1", "A", "1.50", "│", "", "", ""},
        {"price-color-1", "2", "B", "1.40", "│", "", "", ""},
        {"price-color-1", "3", "C", "", "│", "", "", ""},
        {"price-color-2", "4", "D", "1.30", "│", "", "", ""}}},
      {json::array(), json::array(), json::array()},
  };
  // The ladder goes from ten rows to two, to four and to none. Rows that are used again must lose
  // the texts they had, and surplus ones must go. For the empty book the class check holds by
  // itself, as every() is true for an empty list.
  for (const auto& u : updates) {
    emit_all({{"depth-update", depth_update(u.bids, u.asks)}});
    EXPECT_EQ(page("return [...$('book-body').rows].map((r) => [r.className, ...texts(r)])"), u.rows);
    EXPECT_EQ(page("return [...$('book-body').rows].every((r) => [...r.cells].map((c) => c.className).join(',')"
                   " === 'bid-size,,bid-price,,ask-price,,ask-size')"),
              true);
  }
}

// Rows far outside the scrolled view keep their height and texts but have no
// cells laid out; whatever scroll position, every row in view is drawn.
TEST_F(PageTest, LadderDrawsEveryRowInViewWhereverItScrolls) {
  emit_all({{"depth-update", depth_update(ladder_side(50, true, 3), ladder_side(50, false, 3))}});
  const json got = scroll_walk("book-container", "book-body", "() => true");
  // Three levels take 2 + 3 + 3 = 8 rows. Sixteen such groups make 128, and the two levels left
  // over add 2 + 3, which gives 133.
  EXPECT_EQ(got["rows"], 133) << got.dump();
  EXPECT_EQ(got["heights"], json({17})) << "far rows keep their height, so the scroll range stays";
  EXPECT_EQ(got["lastTexts"], json({"", "", "", "│", "", "BATS", "651"})) << "a far row still holds its texts";
  expect_rows_in_view_drawn(got);
}

// The zoom and the font decide the row height. After a zoom or a font change on
// a shown ladder, the mouse wheel scrolls it to its last row and back with a
// steady scroll range (far rows as tall as drawn ones) and every row in view drawn.
TEST_F(PageTest, LadderRowsFollowTheZoomAndTheFont) {
  struct Case {
    const char* name;
    double zoom;
    bool text_only;
    const char* style;  // a style sheet added for the case
    int row_height;
  } cases[] = {
      {"page zoom 1.5", 1.5, false, "", 17},
      {"text zoom 1.5", 1.5, true, "", 24},
      {"page zoom 1.5, a larger monospace font", 1.5, false,
       "#book-body td { font: 16px/20px 'DejaVu Sans Mono', monospace; }", 22},
      {"no zoom, design font", 1.0, false, "", 17},
  };
  struct ZoomReset {
    // Run by the destructor, so the zoom is reset also when an ASSERT leaves the test early; it
    // would otherwise carry over into the tests that follow.
    ~ZoomReset() { tarnwick_gui::testing::set_page_zoom(1.0, false); }
  } zoom_reset;
  // The real pointer is used below, so the window's X id is needed; events made in the page would
  // not go through the web view's own scrolling.
  const std::string window = window_id();
  ASSERT_FALSE(window.empty()) << "no visible window titled lsL2";
  emit_all({{"depth-update", depth_update(ladder_side(50, true, 3), ladder_side(50, false, 3))}});
  // Puts helpers on window, so that later evaluations find them. settled() waits until scrollTop
  // has been the same for three frames in a row, and undrawnInView() gives the indexes of rows
  // that touch the view but have no cells laid out.
  page(R"JS(
    const sheet = document.createElement('style');
    sheet.id = 'test-font';
    document.head.appendChild(sheet);
    window.frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    // Once the scroller has stopped for a few frames (the wheel may scroll smoothly).
    window.settled = async () => {
      const box = $('book-container');
      for (let still = 0, last = -1; still < 3; ) {
        await frame();
        still = box.scrollTop === last ? still + 1 : 0;
        last = box.scrollTop;
      }
    };
    window.undrawnInView = () => {
      const view = $('book-container').getBoundingClientRect();
      return [...$('book-body').rows].filter((tr) => {
        const r = tr.getBoundingClientRect();
        return r.bottom > view.top && r.top < view.bottom && getComputedStyle(tr.cells[0]).display === 'none';
      }).map((tr) => tr.sectionRowIndex);
    };
    return null;)JS");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(tarnwick_gui::testing::set_page_zoom(c.zoom, c.text_only), std::nullopt);
    // Writes the style sheet of the case, lets the layout come to rest, and measures the middle of
    // the scroller, where the pointer will be put, and the drawn height of a row.
    json ladder = page("$('test-font').textContent = " + json(c.style).dump() + R"JS(;
      await settled();
      const box = $('book-container').getBoundingClientRect(), row = $('book-body').rows[0].getBoundingClientRect();
      return [box.left + box.width / 2, box.top + box.height / 2, Math.round(row.height)];)JS");
    ASSERT_EQ(ladder.size(), 3u);
    // Page zoom enlarges the page's pixel itself, so a row still measures 17 of them. Text zoom
    // enlarges the text alone, and the row grows to 24.
    EXPECT_EQ(ladder[2], c.row_height);
    // The page's pixels are the window's times the page zoom.
    const double scale = c.text_only ? 1.0 : c.zoom;
    // The wheel takes window pixels: at a page zoom of 1.5 the page's x of 200 is 300 in the
    // window, while text zoom leaves positions as they are.
    const int x = static_cast<int>(ladder[0].get<double>() * scale);
    const int y = static_cast<int>(ladder[1].get<double>() * scale);

    // The scroll range is every row at the drawn height, whichever rows are far.
    const json range = page("await settled(); return $('book-container').scrollHeight");
    json seen = json::array();
    json end;
    // Each step is 8 clicks down. A scrollTop equal to the last one noted means that the end is
    // reached; 30 steps bound the loop if it keeps moving. end is the last reading that moved, and
    // its fourth value tells whether the bottom of the last row lies in view, with one pixel to
    // spare for rounding.
    for (int step = 0; step < 30; ++step) {
      ASSERT_TRUE(wheel(window, x, y, 8, true));
      json r = page(R"JS(
        await settled();
        const box = $('book-container'), rows = $('book-body').rows;
        const view = box.getBoundingClientRect(), last = rows[rows.length - 1].getBoundingClientRect();
        return [box.scrollTop, box.scrollHeight, undrawnInView(), last.bottom <= view.bottom + 1];)JS");
      EXPECT_EQ(r[2], json::array()) << "rows in view left blank at scrollTop " << r[0];
      EXPECT_EQ(r[1], range) << "the scroll range moved at scrollTop " << r[0];
      if (!seen.empty() && r[0] == seen.back()) break;
      seen.push_back(r[0]);
      end = r;
    }
    EXPECT_EQ(end[3], true) << "the wheel stopped before the last row, at " << seen.dump();
    EXPECT_GT(seen.size(), 3u) << "several steps down: " << seen.dump();
    // The way back uses 24 clicks a step, three times as many. The loop ends at 0, and the check
    // after it catches a ladder that did not get there in 30 steps.
    for (int step = 0; step < 30; ++step) {
      ASSERT_TRUE(wheel(window, x, y, 24, false));
      json r = page(R"JS(
        await settled();
        return [$('book-container').scrollTop, undrawnInView()];)JS");
      EXPECT_EQ(r[1], json::array()) << "rows in view left blank at scrollTop " << r[0];
      if (r[0] == 0) break;
    }
    EXPECT_EQ(page("return $('book-container').scrollTop"), 0);
  }
}

TEST_F(PageTest, NumberFormats) {
  // Prices from 1 upwards get two decimals and smaller ones four, zero and negative ones included.
  // The unit of a volume is chosen before rounding, hence 999999 reads 1000K while 1000000 is
  // shown in M. A price that is null or not finite gives the placeholder, and so does a null
  // volume.
  struct Case {
    const char* call;
    const char* text;
  } cases[] = {
      {"fmtPrice(12.3)", "12.30"},    {"fmtPrice(0.5)", "0.5000"},    {"fmtPrice(1)", "1.00"},
      {"fmtPrice(0)", "0.0000"},      {"fmtPrice(-2.5)", "-2.5000"},  {"fmtPrice(1234.5678)", "1234.57"},
      {"fmtPrice(null)", "--"},       {"fmtPrice(NaN)", "--"},        {"fmtPrice(Infinity)", "--"},
      {"fmtVolume(1234567)", "1.2M"}, {"fmtVolume(45600)", "46K"},    {"fmtVolume(999)", "999"},
      {"fmtVolume(999999)", "1000K"}, {"fmtVolume(1000000)", "1.0M"}, {"fmtVolume(1000)", "1K"},
      {"fmtVolume(0)", "0"},          {"fmtVolume(12.6)", "13"},      {"fmtVolume(null)", "--"},
  };
  // Joins the calls into one array, so that the table costs a single evaluation; JavaScript adds
  // no element for the trailing comma.
  std::string calls = "return [";
  for (const auto& c : cases) calls += std::string(c.call) + ",";
  calls += "]";
  json got = page(calls);
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].text) << cases[i].call;
}

TEST_F(PageTest, TopOfBookAndFooter) {
  struct Case {
    json extra;
    json expected;  // tob bid, spread, ask, footer spread, footer updates
  } cases[] = {
      {{{"spread", nullptr}, {"best_ask", nullptr}, {"update_count", 3}},
       {"12.30", "--", "--", "Spread: --", "Updates: 3"}},
      {{{"spread", 0.01}, {"best_bid", 0.5}, {"best_ask", 0.51}, {"update_count", 0}},
       {"0.5000", "0.0100", "0.5100", "Spread: $0.0100", "Updates: 0"}},
      {{{"spread", 1.5}, {"best_bid", nullptr}, {"best_ask", 14.0}, {"update_count", 123456789}},
       {"--", "1.5000", "14.00", "Spread: $1.50", "Updates: 123456789"}},
  };
  // The book is empty in these cases, so the top of book has to come from the payload's own
  // members and not from the first levels. The footer writes the spread with a dollar sign, the
  // field between the best prices without one.
  for (const auto& c : cases) {
    emit_all({{"depth-update", depth_update(json::array(), json::array(), c.extra)}});
    EXPECT_EQ(page("return [$('tob-bid').textContent, $('tob-spread').textContent, $('tob-ask').textContent,"
                   " $('spread-display').textContent, $('update-count').textContent]"),
              c.expected)
        << c.extra.dump();
  }
}

TEST_F(PageTest, StatisticsTextAndColour) {
  struct Case {
    json extra;
    const char* id;
    const char* text;
    const char* cls;
  } cases[] = {
      {{{"pressure", 1.2}}, "stat-pressure", "1.20", "stat-bull"},
      {{{"pressure", 1.05}}, "stat-pressure", "1.05", ""},
      {{{"pressure", 0.9}}, "stat-pressure", "0.90", "stat-bear"},
      {{{"pressure", nullptr}}, "stat-pressure", "--", ""},
      {{{"pressure_z", nullptr}}, "stat-zscore", "--", ""},
      {{{"pressure_z", 0.0}}, "stat-zscore", "+0.00", ""},
      {{{"pressure_z", -1.5}}, "stat-zscore", "-1.50", "stat-bear"},
      {{{"pressure_z", 2.25}}, "stat-zscore", "+2.25", "stat-bull"},
      {{{"pressure_z", 1.0}}, "stat-zscore", "+1.00", ""},
      {{{"cumulative_delta", 0.6}}, "stat-delta", "+0.6", "stat-bull"},
      {{{"cumulative_delta", -3.25}}, "stat-delta", "-3.3", "stat-bear"},
      {{{"cumulative_delta", 0.5}}, "stat-delta", "+0.5", ""},
      {{{"upticks", 8}, {"downticks", 4}}, "stat-ticks", "↑8 ↓4", "stat-bull"},
      {{{"upticks", 5}, {"downticks", 4}}, "stat-ticks", "↑5 ↓4", ""},
      {{{"upticks", 0}, {"downticks", 3}}, "stat-ticks", "↑0 ↓3", "stat-bear"},
      {{{"total_volume", 45600.0}}, "stat-vol", "46K", ""},
      {{{"total_volume", 0.0}}, "stat-vol", "46K", ""},  // zero keeps the last text
      {{{"total_volume", 1234567.0}}, "stat-vol", "1.2M", ""},
      {{{"total_volume", nullptr}}, "stat-vol", "1.2M", ""},
      {{{"vwap", 12.5}}, "stat-vwap", "12.50", ""},
      {{{"vwap", 0.0}}, "stat-vwap", "12.50", ""},
      {{{"vwap", 0.75}}, "stat-vwap", "0.7500", ""},
  };
  // The order of the cases matters for volume and VWAP: zero or null keeps the text of the case
  // before, so 0 after 45600 still reads 46K. Others sit around the limits of the colours: a
  // z-score of 1.0 stays plain and 2.25 is bullish, 5 up against 4 down is plain and 8 against 4
  // is bullish.
  for (const auto& c : cases) {
    emit_all({{"depth-update", depth_update(json::array(), json::array(), c.extra)}});
    // The base class stays on the element and the colour class is added to it. An empty class in
    // the table stands for the base class alone, without a trailing blank.
    EXPECT_EQ(page(std::string("return [$('") + c.id + "').textContent, $('" + c.id + "').className]"),
              json({c.text, std::string("stat-value") + (*c.cls ? " " : "") + c.cls}))
        << c.extra.dump();
  }
  // A class name alone colours nothing, so the computed colours are read as well: 1 up against 9
  // down is red, a z-score of 2.0 is green, and the volume keeps the page's text colour.
  emit_all({{"depth-update",
             depth_update(json::array(), json::array(), {{"upticks", 1}, {"downticks", 9}, {"pressure_z", 2.0}})}});
  EXPECT_EQ(page("return [getComputedStyle($('stat-ticks')).color, getComputedStyle($('stat-zscore')).color,"
                 " getComputedStyle($('stat-vol')).color]"),
            json({"rgb(220, 50, 50)", "rgb(0, 200, 80)", "rgb(236, 236, 236)"}));
}

// ---- Time and sales, company line, LULD ---------------------------------------

TEST_F(PageTest, TradesAreColouredAndCapped) {
  struct Case {
    double price;
    const char* cls;
  } cases[] = {{12.30, "tas-flat"}, {12.31, "tas-up"}, {12.31, "tas-flat"}, {12.25, "tas-down"}, {0.5, "tas-down"}};
  // A trade is compared with the one before it: 12.31 after 12.30 is up, 12.31 again is flat,
  // 12.25 is down. The newest is row 0. The class stands on the row and on its price and size
  // cells, not on time and exchange.
  for (const auto& c : cases) {
    emit_all({{"trade-update", {{"time", "09:30:01"}, {"price", c.price}, {"size", 100}, {"exchange", "ARCA"}}}});
    EXPECT_EQ(page("const r = $('tas-body').rows[0]; return [r.className, [...r.cells].map((c) => c.className)]"),
              json({c.cls, {"", c.cls, c.cls, ""}}))
        << c.price;
  }
  EXPECT_EQ(page("return texts($('tas-body').rows[0])"), json({"09:30:01", "0.5000", "100", "ARCA"}));
  // The filter keeps the first of each colour. Newer trades stand higher, and the last two were
  // down, so their red comes before the green of the up trade.
  EXPECT_EQ(page("return [...document.querySelectorAll('#tas-body tr.tas-up td, #tas-body tr.tas-down td')].map("
                 "(c) => getComputedStyle(c).backgroundColor).filter((v, i, a) => a.indexOf(v) === i)"),
            json({"rgba(220, 50, 50, 0.4)", "rgba(0, 200, 80, 0.4)"}));
  emit_all({{"trade-update", {{"time", "09:30:02"}, {"price", 1.0}, {"size", 7}, {"exchange", ""}}}});
  EXPECT_EQ(page("return texts($('tas-body').rows[0])"), json({"09:30:02", "1.00", "7", ""}));

  // The table keeps as many rows as the native event queue assumes; one more
  // pushes out the oldest.
  EXPECT_EQ(page("return MAX_TAS_ROWS"), json(tarnwick_gui::kTradeRows));
  page("clearTrades(); return null");
  const int rows = static_cast<int>(tarnwick_gui::kTradeRows);
  // One trade more than the table holds: with 200 rows, t201 ends up at the top, t1 has been
  // pushed out and t2 is the last.
  for (int i = 1; i <= rows + 1; ++i) {
    emit("trade-update", {{"time", "t" + std::to_string(i)}, {"price", 10.0}, {"size", i}, {"exchange", "X"}});
  }
  sync();
  // Rows far from the view are written as they scroll near (the next test).
  EXPECT_EQ(page(R"JS(
    const box = $('tas-scroll'), rows = $('tas-body').rows;
    const first = rows[0].cells[0].textContent;
    box.scrollTop = box.scrollHeight;
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const last = rows[rows.length - 1].cells[0].textContent;
    box.scrollTop = 0;
    return [rows.length, first, last];)JS"),
            json({rows, "t" + std::to_string(rows + 1), "t2"}));
}

// Time and sales lays out only the rows near its view, as the ladder does; a
// trade batch moves every row down, and wherever it is scrolled each row in
// view shows its own trade.
TEST_F(PageTest, TimeAndSalesShowsEveryRowInViewWhereverItScrolls) {
  page("clearTrades(); return null");
  // A sync after each 60 trades makes the page move its rows several times, not once. Of the 240
  // trades the table keeps 200, from t240 in row 0 to t41 in row 199, which is what 240 - n gives.
  for (int batch = 0; batch < 4; ++batch) {
    std::vector<std::pair<std::string, json>> events;
    for (int i = 1; i <= 60; ++i) {
      const int n = batch * 60 + i;
      events.push_back(
          {"trade-update", {{"time", "t" + std::to_string(n)}, {"price", 10.0}, {"size", n}, {"exchange", "X"}}});
    }
    emit_all(events);
  }
  // Each row in view shows its own trade: the newest, t240, is row 0.
  const json got = scroll_walk("tas-scroll", "tas-body", "(tr, n) => tr.cells[0].textContent === 't' + (240 - n)");
  EXPECT_EQ(got["rows"], 200) << got.dump();
  EXPECT_EQ(got["heights"].size(), 1u) << "far rows keep the drawn height, so the scroll range stays";
  expect_rows_in_view_drawn(got);
}

TEST_F(PageTest, CompanyLineForms) {
  struct Case {
    const char* long_name;
    const char* industry;
    const char* category;
    const char* shown;
  } cases[] = {
      {"Abat Corp", "", "", "Abat Corp"},
      {"Abat Corp", "", "Batteries", "Abat Corp |  / Batteries"},
      {"Abat Corp", "Energy", "", "Abat Corp | Energy / "},
      {"Abat Corp", "Energy", "Batteries", "Abat Corp | Energy / Batteries"},
      {"", "", "", ""},
  };
  // With industry and category both empty the name stands alone. As soon as one of them is there,
  // both separators appear, and the missing one leaves a gap, as in "Abat Corp |  / Batteries".
  for (const auto& c : cases) {
    emit_all({{"company-info", {{"long_name", c.long_name}, {"industry", c.industry}, {"category", c.category}}}});
    EXPECT_EQ(page("return $('company-info').textContent"), c.shown);
  }
}

TEST_F(PageTest, LuldStripFollowsItsEvents) {
  auto strip = [] {
    return page(
        "return [getComputedStyle($('luld-bar')).display, $('luld-up').textContent,"
        " $('luld-down').textContent, $('luld-dot').className]");
  };
  // A connected feed is what shows the strip, without a click on the checkbox.
  emit_all({{"luld-connection-status", {{"connected", true}}},
            {"luld-update", {{"symbol", "ABAT"}, {"limit_up", 13.57}, {"limit_down", 0.9}, {"indicator", "A"}}}});
  EXPECT_EQ(strip(), json({"flex", "13.57", "0.9000", "luld-dot connected"}));
  EXPECT_EQ(page("return [getComputedStyle($('luld-up')).color, getComputedStyle($('luld-down')).color]"),
            json({"rgb(0, 200, 80)", "rgb(220, 50, 50)"}));
  // The disconnect has to do more than hide the strip: the limits go back to the placeholder, so
  // that old ones are not seen at the next connect.
  emit_all({{"luld-connection-status", {{"connected", false}}}});
  EXPECT_EQ(strip(), json({"none", "--", "--", "luld-dot disconnected"}));
}

// ---- Hostile and missing input ------------------------------------------------

TEST_F(PageTest, MarkupFromTheRelayShowsAsText) {
  const std::string hostile = "<img src=x onerror=\"window.hostileRan=1\">";
  const std::string script = "<script>window.hostileRan=2</script>";
  // The same markup goes through the company line, the status text, a trade and both sides of the
  // ladder. The entity in the category has to stay as typed too: shown as a plain ampersand it
  // would have been parsed.
  emit_all({{"company-info", {{"long_name", hostile}, {"industry", script}, {"category", "&amp;"}}},
            {"connection-status", {{"connected", true}, {"symbol", hostile}, {"ibkr_rows", 10}}},
            {"trade-update", {{"time", script}, {"price", 1.5}, {"size", 1}, {"exchange", hostile}}},
            {"depth-update", depth_update(json::array({level(12.3, {{hostile, 100}})}),
                                          json::array({level(12.31, {{script, 200}})}))}});
  // An image element made from such a text would report its load error a little later, so a
  // handler on it gets 300 ms to run before the page is read.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(page(R"JS(
    return [$('company-info').textContent, $('status-text').textContent, texts($('tas-body').rows[0]),
            texts($('book-body').rows[0]), document.querySelectorAll('img').length,
            document.querySelectorAll('script').length, typeof window.hostileRan];)JS"),
            json({hostile + " | " + script + " / &amp;",
                  hostile,
                  {script, "1.50", "1", hostile},
                  {"100", hostile, "12.30", "│", "12.31", script, "200"},
                  0,
                  10,  // the page's own: main.js, helpers.js and the eight parts' files
                  "undefined"}));
  // A script or handler stopped by the policy would leave this line. Its absence shows that none
  // was created in the first place, not merely that none ran.
  EXPECT_FALSE(logged("content security policy blocked"));
}

// The bridge is in place before the page's scripts run, and the page cannot
// load it a second time: it lies beside the page's assets, not among them.
TEST_F(PageTest, TheBridgeIsInjectedButNotAPageAsset) {
  // A file that is not served can show as a bad status or as an exception, and both count as
  // refused. main.js is the control: it proves that fetch can read an asset here at all.
  EXPECT_EQ(page(R"JS(
    const read = async (url) => { try { const r = await fetch(url); return r.ok ? 'read' : 'refused'; }
                                  catch (_) { return 'refused'; } };
    return [typeof tarnwick.invoke, typeof tarnwick.listen, typeof tarnwick.caretRests,
            Object.getOwnPropertyDescriptor(window, 'tarnwick').writable, typeof Page.app,
            await read('main.js'), await read('bridge.js'), await read('/shell/bridge.js')];)JS"),
            json({"function", "function", "function", false, "object", "read", "refused", "refused"}));
}

// The feed-health view: the stale badge and dimming from the figures and the
// threshold, the readout, the locked/crossed badge from the best prices; all
// of it gone while switched off and on a disconnect.
TEST_F(PageTest, FeedHealthWarningsFollowTheFiguresAndTheSwitch) {
  // A hidden element is given as null, so that a text left behind in a hidden badge is not taken
  // for one that shows.
  const auto shown = [] {
    return page(
        "const b = $('stale-badge'), f = $('book-flag'), r = $('feed-readout');"
        "return [b.hidden ? null : b.textContent, document.body.classList.contains('feed-stale'),"
        " getComputedStyle($('book-container')).opacity, f.hidden ? null : f.textContent,"
        " r.hidden ? null : r.textContent]");
  };
  const auto health = [](json rate, int age, int gaps, int reconnects) {
    return json{
        {"messages_per_second", rate}, {"last_message_age_ms", age}, {"gaps", gaps}, {"reconnects", reconnects}};
  };
  emit_all({{"connection-status", {{"connected", true}, {"symbol", "ABAT"}, {"ibkr_rows", 10}}}});
  // Sets the limit to 2000 ms, which the figures below are chosen around.
  page("Page.app.viewPreferences.apply({ feed_health: true, stale_after_ms: 2000 }); return null");

  struct Case {
    json figures;
    json expected;  // badge, dimmed, ladder opacity, book flag, readout
  } cases[] = {
      {health(12.4, 140, 0, 0), {nullptr, false, "1", nullptr, "Feed: 12/s · last 0s · gaps 0 · reconnects 0"}},
      {health(10234.0, 1999, 2, 1), {nullptr, false, "1", nullptr, "Feed: 10k/s · last 1s · gaps 2 · reconnects 1"}},
      {health(0.0, 2000, 2, 1), {"STALE 2s", true, "0.4", nullptr, "Feed: 0/s · stale · gaps 2 · reconnects 1"}},
      {health(nullptr, 6400, 3, 1), {"STALE 6s", true, "0.4", nullptr, "Feed: --/s · stale · gaps 3 · reconnects 1"}},
      {health(0.0, 119999, 3, 1), {"STALE 119s", true, "0.4", nullptr, "Feed: 0/s · stale · gaps 3 · reconnects 1"}},
      {health(0.0, 130000, 3, 1), {"STALE 2m", true, "0.4", nullptr, "Feed: 0/s · stale · gaps 3 · reconnects 1"}},
      {health(0.0, 3659000, 3, 1), {"STALE 60m", true, "0.4", nullptr, "Feed: 0/s · stale · gaps 3 · reconnects 1"}},
      {health(1500.0, 0, 3, 1), {nullptr, false, "1", nullptr, "Feed: 1.5k/s · last 0s · gaps 3 · reconnects 1"}},
  };
  // The limit counts as reached at 2000 ms and not yet at 1999. Ages are cut and not rounded:
  // 119999 ms reads 119s, from two minutes on they are given in minutes, and 3659000 ms, almost 61
  // minutes, reads 60m. A rate that is not known shows as --/s.
  for (const auto& c : cases) {
    emit_all({{"feed-health", c.figures}});
    EXPECT_EQ(shown(), c.expected) << c.figures.dump();
  }

  struct Flag {
    json bid, ask;
    json expected;
  } flags[] = {{12.31, 12.31, "LOCKED"}, {12.32, 12.31, "CROSSED"}, {12.30, 12.31, nullptr}, {12.32, nullptr, nullptr}};
  // Equal best prices are locked, a bid above the ask is crossed, and a missing side is neither.
  // The payload's spread stays 0.01 whatever the prices are, so its unchanged text shows that the
  // flag has a place of its own.
  for (const auto& f : flags) {
    emit_all(
        {{"depth-update", depth_update(json::array(), json::array(), {{"best_bid", f.bid}, {"best_ask", f.ask}})}});
    EXPECT_EQ(shown()[3], f.expected) << f.bid << " " << f.ask;
    EXPECT_EQ(page("return $('spread-display').textContent"), "Spread: $0.0100") << "the spread text stays";
  }
  emit_all({{"depth-update", depth_update(json::array(), json::array(), {{"best_bid", 12.35}})},
            {"feed-health", health(10.0, 0, 0, 0)}});
  // The bid of 12.35 lies above the default ask of 12.31, so the book is crossed. Its age runs on
  // the page's own clock, hence a pattern that takes any number of seconds.
  EXPECT_TRUE(page(R"(return /^Feed: 10\/s · last 0s · gaps 0 · reconnects 0 · crossed \d+s$/.test()"
                   R"($('feed-readout').textContent))") == true)
      << shown();

  // Off: nothing of it shows, whatever comes; a disconnect clears it too.
  page("Page.app.viewPreferences.apply({ feed_health: false }); return null");
  // Figures old enough to be stale and a crossed book arrive while the view is off, and neither
  // may show or dim the ladder.
  emit_all({{"feed-health", health(0.0, 9000, 1, 0)},
            {"depth-update", depth_update(json::array(), json::array(), {{"best_bid", 12.35}})}});
  EXPECT_EQ(shown(), json({nullptr, false, "1", nullptr, nullptr}));
  page("Page.app.viewPreferences.apply({ feed_health: true }); return null");
  emit_all({{"feed-health", health(0.0, 9000, 1, 0)}});
  EXPECT_EQ(shown()[0], "STALE 9s");
  // The book is still crossed and the feed still stale at this point, so the disconnect alone has
  // to clear the badge, the dimming, the flag and the readout.
  emit_all({{"connection-status", {{"connected", false}, {"symbol", "ABAT"}, {"ibkr_rows", 10}}}});
  EXPECT_EQ(shown(), json({nullptr, false, "1", nullptr, nullptr}));
}

// A quiet or stale feed's texts change at most once a second: each change is
// a frame the engine paints. Payloads come at 100 ms steps of the page's
// clock, through the bridge as the native side sends them, for 140 s of
// silence with a book crossed 0.3 s before, so its age counts out of step.
TEST_F(PageTest, FeedHealthTextsChangeAtMostOnceASecond) {
  emit_all({{"connection-status", {{"connected", true}, {"symbol", "ABAT"}, {"ibkr_rows", 10}}}});
  page("Page.app.viewPreferences.apply({ feed_health: true, stale_after_ms: 5000 }); return null");
  // performance.now is replaced by a variable, so 140 s pass within one evaluation. takeRecords()
  // hands over an observer's pending changes after each step, without waiting for its callback.
  // The badge changes 115 times from 5 s to 119 s and once at 120 s, which makes 116; the readout
  // begins at 0 s and has 120 + 1 = 121. A closest distance of 10 steps is one second. The finally
  // block puts the real clock back even if a step throws.
  const json got = page(R"JS(
    const watched = { badge: $('stale-badge'), readout: $('feed-readout') };
    const changes = { badge: [], readout: [] };
    const observers = Object.entries(watched).map(([name, node]) => {
      const o = new MutationObserver(() => {});
      o.observe(node, { childList: true, characterData: true, subtree: true, attributes: true });
      return [name, o];
    });
    const realNow = performance.now;
    let t = 1000000 - 300;
    performance.now = () => t;
    try {
      __tarnwickDispatch([['depth-update', { bids: [], asks: [], best_bid: 12.32, best_ask: 12.31, spread: null,
                                             update_count: 1 }]]);
      for (let step = 0; step <= 1400; step++) {
        t = 1000000 + step * 100;
        __tarnwickDispatch([['feed-health', { messages_per_second: 0, last_message_age_ms: step * 100, gaps: 0,
                                              reconnects: 0 }]]);
        for (const [name, o] of observers) if (o.takeRecords().length > 0) changes[name].push(step);
      }
    } finally {
      performance.now = realNow;
      for (const [, o] of observers) o.disconnect();
    }
    const closest = (steps) => Math.min(...steps.slice(1).map((s, i) => s - steps[i]));
    return { badge: [changes.badge.length, closest(changes.badge), watched.badge.textContent],
             readout: [changes.readout.length, closest(changes.readout), watched.readout.textContent] };)JS");
  // Shown at 5 s, then once a second to 119 s, and at 2 minutes.
  EXPECT_EQ(got["badge"], json({116, 10, "STALE 2m"})) << got.dump();
  // From the first tick once a second to 119 s, then at 2 minutes.
  EXPECT_EQ(got["readout"], json({121, 10, "Feed: 0/s · stale · gaps 0 · reconnects 0 · crossed 2m"})) << got.dump();
}

// Statuses are numbered: one that arrives behind a newer one (an answer
// behind an event, two threads' events) is ignored. Ctrl+R on a failure
// switches recording off, which is what clears it.
TEST_F(PageTest, RecordingShowsTheNewestStatusAndCtrlRSwitchesAFailureOff) {
  // Builds a status with its number; the tests pick the numbers to make a status newer or older
  // than what the page already shows.
  const auto status = [](const char* state, int seq) {
    return json{{"state", state}, {"file", "/r/AB.twrec"}, {"dropped", 0}, {"error", ""}, {"seq", seq}};
  };
  const std::string badge = "const b = $('rec-badge'); return b.hidden ? null : b.textContent;";
  emit_all({{"recording-status", status("on", 4)},
            {"recording-status", status("failed", 6)},
            {"recording-status", status("on", 5)}});
  // Number 5 arrives last but lies below 6. A page that went by arrival would read REC here.
  EXPECT_EQ(page(badge), "REC failed") << "the older status that came last is ignored";

  // Number 7 lies above the 6 of the failed status, so the page accepts this answer.
  recorder.set_answer("set_recording", status("off", 7));
  page("key($('symbol-input'), 'r', { ctrlKey: true }); return null");
  ASSERT_TRUE(eventually([] { return recorder.calls("set_recording").size() == 1; }));
  // A failed recording still counts as switched on: Ctrl+R asks for false and does not try to
  // start again.
  EXPECT_EQ(recorder.calls("set_recording")[0], json({{"enabled", false}}));
  EXPECT_TRUE(eventually([&] { return page(badge) == nullptr; })) << "off clears REC failed";

  // An answer numbered below an event that came before it is ignored.
  emit_all({{"recording-status", status("on", 11)}});
  recorder.set_answer("set_recording", status("off", 10));
  page("await Page.app.recording.set(false); return null");
  // The answer's number 10 lies below the 11 already shown, so its off is dropped and the badge
  // stays.
  EXPECT_EQ(page(badge), "REC");
  // Answers survive clear(), so this one is taken back for the tests that follow.
  recorder.set_answer("set_recording", nullptr);
}

// The Preferences dialog shows the view preferences and saves them alone: a
// refused threshold shows inside the dialog and sends nothing after it, and
// nothing of the connection settings is ever sent.
TEST_F(PageTest, PreferencesSaveTheViewPreferencesAndSayWhyNot) {
  const auto prefs_shown = [] { return page("return !$('prefs-overlay').classList.contains('hidden')") == true; };
  recorder.clear();
  recorder.set_answer("get_view_settings", {{"feed_health", false}, {"stale_after_ms", 7000}});
  page("$('prefs-btn').click(); return null");
  // The dialog reads the stored values from the native side when it opens, so its fields are
  // filled some time after the click.
  ASSERT_TRUE(eventually([] { return page("return $('prefs-stale').value") == "7000"; }));
  EXPECT_EQ(page("return $('prefs-feed-health').checked"), false);

  // Three controls change at once: a threshold that will be refused, the switch beside it and the
  // zoom. The zoom is there to show that a refusal stops what would have been sent after it.
  page(
      "$('prefs-stale').value = '12x'; $('prefs-feed-health').checked = true; $('prefs-zoom').value = '150'; return "
      "null");
  const std::string rule = "stale_after_ms must be a whole number of milliseconds from 1000 to 600000";
  recorder.set_failure("save_view_settings", rule);
  page("$('prefs-save').click(); return null");
  ASSERT_TRUE(eventually([] { return page("return !$('prefs-message').hidden") == true; }));
  EXPECT_EQ(page("return [$('prefs-message').textContent, $('prefs-save').disabled, alerts.length]"),
            json({"Not saved: " + rule, false, 0}))
      << "the refusal shows in the dialog, not in the connection settings' alert";
  EXPECT_TRUE(prefs_shown());
  // The threshold goes out as the typed text, 12x, so it is the native side that judges it and
  // words the refusal.
  EXPECT_EQ(recorder.calls("save_view_settings"),
            std::vector<json>{json({{"staleAfterMs", "12x"}, {"feedHealth", true}})});
  for (const char* cmd : {"save_settings", "get_settings", "set_zoom", "set_recording", "set_chart_open"})
    EXPECT_TRUE(recorder.calls(cmd).empty()) << cmd << " sent after a refusal";

  // Put right, the threshold goes first, then the zoom and the contrast, each
  // once; the connection settings stay out of it.
  recorder.clear();
  recorder.set_answer("get_view_settings", {{"feed_health", true}, {"stale_after_ms", 3000}});
  // The choices go from 50 to 300 in steps of 10. A select can show no value that is not among its
  // options, so each step the keys and the wheel can reach has to be here.
  EXPECT_EQ(page("return [...$('prefs-zoom').options].map((o) => o.value).join(' ')"),
            "50 60 70 80 90 100 110 120 130 140 150 160 170 180 190 200 210 220 230 240 250 260 270 280 290 300");
  page(
      "$('prefs-stale').value = '3000'; $('prefs-high-contrast').checked = true; $('prefs-save').click(); return null");
  ASSERT_TRUE(eventually([&] { return !prefs_shown(); }));
  EXPECT_EQ(recorder.calls("save_view_settings"),
            std::vector<json>{json({{"staleAfterMs", "3000"}, {"feedHealth", true}})});
  // 150 was chosen before the refusal. It is sent now because the dialog stayed open and kept the
  // entries.
  EXPECT_EQ(recorder.calls("set_zoom"), std::vector<json>{json({{"percent", 150}})});
  EXPECT_EQ(recorder.calls("set_high_contrast"), std::vector<json>{json({{"enabled", true}})});
  EXPECT_TRUE(recorder.calls("save_settings").empty());
  EXPECT_TRUE(recorder.calls("get_settings").empty());
  EXPECT_EQ(page("return [Page.app.viewPreferences.settings(), document.documentElement.className, "
                 "$('prefs-message').hidden]"),
            json::parse(R"([{"feed_health":true,"stale_after_ms":3000,"zoom_percent":150,"high_contrast":true},)"
                        R"("high-contrast", true])"));
  // Opened again, the dialog shows what is in force; an unchanged save sends nothing.
  recorder.clear();
  // Gives back what was just saved, so nothing in the dialog differs from what is in force and
  // Save has nothing to send.
  recorder.set_answer(
      "get_view_settings",
      {{"feed_health", true}, {"stale_after_ms", 3000}, {"zoom_percent", 150}, {"high_contrast", true}});
  page("key(document.body, 'p', {ctrlKey: true}); return null");
  ASSERT_TRUE(eventually([] { return page("return $('prefs-zoom').value") == "150"; }));
  EXPECT_EQ(page("return [$('prefs-high-contrast').checked, $('prefs-stale').value]"), json({true, "3000"}));
  page("$('prefs-save').click(); return null");
  ASSERT_TRUE(eventually([&] { return !prefs_shown(); }));
  EXPECT_EQ(recorder.calls().size(), 1u) << "only get_view_settings, at the opening";
  EXPECT_EQ(recorder.calls("get_view_settings").size(), 1u);
  recorder.set_answer("get_view_settings", nullptr);
  // Puts the preferences in the page back to plain values after the zoom and the contrast were
  // changed.
  page(
      "Page.app.viewPreferences.apply({ feed_health: true, stale_after_ms: 5000, zoom_percent: 100,"
      " high_contrast: false });"
      "return null");
}

// Ctrl+R, Ctrl+G and Ctrl + wheel while the dialog is open show in it, and
// Save leaves what they did as it is; an edit of another preference made
// before them is still saved.
TEST_F(PageTest, PreferencesSaveKeepsWhatKeysDidWhileOpen) {
  const auto prefs_shown = [] { return page("return !$('prefs-overlay').classList.contains('hidden')") == true; };
  const std::string controls =
      "return [$('prefs-record').checked, $('prefs-chart').checked, $('prefs-zoom').value,"
      " $('prefs-high-contrast').checked]";
  recorder.set_answer("set_recording", {{"state", "on"}, {"file", "/r/ABAT.twrec"}, {"dropped", 0}, {"error", ""}});
  recorder.set_answer("set_chart_open", {{"chart", true}, {"chart_width", 480}});
  page("$('prefs-btn').click(); return null");
  ASSERT_TRUE(eventually(prefs_shown));
  EXPECT_EQ(page(controls), json({false, false, "100", false}));
  // An edit not yet saved. Showing what the keys below do must not overwrite it with the value in
  // force.
  page("$('prefs-high-contrast').checked = true; return null");

  // One notch of the wheel upwards with Ctrl held takes the zoom from 100 to 110.
  page(
      "key(document.activeElement, 'r', {ctrlKey: true}); key(document.activeElement, 'g', {ctrlKey: true});"
      "document.activeElement.dispatchEvent(new WheelEvent('wheel',"
      " {ctrlKey: true, deltaY: -120, bubbles: true, cancelable: true}));"
      "return null");
  // Recording and chart depend on the answers to their commands, so the three states are awaited
  // together.
  ASSERT_TRUE(eventually([] {
    return page("return [Page.app.recording.state().state, Page.app.chart.isOpen(), Page.app.zoom.percent()]") ==
           json({"on", true, 110});
  }));
  EXPECT_EQ(page(controls), json({true, true, "110", true})) << "the keys' states show; the user's edit stays";

  // Takes the commands the keys have sent out of the list, so that what it holds from here on was
  // sent by Save.
  recorder.clear();
  page("$('prefs-save').click(); return null");
  ASSERT_TRUE(eventually([&] { return !prefs_shown(); }));
  EXPECT_EQ(recorder.calls("set_high_contrast"), std::vector<json>{json({{"enabled", true}})});
  for (const char* cmd : {"set_recording", "set_chart_open", "set_zoom", "save_view_settings"})
    EXPECT_TRUE(recorder.calls(cmd).empty()) << cmd << " sent, though the user did not change it in the dialog";
  // Asked of the parts themselves and not of the dialog, which is closed: saving must not have put
  // back the states from before the keys.
  EXPECT_EQ(page("return [Page.app.recording.state().state, Page.app.chart.isOpen(), Page.app.zoom.percent()]"),
            json({"on", true, 110}));

  // Cleared for the next tests.
  recorder.set_answer("set_recording", nullptr);
  recorder.set_answer("set_chart_open", nullptr);
  page(
      "Page.app.chart.show(false); Page.app.recording.show({ state: 'off', file: '', dropped: 0, error: '' });"
      " Page.app.zoom.show(100); Page.app.zoom.showHighContrast(false); return null");
}

// Ctrl+0 resets the zoom by the typed character, or by the key's place where
// the 0 key types another one; where Shift+0 types "=" (German, Swiss,
// Nordic, Turkish layouts) the key is the depth key it types.
TEST_F(PageTest, CtrlZeroResetsTheZoomUnlessItTypesADepthKey) {
  emit_all({{"depth-update", depth_update(ladder_side(50, true), ladder_side(50, false))}});
  struct Case {
    const char* name;
    const char* key;
    const char* code;
    bool ctrl, shift;
    bool reset;
    int depth;
  } cases[] = {
      {"Ctrl+0", "0", "Digit0", true, false, true, 15},
      {"Ctrl+0 on the keypad", "0", "Numpad0", true, false, true, 15},
      {"Ctrl+0 where the key types à", "à", "Digit0", true, false, true, 15},
      {"Ctrl+Shift+0 typing =", "=", "Digit0", true, true, false, 16},
      {"Shift+0 typing =", "=", "Digit0", false, true, false, 16},
      {"0 alone", "0", "Digit0", false, false, false, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The zoom starts at 150, so that a reset to 100 can be seen, and the depth at 15, so that a
    // step can. The timer of the case before is cleared, or its command could fall into this one.
    page(
        "clearTimeout(depthDebounceTimer); depthDebounceTimer = null; Page.app.zoom.show(150);"
        " $('depth-slider').value = '15'; $('depth-value').textContent = '15'; document.activeElement.blur();"
        " return null");
    recorder.clear();
    // The event carries the typed character in key and the place on the keyboard in code. An à on
    // Digit0 resets by its place; an equals sign on Digit0 goes by its character and takes the
    // depth to 16.
    page("key(document.body, " + json(c.key).dump() + ", {code: '" + c.code + "', ctrlKey: " +
         (c.ctrl ? "true" : "false") + ", shiftKey: " + (c.shift ? "true" : "false") + "}); return null");
    if (c.reset) {
      EXPECT_TRUE(eventually([] { return !recorder.calls("set_zoom").empty(); }));
    } else {
      // A command that must not come cannot be awaited, so it gets 200 ms to show up.
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(recorder.calls("set_zoom"), c.reset ? std::vector<json>{json({{"percent", 100}})} : std::vector<json>{});
    EXPECT_EQ(page("return [Number($('depth-slider').value), Page.app.zoom.percent()]"),
              json({c.depth, c.reset ? 100 : 150}));
  }
  page("clearTimeout(depthDebounceTimer); depthDebounceTimer = null; Page.app.zoom.show(100); return null");
}

// ---- Price chart -------------------------------------------------------------

TEST_F(PageTest, ChartOpensAndClosesWithCtrlGAndFromTheSavedPreference) {
  recorder.set_answer("set_chart_open", {{"chart", true}, {"chart_width", 480}});
  page("$('symbol-input').focus(); $('symbol-input').value = 'AB'; return null");
  EXPECT_EQ(page("return $('chart-pane').hidden"), true);
  page("key($('symbol-input'), 'g', { ctrlKey: true }); return null");
  ASSERT_TRUE(eventually([] { return page("return !$('chart-pane').hidden && Page.app.chart.isOpen()") == true; }));
  EXPECT_EQ(recorder.calls("set_chart_open"), std::vector<json>{json({{"open", true}})});
  // The pane is as wide as the chart_width of the answer. The field still has its focus and its
  // text, so the key was neither typed nor lost to the chart.
  EXPECT_EQ(page("return [$('chart-pane').offsetWidth, document.activeElement.id, $('symbol-input').value]"),
            json({480, "symbol-input", "AB"}))
      << "the pane takes its width; the key types nothing and leaves the focus";
  EXPECT_EQ(page("return $('chart-span').textContent"), "5 min");
  // What changes with every update (the update count, the statistics) stays
  // left of the pane, so a frame without a chart change does not span it.
  EXPECT_EQ(page(R"JS(
    const left = $('chart-pane').getBoundingClientRect().left;
    return ['update-count', 'stat-ticks', 'tas-panel', 'toolbar'].filter((id) => $(id).getBoundingClientRect().right > left);)JS"),
            json::array());

  // Ctrl+Shift+G steps the span; the wheel zooms inside it and no further out.
  struct Step {
    const char* action;
    const char* label;
  } steps[] = {
      {"key($('symbol-input'), 'G', { ctrlKey: true, shiftKey: true })", "15 min"},
      {"key($('symbol-input'), 'G', { ctrlKey: true, shiftKey: true })", "60 min"},
      {"key($('symbol-input'), 'G', { ctrlKey: true, shiftKey: true })", "1 min"},
      {"$('chart-canvas').dispatchEvent(new WheelEvent('wheel', { deltaY: -100, cancelable: true }))", "48 s of 1 min"},
      {"$('chart-canvas').dispatchEvent(new WheelEvent('wheel', { deltaY: 100, cancelable: true }))", "1 min"},
      {"$('chart-canvas').dispatchEvent(new WheelEvent('wheel', { deltaY: 100, cancelable: true }))", "1 min"},
  };
  // The spans go round 1, 5, 15 and 60 minutes, so three steps from 5 end at 1. A wheel step up
  // shows four fifths of the span, 48 s of 60; one down returns to the whole minute, and one more
  // changes nothing, as the span is the outer limit.
  for (const auto& step : steps) {
    page(std::string(step.action) + "; return null");
    EXPECT_EQ(page("return $('chart-span').textContent"), std::string(step.label)) << step.action;
  }

  recorder.set_answer("set_chart_open", {{"chart", false}, {"chart_width", 480}});
  // A capital G without shiftKey, as with Caps Lock on, closes the pane. The Shift key, not the
  // case of the letter, decides between opening or closing and stepping the span.
  page("key($('symbol-input'), 'G', { ctrlKey: true }); return null");
  ASSERT_TRUE(eventually([] { return page("return $('chart-pane').hidden && !Page.app.chart.isOpen()") == true; }));
  EXPECT_EQ(recorder.calls("set_chart_open").back(), json({{"open", false}}));

  // Saved open: the page opens it at start, and the dialog shows it.
  recorder.set_answer("get_view_settings", {{"feed_health", true}, {"stale_after_ms", 5000}, {"chart", true}});
  // The answer set above outlives the clear() in reload, so the new page finds the chart saved as
  // open when it starts.
  reload(default_state());
  EXPECT_EQ(page("return !$('chart-pane').hidden && Page.app.chart.isOpen()"), true);
  page("$('prefs-btn').click(); return null");
  ASSERT_TRUE(eventually([] { return page("return $('prefs-chart').checked") == true; }));
  page("Page.app.viewPreferences.close(); Page.app.chart.show(false); return null");
  recorder.set_answer("get_view_settings", nullptr);
}

// A scripted market drawn with the chart's clock stopped: the picture is read
// back from the canvas at the rows of known prices.
TEST_F(PageTest, ChartDrawsTheHeatmapTradesAndLinesAtTheirPrices) {
  // Stops the chart's own timer. Time then moves by the tick() calls of the script below, which
  // makes the picture the same at each run.
  page("Page.app.chart.show(true, 480); clearInterval(Page.app.chart.current().timer); return null");
  const json bids = json::array({level(12.30, {{"NSDQ", 2000}}), level(12.29, {{"ARCA", 100}})});
  const json asks = json::array({level(12.31, {{"EDGX", 300}}), level(12.32, {{"BATS", 1500}})});
  // The VWAP of 12.325 lies between two price steps and the two limits lie just outside the book,
  // so each of these lines is drawn on a row of its own.
  emit_all({{"depth-update", depth_update(bids, asks, {{"vwap", 12.325}})},
            {"luld-update", {{"symbol", "ABAT"}, {"limit_up", 12.33}, {"limit_down", 12.28}, {"indicator", nullptr}}}});
  // A minute of ticks; a trade up at 12.31 three seconds before the end.
  const json view = page(R"JS(
    const chart = Page.app.chart.current();
    const t0 = Page.app.chart.now() + 1000;  // after the column the depth update took
    for (let i = 0; i < 600; i++) {
      if (i === 570) chart.onTrade(12.31, 500, 'tas-up', t0 + i * 100);
      chart.tick(t0 + i * 100);
    }
    window.tradeAt = t0 + 570 * 100;
    return chart.view();)JS");
  const double lo = view["lo"], hi = view["hi"];
  // Both limits have to lie inside the price range, or the rows computed from it below would fall
  // outside the plot.
  ASSERT_LT(lo, 12.28);
  ASSERT_GT(hi, 12.33);
  const auto row = [&](double price) {
    // hi is row 0 and lo is row plotH: with hi 12.40, lo 12.20 and plotH 400, a price of 12.30
    // lands on row 200.
    return static_cast<int>(std::lround((hi - price) / (hi - lo) * view["plotH"].get<double>()));
  };
  const int x = view["nowX"].get<int>() - 20;  // some 15 s back: no trade there
  const auto rgb = [&](int px, int py) {
    // Reads one pixel in the canvas's own coordinates and leaves its alpha out, so it can be
    // compared with a colour of three values.
    return page("const d = $('chart-canvas').getContext('2d').getImageData(" + std::to_string(px) + ", " +
                std::to_string(py) + ", 1, 1).data; return [d[0], d[1], d[2]]");
  };
  const auto brightness = [](const json& c) { return c[0].get<int>() + c[1].get<int>() + c[2].get<int>(); };

  struct Cell {
    double price;
    bool bid;
  } cells[] = {{12.30, true}, {12.29, true}, {12.31, false}, {12.32, false}};
  std::map<double, int> light;
  for (const auto& cell : cells) {
    // Six rows below the price is still inside the level's cell. Bids must have more green than
    // red and asks more red than green; the exact shade depends on the size and is compared
    // afterwards.
    const json c = rgb(x, row(cell.price) + 6);  // beside the best bid and ask lines
    SCOPED_TRACE(testing::Message() << cell.price << " " << c);
    if (cell.bid) {
      EXPECT_GT(c[1].get<int>(), c[0].get<int>()) << "a bid cell is green";
    } else {
      EXPECT_GT(c[0].get<int>(), c[1].get<int>()) << "an ask cell is red";
    }
    light[cell.price] = brightness(c);
  }
  // Brightness is compared within a side and not across, since the two sides use different
  // colours.
  EXPECT_GT(light[12.30], light[12.29]) << "2000 shows brighter than 100";
  EXPECT_GT(light[12.32], light[12.31]) << "1500 shows brighter than 300";
  // 12.2825 lies below the lowest bid, where the book has no level, so the plain background has to
  // show.
  EXPECT_EQ(rgb(x, row(12.2825)), json({14, 14, 14})) << "no level, the background";

  // The VWAP and the band's dashes at their rows.
  EXPECT_EQ(rgb(x + 1, row(12.325)), json({240, 180, 0})) << "the VWAP line";
  int dashes = 0;
  // Looks at 16 neighbouring columns on the row of the upper limit. A solid line would match in
  // all 16 and a missing one in none; between 4 and 12 matches fit a dashed line wherever its
  // pattern happens to start.
  for (int dx = 0; dx < 16; ++dx) dashes += rgb(x - dx, row(12.33)) == json({106, 160, 255});
  EXPECT_GE(dashes, 4) << "the upper band's dashes";
  EXPECT_LE(dashes, 12) << "dashed, not solid";

  // The trade's dot, green (up), at its time and price.
  const int tx =
      page("const chart = Page.app.chart.current(); return chart.xOfSlice(chart.slice(window.tradeAt))").get<int>();
  // The same row 15 pixels earlier is the reference, so the check does not depend on the shade of
  // the level beneath. Three rows off the price keep clear of the line at the best ask.
  const json under = rgb(tx - 15, row(12.31) + 3);  // the same row before the trade
  const json dot = rgb(tx, row(12.31) + 3);
  // The dot is blended with or laid over a reddish ask cell, so both directions are checked:
  // clearly more green than before and less red.
  EXPECT_GT(dot[1].get<int>(), under[1].get<int>() + 60) << dot << " over " << under;
  EXPECT_LT(dot[0].get<int>(), under[0].get<int>()) << dot << " over " << under;
  page("Page.app.chart.show(false); return null");
}

// The heatmap starts half way to its side's colour, and a level where one
// market maker shows large size takes the ladder marker's yellow, by the
// ladder's rules: at least the shares set, or N times the median size shown,
// the lower deciding; size split between market makers is not large.
TEST_F(PageTest, ChartShowsTypicalAndLargeRestingSize) {
  // Sizes 1, 300, 1000, 1000, 1500, 2000: the median is 1000.
  const json bids = json::array(
      {level(12.30, {{"NSDQ", 2000}}), level(12.29, {{"ARCA", 1}}), level(12.28, {{"IEX", 1000}, {"MEMX", 1000}})});
  const json asks = json::array({level(12.31, {{"EDGX", 300}}), level(12.32, {{"BATS", 1500}})});
  const json yellow = {255, 230, 0};
  // A limit of 1500 shares marks 2000 and 1500; twice the median, 2000, marks 2000 alone. With
  // both rules set the lower limit decides: 1500 against 3000, then 2000 against 2500. A 0
  // switches a rule off. At 12.28 the total is 2000 as well, but from two market makers with 1000
  // each, which stays under the limit in each case.
  struct Case {
    const char* prefs;
    std::vector<double> large;
  } cases[] = {
      {"{ large_size: 1500, large_size_median: 0 }", {12.30, 12.32}},
      {"{ large_size: 0, large_size_median: 2 }", {12.30}},
      {"{ large_size: 1500, large_size_median: 3 }", {12.30, 12.32}},
      {"{ large_size: 2500, large_size_median: 2 }", {12.30}},
      {"{ large_size: 0, large_size_median: 0 }", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefs);
    // The limits are set and the chart is opened anew before the book arrives, so no column drawn
    // under the limits of the case before is left in the picture.
    page(std::string("Page.app.viewPreferences.apply(") + c.prefs +
         "); Page.app.chart.show(true, 480); clearInterval(Page.app.chart.current().timer); return null");
    emit_all({{"depth-update", depth_update(bids, asks)}});
    const json view = page(R"JS(
      const chart = Page.app.chart.current();
      const t0 = Page.app.chart.now() + 1000;
      for (let i = 0; i < 100; i++) chart.tick(t0 + i * 100);
      return chart.view();)JS");
    const double lo = view["lo"], hi = view["hi"];
    const auto row = [&](double price) {
      return static_cast<int>(std::lround((hi - price) / (hi - lo) * view["plotH"].get<double>()));
    };
    // Five pixels left of the newest column, so inside the stretch that the 100 ticks have filled.
    const int x = view["nowX"].get<int>() - 5;
    const auto rgb = [&](double price) {
      return page("const d = $('chart-canvas').getContext('2d').getImageData(" + std::to_string(x) + ", " +
                  std::to_string(row(price) + 6) + ", 1, 1).data; return [d[0], d[1], d[2]]");
    };
    for (const double price : {12.28, 12.29, 12.30, 12.31, 12.32}) {
      const json colour = rgb(price);
      // The prices in the table and in this loop are the same literals, so comparing the doubles
      // for equality finds them.
      const bool large = std::find(c.large.begin(), c.large.end(), price) != c.large.end();
      if (large) {
        EXPECT_EQ(colour, yellow) << price;
        continue;
      }
      EXPECT_NE(colour, yellow) << price;
      // 12.305 lies between the best bid and the best ask and so tells the sides apart. The floor
      // values make sure that even the smallest size, one share at 12.29, stands out from the
      // background of 14, 14, 14.
      if (price < 12.305) {
        EXPECT_GT(colour[1].get<int>(), 60) << price << " " << colour << ": green, well above the background";
        EXPECT_GT(colour[1].get<int>(), colour[0].get<int>() + 30) << price << " " << colour;
      } else {
        EXPECT_GT(colour[0].get<int>(), 110) << price << " " << colour << ": red";
      }
    }
    page("Page.app.chart.show(false); return null");
  }
  // Limits of 0 switch the marks off again.
  page("Page.app.viewPreferences.apply({ large_size: 0, large_size_median: 0 }); return null");
}

// A busy tape (40 prints a second, a few to each pixel column) draws its
// prints as ticks at their prices, so the levels around them stay in view as
// they were before it; a lone print keeps its dot (the test above).
TEST_F(PageTest, ChartKeepsTheBookInViewUnderABusyTape) {
  page("Page.app.chart.show(true, 480); clearInterval(Page.app.chart.current().timer); return null");
  const json bids = json::array({level(12.30, {{"NSDQ", 2000}}), level(12.29, {{"ARCA", 100}})});
  const json asks = json::array({level(12.31, {{"EDGX", 300}}), level(12.32, {{"BATS", 1500}})});
  // The prints come from the script below and not as events, so that their times can be set: four
  // to a tick, 25 ms apart, in turn at 12.30 and 12.31, for the last 300 of 600 ticks. That makes
  // 40 a second over 30 s.
  emit_all({{"depth-update", depth_update(bids, asks)}});
  // 30 s quiet, then 30 s of prints at the bid and the ask.
  const json view = page(R"JS(
    const chart = Page.app.chart.current();
    const t0 = Page.app.chart.now() + 1000;
    for (let i = 0; i < 600; i++) {
      const t = t0 + i * 100;
      if (i >= 300) {
        for (let j = 0; j < 4; j++) {
          chart.onTrade(j % 2 ? 12.31 : 12.30, 100 * (j + 1), j % 2 ? 'tas-up' : 'tas-down', t + j * 25);
        }
      }
      chart.tick(t);
    }
    return chart.view();)JS");
  const double lo = view["lo"], hi = view["hi"];
  const auto row = [&](double price) {
    return static_cast<int>(std::lround((hi - price) / (hi - lo) * view["plotH"].get<double>()));
  };
  const auto rgb = [&](int px, int py) {
    return page("const d = $('chart-canvas').getContext('2d').getImageData(" + std::to_string(px) + ", " +
                std::to_string(py) + ", 1, 1).data; return [d[0], d[1], d[2]]");
  };
  const int busy = view["nowX"].get<int>() - 10;
  // The ticks cover about 60 s, so 50 s before the end lies some 10 s in, well inside the quiet
  // half. Ten pixels left of the newest column lie in the busy one.
  const int quiet = page("const c = Page.app.chart.current(); return c.xOfSlice(c.slice(c.now - 50000))").get<int>();
  // The two columns have to be well apart, or the comparison below would hold a column against
  // itself.
  ASSERT_LT(quiet, busy - 20);
  // Two and four rows off the price, the busy column must have the very colour of the quiet one:
  // the prints are lines on the row of their price and not dots that spread over the level.
  for (const double price : {12.30, 12.31}) {
    for (const int dy : {-4, -2, 2, 4}) {
      EXPECT_EQ(rgb(busy, row(price) + dy), rgb(quiet, row(price) + dy)) << price << " " << dy << ": the level shows";
    }
  }
  // The ticks, on the price's row or the next (prices are kept in single precision).
  const auto tick = [&](double price, int hue, int other) {
    // hue and other are channel numbers, 0 for red and 1 for green. The lead of 60 is more than
    // the level's own shade accounts for in the other direction: at the bid the cell is green and
    // the tick red, at the ask it is the reverse.
    for (const int dy : {0, -1, 1}) {
      const json c = rgb(busy, row(price) + dy);
      if (c[hue].get<int>() > c[other].get<int>() + 60) return true;
    }
    return false;
  };
  EXPECT_TRUE(tick(12.30, 0, 1)) << "the prints down at the bid, a red tick";
  EXPECT_TRUE(tick(12.31, 1, 0)) << "the prints up at the ask, a green tick";
  page("Page.app.chart.show(false); return null");
}

// An hour of ticks (fast-forwarded) keeps at most the span's columns, older
// ones thinned yet still one to every device pixel of any view (three device
// pixels to the CSS pixel), the trades stay capped, and closing the pane lets
// all of it go.
TEST_F(PageTest, ChartHistoryStaysBoundedAndGoesWithThePane) {
  page("Page.app.chart.show(true, 480); clearInterval(Page.app.chart.current().timer); return null");
  // 30 levels a side, more than the 25 a column keeps, so that the last check sees the cut.
  emit_all({{"depth-update", depth_update(ladder_side(30, true), ladder_side(30, false))}});
  // 38000 ticks of 100 ms are 3800 s, beyond the longest span of 3600 s, and two trades a tick
  // make 76000, beyond the cap of 50000. The holes are looked for pixel by pixel from the newest
  // end: 422 × 3 = 1266 device pixels, so an hour has about 2844 ms to a pixel and 30 s about 24
  // ms. A pixel is a hole when the column found for it is older than one pixel plus 150 ms.
  const json after = page(R"JS(
    const chart = Page.app.chart.current();
    chart.cycleSpan(); chart.cycleSpan();  // 5 -> 15 -> 60 min
    const h = chart.history;
    const t0 = Page.app.chart.now() + 1000;  // after the column the depth update took
    for (let i = 0; i < 38000; i++) {
      h.addColumn(t0 + i * 100, chart.book, null);
      h.addTrade(t0 + i * 100, 12.3, 100, 'tas-flat');
      h.addTrade(t0 + i * 100 + 50, 12.31, 100, 'tas-up');
    }
    const now = t0 + 38000 * 100;
    chart.tick(now);
    const v = chart.view();
    let recent = 0;
    h.forEach(now - 300000 + 1, () => recent++);
    // Slices of each view, on a plot 422 CSS px wide at three device pixels
    // to one, that would find no column of their own.
    const holes = {};
    for (const viewMs of [30000, 300000, 900000, 3600000]) {
      const msPerPx = viewMs / (422 * 3);
      holes[viewMs] = 0;
      for (let end = now; end > now - viewMs + msPerPx; end -= msPerPx) {
        const at = h.columnAt(end);
        if (!at || end - at[0].time[at[1]] > msPerPx + 150) holes[viewMs]++;
      }
    }
    return { columns: v.columns, recent, holes, trades: v.trades, span: v.spanMs,
             levels: h.chunks[h.chunks.length - 1].bidLevels[0] };)JS");
  EXPECT_EQ(after["span"], 3600000);
  // An hour kept whole would have 36000 columns, so fewer than 12000 proves the thinning. More
  // than 3000 are needed, because the last five minutes alone have ten columns for each of their
  // 300 seconds and none of these may be thinned.
  EXPECT_LT(after["columns"].get<int>(), 36000 / 3) << "thinned";
  EXPECT_GT(after["columns"].get<int>(), 3000);
  EXPECT_EQ(after["recent"], 3000) << "the last five minutes are whole";
  EXPECT_EQ(after["holes"], json({{"30000", 0}, {"300000", 0}, {"900000", 0}, {"3600000", 0}}));
  EXPECT_EQ(after["trades"], 50000) << "the cap";
  EXPECT_EQ(after["levels"], 25) << "levels a side kept per column";
  page("Page.app.chart.show(false); return null");
  // With the pane closed there is no chart object left to hold the history, and a canvas width of
  // 0 gives up its pixels as well.
  EXPECT_EQ(page("return [Page.app.chart.current(), $('chart-canvas').width]"), json({nullptr, 0}));
}

// Every text the page shows, against what lies under it, from the computed
// styles: the high-contrast theme reaches 4.5:1 (WCAG AA) everywhere, in the
// live window, with the feed stale, with the settings dialog open and in the
// chart's own drawing; the default theme is measured too, so the test is seen
// to find the weak pairs it has (the exchange text on the price bands).
TEST_F(PageTest, EveryTextReadsInTheHighContrastTheme) {
  json trades = json::array();
  std::vector<std::pair<std::string, json>> events = {
      {"connection-status", {{"connected", true}, {"symbol", "ABAT"}, {"ibkr_rows", 10}}},
      {"company-info", {{"long_name", "American Battery"}, {"industry", "Industrials"}, {"category", "Waste"}}},
      {"luld-connection-status", {{"connected", true}}},
      {"luld-update", {{"symbol", "ABAT"}, {"limit_up", 13.55}, {"limit_down", 11.09}, {"indicator", nullptr}}},
      {"recording-status", {{"state", "failed"}, {"file", ""}, {"dropped", 0}, {"error", "disk full"}}},
      {"feed-health", {{"messages_per_second", 12.0}, {"last_message_age_ms", 100}, {"gaps", 1}, {"reconnects", 0}}},
  };
  // Up, down and flat trades, all in view.
  const double prices[] = {12.30, 12.31, 12.31, 12.30};
  // The four prices in turn give a flat, an up, a flat and a down trade, so the plain row and both
  // tape colours are measured.
  for (int i = 0; i < 8; ++i) {
    events.push_back(
        {"trade-update",
         {{"time", "09:30:0" + std::to_string(i)}, {"price", prices[i % 4]}, {"size", 100}, {"exchange", "ARCA"}}});
  }
  // Six levels a side, each band colour in view, statistics both ways.
  events.push_back({"depth-update", depth_update(ladder_side(6, true, 2), ladder_side(6, false, 2),
                                                 {{"pressure", 1.4},
                                                  {"pressure_z", 1.1},
                                                  {"cumulative_delta", -2.4},
                                                  {"upticks", 9},
                                                  {"downticks", 4},
                                                  {"total_volume", 2345678.0},
                                                  {"vwap", 12.2871}})});
  page("$('symbol-input').value = 'ABAT'; document.activeElement.blur(); return null");
  emit_all(events);
  // Colours are read from rgb() or hex notation and get an alpha. over() lays one on another,
  // lum() is the relative luminance WCAG defines, and contrast() divides the lighter by the
  // darker, each plus 0.05, so black on white gives 21. textPairs() skips texts without a size and
  // those covered by something else. The chart's two text colours are added by hand, since text
  // drawn on a canvas has no element to ask.
  page(R"JS(
    const rgb = (c) => {
      if (c.startsWith('#')) {
        const h = c.length === 4 ? [...c.slice(1)].map((d) => d + d) : [c.slice(1, 3), c.slice(3, 5), c.slice(5, 7)];
        return h.map((x) => parseInt(x, 16)).concat(1);
      }
      const p = c.match(/rgba?\(([^)]*)\)/)[1].split(',').map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    };
    const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
    const lum = (c) => {
      const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
    };
    window.contrast = (a, b) => {
      const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
      return (x + 0.05) / (y + 0.05);
    };
    // The text's colour and its backdrop: the backgrounds from the page down
    // to it, and an ancestor's opacity blending both into what lies under it.
    const seen = (node) => {
      const chain = [];
      for (let n = node; n; n = n.parentElement) chain.unshift(n);
      let bg = [255, 255, 255, 1];
      let fade = null;
      for (const n of chain) {
        const css = getComputedStyle(n);
        const o = Number(css.opacity);
        if (o < 1 && !fade) fade = { under: bg, o: 1 };
        if (fade) fade.o *= o;
        bg = over(rgb(css.backgroundColor), bg);
      }
      let fg = over(rgb(getComputedStyle(node).color), bg);
      if (fade) [fg, bg] = [fg, bg].map((c) => over(c.slice(0, 3).concat(fade.o), fade.under));
      return [fg, bg];
    };
    // Each text on top where it is drawn, as a person sees it.
    window.textPairs = (root) => {
      const out = [];
      for (const node of root.querySelectorAll('*')) {
        const own = [...node.childNodes].some((c) => c.nodeType === 3 && c.textContent.trim() !== '');
        const field = (node instanceof HTMLInputElement && node.type !== 'checkbox' && node.type !== 'range') ||
                      node instanceof HTMLSelectElement;
        if (!own && !field) continue;
        const r = node.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) continue;
        const top = document.elementFromPoint(r.left + Math.min(r.width / 2, 4), r.top + r.height / 2);
        if (!top || !(node === top || node.contains(top) || top.contains(node))) continue;
        const [fg, bg] = seen(node);
        out.push({ what: (node.id || node.className || node.tagName) + ' "' + (node.value || node.textContent).trim().slice(0, 16) + '"',
                   ratio: Math.round(contrast(fg, bg) * 100) / 100 });
      }
      const chart = Page.app.chart.current();
      if (chart) {
        const c = chart.colours;
        out.push({ what: 'chart axis text', ratio: Math.round(contrast(rgb(c.text), rgb(c.bg)) * 100) / 100 });
        out.push({ what: 'chart last price', ratio: Math.round(contrast(rgb(c.flat), rgb(c.bg)) * 100) / 100 });
      }
      return out;
    };
    return null;)JS");

  // The weakest pairs in each state of the page.
  const auto weakest = [](const std::string& state_js) {
    // Measures an open dialog alone, or else the whole body, one frame after the state was set so
    // that the styles have taken effect. The three lowest ratios come back with their names, so
    // that a failure tells which texts are too weak.
    return page(state_js + R"JS(
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const dialog = document.querySelector('.modal-overlay:not(.hidden) .modal-dialog');
      const pairs = textPairs(dialog || document.body);
      pairs.sort((a, b) => a.ratio - b.ratio);
      return { count: pairs.length, weakest: pairs.slice(0, 3) };)JS");
  };
  // The scripts run in this order on one page and build on each other: the settings dialog takes
  // the stale mark off the body, Preferences close the settings, the chart state closes
  // Preferences, and the live state closes whatever the round with the other theme left open.
  const std::pair<const char*, const char*> states[] = {
      {"live",
       "closeSettings(); Page.app.viewPreferences.close(); Page.app.chart.show(false);"
       " document.body.classList.remove('feed-stale');"},
      {"stale", "document.body.classList.add('feed-stale'); Page.helpers.setShown($('stale-badge'), 'STALE 6.4s');"},
      {"settings dialog", "document.body.classList.remove('feed-stale'); await openSettings();"},
      {"preferences dialog",
       "closeSettings(); await Page.app.viewPreferences.open(); Page.app.viewPreferences.dialog.say('Not saved:"
       " stale_after_ms must be a whole number');"},
      {"chart open", "Page.app.viewPreferences.close(); Page.app.chart.show(true, 480);"},
  };
  // Above any possible ratio, which ends at 21, so the first measurement replaces it.
  double default_min = 100;
  for (const bool high : {false, true}) {
    page(std::string("Page.app.zoom.showHighContrast(") + (high ? "true" : "false") + "); return null");
    for (const auto& [name, js] : states) {
      SCOPED_TRACE(std::string(high ? "high contrast, " : "default, ") + name);
      const json got = weakest(js);
      // Guards against a state that did not show: with hardly a text measured, a good ratio would
      // mean nothing.
      ASSERT_GT(got["count"].get<int>(), 5) << got.dump();
      const double lowest = got["weakest"][0]["ratio"].get<double>();
      if (high) {
        EXPECT_GE(lowest, 4.5) << got["weakest"].dump();
      } else {
        default_min = std::min(default_min, lowest);
        std::printf("default theme, %s: weakest %s\n", name, got["weakest"].dump().c_str());
      }
    }
  }
  EXPECT_LT(default_min, 1.5) << "the default theme's weak pairs (exchange texts, separators on the bands) not found";
  page("Page.app.chart.show(false); closeSettings(); Page.app.zoom.showHighContrast(false); return null");
}

// ---- The montage: markers, the tape filter, focus, the Inside panel -------

// What the ladder's cells carry beyond the texts: each row's band class and
// its cells' classes.
constexpr const char* ladder_classes =
    "return [...$('book-body').rows].map((r) => [r.className, ...[...r.cells].map((c) => c.className)])";

// A large size is marked in its size cell, by shares or by times the median
// shown, without a change to any text or band; with the thresholds at 0 the
// ladder is as it was.
TEST_F(PageTest, LargeSizeMarksTheSizeCellAndNothingElse) {
  const json bids = json::array({level(12.30, {{"NSDQ", 300}, {"ARCA", 5000}}), level(12.29, {{"EDGX", 900}})});
  const json asks = json::array({level(12.31, {{"BATS", 1000}}), level(12.32, {{"IEX", 200}})});
  emit_all({{"depth-update", depth_update(bids, asks)}});
  // Texts and classes are taken while the thresholds are off, as the reference for what the marks
  // must leave alone and for the ladder after they are switched off.
  const json texts_before = page("return [...$('book-body').rows].map((r) => texts(r))");
  const json plain = page(ladder_classes);

  // The book makes three rows: NSDQ against BATS, ARCA alone on the bid side, and EDGX against
  // IEX. A size equal to the limit is marked, as the 1000 of BATS in the first case.
  struct Case {
    const char* view;
    // Which size cells are marked: [row][bid, ask].
    json marked;
  } cases[] = {
      {"{ large_size: 1000 }", {{false, true}, {true, false}, {false, false}}},
      // Sizes shown: 200 300 900 1000 5000, median 900; 2 × 900 = 1800.
      {"{ large_size: 0, large_size_median: 2 }", {{false, false}, {true, false}, {false, false}}},
      // Either rule marks: the lower threshold (1000 against 1800) decides.
      {"{ large_size: 1000, large_size_median: 2 }", {{false, true}, {true, false}, {false, false}}},
      {"{ large_size: 0, large_size_median: 0 }", {{false, false}, {false, false}, {false, false}}},
  };
  for (const auto& c : cases) {
    page(std::string("Page.app.viewPreferences.apply(") + c.view + "); return null");
    // The same book is sent again, so that the ladder is drawn under the limits of this case.
    emit_all({{"depth-update", depth_update(bids, asks)}});
    EXPECT_EQ(page("return [...$('book-body').rows].map((r) => [r.cells[0].classList.contains('mt-large'),"
                   " r.cells[6].classList.contains('mt-large')])"),
              c.marked)
        << c.view;
    EXPECT_EQ(page("return [...$('book-body').rows].map((r) => texts(r))"), texts_before) << c.view;
    EXPECT_EQ(page("return [...$('book-body').rows].map((r) => r.className)"),
              json({"price-color-0", "price-color-0", "price-color-1"}))
        << c.view;
  }
  // Compares the class lists of rows and cells in full, so an empty or leftover class would be
  // found too, not just the mark itself.
  EXPECT_EQ(page(ladder_classes), plain) << "off again, the ladder carries no class of the montage";

  // The mark is bold with a bright bar on the cell's outer edge; the band shows through.
  page("Page.app.viewPreferences.apply({ large_size: 1000 }); return null");
  emit_all({{"depth-update", depth_update(bids, asks)}});
  // The bar is an inset shadow of 4 pixels: from the left for a bid size and from the right for an
  // ask size. A shadow takes no room, so the columns do not move, and the transparent cell keeps
  // the band in view.
  EXPECT_EQ(page(R"JS(
    const bid = getComputedStyle($('book-body').rows[1].cells[0]);
    const ask = getComputedStyle($('book-body').rows[0].cells[6]);
    return [bid.fontWeight, bid.boxShadow.includes('inset') && bid.boxShadow.includes(' 4px 0px 0px'),
            ask.boxShadow.includes('-4px 0px 0px'), bid.backgroundColor,
            getComputedStyle($('book-body').rows[1]).backgroundColor];)JS"),
            json({"700", true, true, "rgba(0, 0, 0, 0)", "rgb(47, 151, 85)"}));
}

// Prints under the minimum stay out of the table (the chart still gets
// them), prints at the large threshold are bold with a marker, and the
// filter shows beside the header, whose text stays.
TEST_F(PageTest, TheTapeFiltersAndMarksLargePrints) {
  EXPECT_EQ(page("return [$('tas-filter').hidden, getComputedStyle($('tas-filter')).display]"), json({true, "none"}));
  page("Page.app.viewPreferences.apply({ min_print: 500, large_print: 5000 }); return null");
  // The filter has an element of its own beside the header, so the header's text can stay the same
  // for whatever reads it.
  EXPECT_EQ(page("return [$('tas-filter').textContent, $('tas-filter').hidden, $('tas-header').textContent]"),
            json({"≥ 500", false, "Time & Sales"}));
  // Beside the header's text, inside its strip, not over it.
  EXPECT_EQ(page(R"JS(
    const h = $('tas-header').getBoundingClientRect(), f = $('tas-filter').getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents($('tas-header'));
    const t = range.getBoundingClientRect();
    return [f.top >= h.top, f.bottom <= h.bottom + 1, f.left > t.right];)JS"),
            json({true, true, true}));

  const int sizes[] = {100, 500, 499, 7000, 5000};
  // The minimum is 500 and the large size 5000, and both include the limit itself: 100 and 499
  // stay out, 500 is plain, 7000 and 5000 are large. The newest stands first, hence 5000, 7000,
  // 500 in the table.
  for (int size : sizes) {
    emit("trade-update", {{"time", "t" + std::to_string(size)}, {"price", 12.3}, {"size", size}, {"exchange", "X"}});
  }
  sync();
  EXPECT_EQ(page("return [...$('tas-body').rows].map((r) => [r.className, r.cells[2].textContent])"),
            json::array({json::array({"tas-flat tas-large", "5000"}), json::array({"tas-flat tas-large", "7000"}),
                         json::array({"tas-flat", "500"})}));
  EXPECT_EQ(page(R"JS(
    const big = $('tas-body').rows[0], small = $('tas-body').rows[2];
    return [getComputedStyle(big.cells[1]).fontWeight, getComputedStyle(big.cells[0]).boxShadow.includes('inset'),
            getComputedStyle(small.cells[1]).fontWeight, big.cells[1].className];)JS"),
            json({"700", true, "400", "tas-flat"}));

  // The up/down colour follows every print, shown or not.
  emit_all({{"trade-update", {{"time", "u1"}, {"price", 12.2}, {"size", 10}, {"exchange", "X"}}},
            {"trade-update", {{"time", "u2"}, {"price", 12.2}, {"size", 600}, {"exchange", "X"}}}});
  // u1 is too small to show but takes the last price from 12.3 to 12.2, so u2 at 12.2 is flat. If
  // the filtered print did not count, u2 would be a down trade.
  EXPECT_EQ(page("return [$('tas-body').rows[0].className, $('tas-body').rows[0].cells[0].textContent]"),
            json({"tas-flat", "u2"}));

  page("Page.app.viewPreferences.apply({ min_print: 0, large_print: 0 }); return null");
  // With the minimum at 0 even a print of 10 shares shows again, and the filter text is hidden
  // with it.
  emit_all({{"trade-update", {{"time", "v1"}, {"price", 12.2}, {"size", 10}, {"exchange", "X"}}}});
  EXPECT_EQ(page("return [$('tas-filter').hidden, $('tas-body').rows[0].className, $('tas-header').textContent]"),
            json({true, "tas-flat", "Time & Sales"}));
}

// A click on an exchange cell marks its market maker on both sides in a
// colour of its own, up to three; a second click clears it; the readout says
// where each stands; the marks are saved per symbol and come back with it.
TEST_F(PageTest, MarketMakerFocusOutlinesItsRowsAndSaysWhereItStands) {
  emit_all({{"connection-status", {{"connected", true}, {"symbol", "ABAT"}, {"ibkr_rows", 10}}}});
  // On the ladder, row 0 is NSDQ against ARCA, row 1 GSCO against EDGX and row 2 ARCA against
  // NITE. Cell 1 holds the exchange of the bid side and cell 5 that of the ask side, by which the
  // clicks below can be followed.
  const json bids = json::array({level(100.04, {{"NSDQ", 100}}), level(100.03, {{"GSCO", 300}, {"ARCA", 200}})});
  const json asks = json::array({level(100.05, {{"ARCA", 400}}), level(100.06, {{"EDGX", 100}, {"NITE", 100}})});
  emit_all({{"depth-update", depth_update(bids, asks)}});
  const json plain = page(ladder_classes);
  // Off: a click marks nothing.
  page("$('book-body').rows[1].cells[1].click(); return null");
  EXPECT_EQ(page(ladder_classes), plain);
  EXPECT_TRUE(recorder.calls("set_focus_marks").empty());

  page("Page.app.viewPreferences.apply({ mm_focus: true }); return null");
  page("$('book-body').rows[1].cells[1].click(); return null");  // GSCO, bid level 2
  page("$('book-body').rows[0].cells[5].click(); return null");  // ARCA, ask level 1 and bid level 2
  // Each click saves the whole list of the symbol's marks, in the order they were made, and not
  // just the change.
  ASSERT_TRUE(eventually([] { return recorder.calls("set_focus_marks").size() == 2; }));
  EXPECT_EQ(recorder.calls("set_focus_marks"), (std::vector<json>{json({{"symbol", "ABAT"}, {"marks", "GSCO"}}),
                                                                  json({{"symbol", "ABAT"}, {"marks", "GSCO,ARCA"}})}));
  emit_all({{"depth-update", depth_update(bids, asks)}});
  // Which focus colour each cell carries, -1 for none.
  const char* focus_of = R"JS(return [...$('book-body').rows].map((r) => [...r.cells].map((c) =>
      [0, 1, 2].find((k) => c.classList.contains('mt-focus-' + k)) ?? -1)))JS";
  // The colour number is the place of the mark: 0 for GSCO and 1 for ARCA. A match outlines its
  // own half of the row, cells 0 to 2 for a bid and 4 to 6 for an ask, so ARCA shows on the right
  // of row 0 and on the left of row 2.
  EXPECT_EQ(page(focus_of), json({{-1, -1, -1, -1, 1, 1, 1}, {0, 0, 0, -1, -1, -1, -1}, {1, 1, 1, -1, -1, -1, -1}}));
  EXPECT_EQ(page("return [...$('focus-readout').children].map((s) => [s.className, s.textContent])"),
            json::array({json::array({"mt-focus-line mt-focus-0", "GSCO bid 100.03 × 300 (level 2) · ask —"}),
                         json::array({"mt-focus-line mt-focus-1",
                                      "ARCA bid 100.03 × 200 (level 2) · ask 100.05 × 400 (level 1)"})}));
  // The outline is drawn round the half row; texts and bands stay.
  EXPECT_EQ(page(R"JS(
    const c = $('book-body').rows[1].cells;
    return [getComputedStyle(c[0]).boxShadow.includes('inset'), getComputedStyle(c[3]).boxShadow,
            $('book-body').rows[1].className, texts($('book-body').rows[1])];)JS"),
            json({true, "none", "price-color-1", {"300", "GSCO", "100.03", "│", "100.06", "EDGX", "100"}}));

  // A third mark, then a fourth is refused with a notice; a second click clears one and frees its colour.
  page("$('book-body').rows[2].cells[5].click(); return null");  // NITE
  page("$('book-body').rows[0].cells[1].click(); return null");  // NSDQ: a fourth
  // The refused NSDQ is not in the list, and the three marks made before it are as they were.
  EXPECT_EQ(page("return Page.app.montage.marks()"), json({"GSCO", "ARCA", "NITE"}));
  EXPECT_NE(page("return $('page-notice').textContent").get<std::string>().find("Three market makers"),
            std::string::npos);
  page("$('book-body').rows[1].cells[1].click(); return null");  // GSCO again: cleared
  page("$('book-body').rows[0].cells[1].click(); return null");  // NSDQ takes GSCO's colour
  emit_all({{"depth-update", depth_update(bids, asks)}});
  EXPECT_EQ(page("return [...$('focus-readout').children].map((s) => s.className)"),
            json({"mt-focus-line mt-focus-0", "mt-focus-line mt-focus-1", "mt-focus-line mt-focus-2"}));
  // NSDQ took the place that GSCO had left, and with it the first colour, so it also leads the
  // list that is saved. The other two keep their colours.
  EXPECT_EQ(page("return $('focus-readout').children[0].textContent"), "NSDQ bid 100.04 × 100 (level 1) · ask —");
  ASSERT_TRUE(eventually([] {
    return recorder.calls("set_focus_marks").back() == json({{"symbol", "ABAT"}, {"marks", "NSDQ,ARCA,NITE"}});
  }));
  // "L1" (a row without a market maker) is not a market maker to mark.
  emit_all({{"depth-update", depth_update(json::array({level(1.0, {{"", 5}})}), json::array())}});
  // Counted just before the click on the nameless row, so that the comparison after it shows
  // whether this click saved anything.
  const std::size_t calls = recorder.calls("set_focus_marks").size();
  page("$('book-body').rows[0].cells[1].click(); return null");
  EXPECT_EQ(recorder.calls("set_focus_marks").size(), calls);

  // Saved per symbol: another symbol has its own marks, or none.
  recorder.set_answer("get_view_settings",
                      {{"mm_focus", true}, {"mm_marks", {{"ABAT", {"GSCO"}}, {"XYZ", {"NITE", "ARCA"}}}}});
  // The page starts connected to XYZ, so init itself has to bring back the marks, without a
  // connection event.
  reload(json({{"symbol", "XYZ"},
               {"connected", true},
               {"depth", 15},
               {"ibkr_rows", 10},
               {"company_info", nullptr},
               {"stats_visible", true},
               {"always_on_top", false},
               {"luld_enabled", false}}));
  ASSERT_TRUE(eventually([] { return page("return Page.app.montage.marks()") == json({"NITE", "ARCA"}); }));
  emit_all({{"connection-status", {{"connected", true}, {"symbol", "ABAT"}, {"ibkr_rows", 10}}}});
  // GSCO is the entry stored for ABAT in the answer above; the marks clicked earlier in this test
  // went with the old page.
  EXPECT_EQ(page("return Page.app.montage.marks()"), json({"GSCO"}));
  emit_all({{"connection-status", {{"connected", false}, {"symbol", ""}, {"ibkr_rows", 10}}}});
  // Without a symbol there is no entry to look up, so the marks and the readout go.
  EXPECT_EQ(page("return [Page.app.montage.marks(), $('focus-readout').hidden]"), json({json::array(), true}));
  recorder.set_answer("get_view_settings", nullptr);
}

// Ctrl+I opens and closes the Inside panel wherever the focus is (the symbol
// field too, where it types nothing); it lists the native side's figures.
TEST_F(PageTest, CtrlIOpensTheInsidePanelWithItsFigures) {
  EXPECT_EQ(page("return [$('inside-panel').hidden, getComputedStyle($('inside-panel')).display]"),
            json({true, "none"}));
  // The field gets the focus and a text, so that the check after the key can tell whether the
  // letter was typed into it or the focus moved.
  page("$('symbol-input').focus(); $('symbol-input').value = 'AB'; return null");
  page("key($('symbol-input'), 'i', { ctrlKey: true }); return null");
  ASSERT_TRUE(eventually([] { return page("return !$('inside-panel').hidden") == true; }));
  EXPECT_EQ(recorder.calls("set_inside_panel"), std::vector<json>{json({{"open", true}})});
  EXPECT_EQ(page("return [document.activeElement.id, $('symbol-input').value]"), json({"symbol-input", "AB"}));
  emit_all({{"inside-update",
             {{"window_s", 300.0},
              {"bid",
               {{{"mm", "GSCO"}, {"share", 0.62}, {"avg_size", 480.4}, {"refreshes", 7}},
                {{"mm", "NITE"}, {"share", 0.1}, {"avg_size", 100.0}, {"refreshes", 0}}}},
              {"ask", {{{"mm", "ICEB"}, {"share", 0.5}, {"avg_size", 500.0}, {"refreshes", 12}}}}}}});
  // Shares become whole percentages, the average size is rounded, 480.4 to 480, and the window of
  // 300 s is written as 5 min.
  EXPECT_EQ(
      page("return [[...$('inside-bid').children].map((li) => li.textContent),"
           " [...$('inside-ask').children].map((li) => li.textContent), $('inside-span').textContent]"),
      json({{"GSCO 62 % · 480 avg · ↻ 7", "NITE 10 % · 100 avg · ↻ 0"}, {"ICEB 50 % · 500 avg · ↻ 12"}, "5 min"}));
  // It floats over the ladder, inside the book's side.
  EXPECT_EQ(page(R"JS(
    const p = $('inside-panel').getBoundingClientRect(), b = $('book-container').getBoundingClientRect();
    return p.right <= b.right && p.bottom <= b.bottom + 1 && p.top >= b.top;)JS"),
            true);
  page("key(document.body, 'I', { ctrlKey: true }); return null");
  ASSERT_TRUE(eventually([] { return page("return $('inside-panel').hidden") == true; }));
  EXPECT_EQ(recorder.calls("set_inside_panel").back(), json({{"open", false}}));
  // Closing empties the lists, so that old figures are not seen for a moment at the next opening.
  EXPECT_EQ(page("return $('inside-bid').children.length"), 0);
  // A refusal leaves it closed and says why.
  recorder.set_failure("set_inside_panel", "disk full");
  page("key(document.body, 'i', { ctrlKey: true }); return null");
  ASSERT_TRUE(eventually([] { return page("return $('page-notice').textContent") == "Inside panel: disk full"; }));
  // The panel follows the answer and not the key: a refused command leaves it closed, and the
  // page's notice gives the reason.
  EXPECT_EQ(page("return $('inside-panel').hidden"), true);
}

// The montage's preferences in the Preferences dialog: shown as in force,
// sent together as typed, and a refusal names the wrong one.
TEST_F(PageTest, PreferencesHoldTheMontageSwitches) {
  recorder.set_answer("get_view_settings", {{"feed_health", true},
                                            {"stale_after_ms", 5000},
                                            {"large_size", 0},
                                            {"large_size_median", 0},
                                            {"large_print", 0},
                                            {"min_print", 0},
                                            {"mm_focus", false},
                                            {"inside_panel", false}});
  page("$('prefs-btn').click(); return null");
  ASSERT_TRUE(eventually([] { return page("return !$('prefs-overlay').classList.contains('hidden')") == true; }));
  EXPECT_EQ(page("return ['prefs-large-size', 'prefs-large-median', 'prefs-large-print', 'prefs-min-print']"
                 ".map((id) => $(id).value).concat([$('prefs-mm-focus').checked, $('prefs-inside').checked])"),
            json({"0", "0", "0", "0", false, false}));
  recorder.set_failure("save_montage", "min_print must be a whole number of shares from 0 to 1000000000");
  // A word in place of a number is accepted by the field and goes to Save; the refusal then
  // appears in the dialog behind "Not saved:".
  page("$('prefs-min-print').value = 'lots'; $('prefs-save').click(); return null");
  ASSERT_TRUE(eventually([] { return page("return $('prefs-message').hidden") == false; }));
  EXPECT_EQ(page("return $('prefs-message').textContent"),
            "Not saved: min_print must be a whole number of shares from 0 to 1000000000");
  // Lifts the refusal and empties the list, so that the checks below see the second attempt alone.
  recorder.clear();
  page(
      "$('prefs-min-print').value = ' 500'; $('prefs-large-size').value = '2000'; $('prefs-mm-focus').checked = true;"
      "$('prefs-inside').checked = true; $('prefs-save').click(); return null");
  ASSERT_TRUE(eventually([] { return page("return $('prefs-overlay').classList.contains('hidden')") == true; }));
  // The numbers go out as the typed strings, leading blank included, so checking them is left to
  // the native side. The four numbers and the focus switch travel in one command; the panel's
  // switch has a command of its own.
  EXPECT_EQ(recorder.calls("save_montage"), std::vector<json>{json({{"largeSize", "2000"},
                                                                    {"largeSizeMedian", "0"},
                                                                    {"largePrint", "0"},
                                                                    {"minPrint", " 500"},
                                                                    {"focus", true}})});
  EXPECT_EQ(recorder.calls("set_inside_panel"), std::vector<json>{json({{"open", true}})});
  // Neither the view settings nor the connection settings were touched in the dialog, so neither
  // may be sent along.
  EXPECT_TRUE(recorder.calls("save_view_settings").empty());
  EXPECT_TRUE(recorder.calls("save_settings").empty());
  // Closes the panel again in the page, as the answer below is taken back in the recorder.
  page("Page.app.inside.apply({ inside_panel: false }); return null");
  recorder.set_answer("get_view_settings", nullptr);
}

// Sends null for members across the payloads, for a whole side of the book and for the pair inside
// a level, and expects placeholders or empty cells. nlohmann::json writes a number that is NaN or
// infinite as null, so a null can turn up where the native side has a number.
TEST_F(PageTest, NullMembersShowPlaceholders) {
  json null_level = {
      {"price", nullptr}, {"total_size", nullptr}, {"exchanges", json::array({json::array({nullptr, nullptr})})}};
  json nulls = depth_update(json::array({null_level}), nullptr,
                            {{"spread", nullptr},
                             {"best_bid", nullptr},
                             {"best_ask", nullptr},
                             {"update_count", nullptr},
                             {"pressure", nullptr},
                             {"pressure_z", nullptr},
                             {"cumulative_delta", nullptr},
                             {"upticks", nullptr},
                             {"downticks", nullptr},
                             {"total_volume", nullptr},
                             {"vwap", nullptr}});
  // The trade without a price comes before the one at 2.0, which has to be flat: a null price must
  // not count as a last price to compare with.
  emit_all(
      {{"connection-status", {{"connected", true}, {"symbol", nullptr}, {"ibkr_rows", 10}}},
       {"company-info", {{"long_name", "Abat"}, {"industry", nullptr}, {"category", nullptr}}},
       {"trade-update", {{"time", nullptr}, {"price", nullptr}, {"size", nullptr}, {"exchange", nullptr}}},
       {"trade-update", {{"time", "09:30:00"}, {"price", 2.0}, {"size", 3}, {"exchange", "X"}}},
       {"luld-update", {{"symbol", "ABAT"}, {"limit_up", nullptr}, {"limit_down", nullptr}, {"indicator", nullptr}}},
       {"depth-update", nulls}});
  // The last entry searches the text of the whole body, so a NaN, undefined or null printed as a
  // word is found also in elements the list does not name.
  EXPECT_EQ(page(R"JS(
    return [$('status-text').textContent, $('company-info').textContent, texts($('tas-body').rows[1]),
            $('tas-body').rows[0].className, texts($('book-body').rows[0]), $('tob-bid').textContent,
            $('tob-spread').textContent, $('tob-ask').textContent, $('spread-display').textContent,
            $('update-count').textContent, $('stat-pressure').textContent, $('stat-zscore').textContent,
            $('stat-delta').textContent, $('stat-ticks').textContent, $('stat-vol').textContent,
            $('stat-vwap').textContent, $('luld-up').textContent, $('luld-down').textContent,
            /NaN|undefined|null/.test(document.body.textContent)];)JS"),
            json({"Connected",
                  "Abat",
                  {"", "--", "", ""},
                  "tas-flat",
                  {"", "L1", "--", "│", "", "", ""},
                  "--",
                  "--",
                  "--",
                  "Spread: --",
                  "Updates: --",
                  "--",
                  "--",
                  "--",
                  "--",
                  "--",
                  "--",
                  "--",
                  "--",
                  false}));
  EXPECT_FALSE(logged("listener of")) << "no handler threw";
}

// ---- The picture --------------------------------------------------------------

TEST_F(PageTest, PopulatedLadderScreenshot) {
  // Twenty levels a side go through the six bands three times and begin a fourth, so each band
  // covers enough of the window to be counted below.
  json bids = ladder_side(20, true, 3);
  json asks = ladder_side(20, false, 2);
  std::vector<std::pair<std::string, json>> events = {
      {"connection-status", {{"connected", true}, {"symbol", "ABAT"}, {"ibkr_rows", 10}}},
      {"company-info",
       {{"long_name", "American Battery Technology Company"},
        {"industry", "Industrials"},
        {"category", "Waste Management"}}},
      {"luld-connection-status", {{"connected", true}}},
      {"luld-update", {{"symbol", "ABAT"}, {"limit_up", 13.55}, {"limit_down", 11.09}, {"indicator", nullptr}}},
  };
  const double prices[] = {12.30, 12.31, 12.31, 12.30, 12.29, 12.31, 12.32, 12.30};
  for (int i = 0; i < 40; ++i) {
    char time[32];
    // i / 60 is 0 for the 40 trades made here, so the times run from 09:30:00 to 09:30:39, one
    // second apart.
    std::snprintf(time, sizeof time, "09:%02d:%02d", 30 + i / 60, i % 60);
    events.push_back({"trade-update",
                      {{"time", time},
                       {"price", prices[i % 8]},
                       {"size", 100 * (1 + i % 5)},
                       {"exchange", i % 3 ? "ARCA" : "NSDQ"}}});
  }
  events.push_back({"depth-update", depth_update(bids, asks,
                                                 {{"update_count", 18342},
                                                  {"pressure", 1.18},
                                                  {"pressure_z", 1.42},
                                                  {"cumulative_delta", -2.4},
                                                  {"upticks", 9},
                                                  {"downticks", 4},
                                                  {"total_volume", 2345678.0},
                                                  {"vwap", 12.2871}})});
  // With the focus off the field there is no blinking caret in the picture.
  page("$('symbol-input').value = 'ABAT'; document.activeElement.blur(); return null");
  emit_all(events);
  std::this_thread::sleep_for(500ms);  // let the frame reach the screen

  std::string id = window_id();
  ASSERT_FALSE(id.empty()) << "no visible window titled lsL2";
  // xdotool prints the id as a decimal number, which stoul reads. The assertion before it is
  // needed because stoul throws on an empty string.
  auto picture = tarnwick_gui::testing::capture_window(std::stoul(id));
  ASSERT_TRUE(picture.has_value()) << "the window cannot be read";
  // The file is kept among the build's artifacts for someone to look at; the checks below work on
  // the pixels in memory.
  const std::filesystem::path dir = std::filesystem::path(TARNWICK_BINARY_DIR) / "test-artifacts";
  std::filesystem::create_directories(dir);
  auto saved = tarnwick_gui::testing::save_png(*picture, (dir / "page_ladder.png").string());
  EXPECT_FALSE(saved.has_value()) << *saved;

  // Counts the pixels of each colour. The numbers are compared and not the places, so the layout
  // may move without breaking the test, and the limits lie far above what stray pixels of blended
  // text could reach.
  std::map<std::uint32_t, int> counts;
  for (auto v : picture->pixels) ++counts[v];
  EXPECT_GT(counts.size(), 20u) << "the picture is blank";
  EXPECT_GT(counts[0x0e0e0e], 1000) << "the dark page background";
  // The same six colours as in the ladder test: 0x2f9755 is the rgb(47, 151, 85) of the first
  // band. They have to appear exactly, so a band that is tinted or dimmed on its way to the screen
  // is noticed here.
  for (std::uint32_t band : {0x2f9755u, 0x385ec7u, 0xc7aa25u, 0xa03897u, 0x25a1b3u, 0xc75e2fu}) {
    EXPECT_GT(counts[band], 500) << std::hex << "band colour " << band;
  }
}

}  // namespace

// Listing the tests has to work without a display, so that case returns before a window is opened.
// For a run the log capture is installed first, and then the shell takes over this thread. The
// exit code is the result of the tests, or 1 when the window or the page did not come up.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  log_sink = std::make_shared<tarnwick::testing::LogCapture>();
  tarnwick::log::install(log_sink);
  return run_in_window();
}
