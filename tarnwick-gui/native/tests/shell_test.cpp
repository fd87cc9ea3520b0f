// Opens the real window with the embedded page on the test display, drives the
// page from a second thread through script evaluation and checks what the page
// and the window manager see. The test's own commands stand in for the product's,
// but for one test of what only the page and the web view show of the product's own.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../../../tarnwick/tests/test_support.hpp"
#include "commands.hpp"
#include "events.hpp"
#include "helpers/page_zoom.hpp"
#include "helpers/unreachable_relay.hpp"
#include "log.hpp"
#include "shell/shell.hpp"
#include "shell/test_hooks.hpp"
#include "state.hpp"

// Handed to posix_spawn so that the window manager inherits this environment, the display setting
// included.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarnwick::testing::eventually;
using tarnwick_gui::AppHandle;
using tarnwick_gui::ArgType;
using tarnwick_gui::CommandResult;
using tarnwick_gui::Invocation;
namespace asio = boost::asio;
namespace shell = tarnwick_gui::shell;

// Output of a shell command (bounded by `timeout` in the command itself).
std::string capture(const std::string& command) {
  std::string out;
  // A popen that fails gives the same empty string as a command that prints nothing, and the exit
  // status is dropped, so callers judge by the text alone.
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The window manager stand-in (Xvfb has none), so _NET_WM_STATE follows requests.
class TestWindowManager {
 public:
  // Without GUI_TEST_WM nothing is started and pid_ stays 0, which running() and the destructor
  // take as no process.
  TestWindowManager() {
    const char* path = std::getenv("GUI_TEST_WM");
    if (!path) return;
    char* argv[] = {const_cast<char*>(path), nullptr};
    // posix_spawn reports failure by its return value and may leave the pid unspecified, hence the
    // reset to 0.
    if (posix_spawn(&pid_, path, nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    // Gives the window manager time to take over the display before a window appears.
    std::this_thread::sleep_for(200ms);
  }
  ~TestWindowManager() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child, so that no zombie is left for the rest of the test run.
      waitpid(pid_, nullptr, 0);
    }
  }
  // With WNOHANG, waitpid returns 0 only while the child is alive. Once it has exited, the call
  // returns its pid or, on later calls, -1, and both read as not running.
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = 0;
};

// The shell holds whatever state the application registers; this one stands in.
struct TestState {
  int depth = 0;
};

// Handlers write these while the test's driver thread reads them, hence the atomics. The handlers
// share ownership through their captures.
struct Probe {
  std::atomic<int> echo_runs{0};
  std::atomic<bool> gate_open{false};
};

// Each entry holds the argument list, a flag and the handler. The flag is true only for "depth",
// which is also the only handler to read inv.state.
tarnwick_gui::CommandTable test_commands(std::shared_ptr<Probe> probe) {
  tarnwick_gui::CommandTable t;
  // Gives a page that asks for its state a valid answer; the first test checks that no failure of
  // this command was logged.
  t.add("get_state", {{}, false, [](Invocation) -> asio::awaitable<CommandResult> {
                        co_return json{{"symbol", nullptr}, {"connected", false}};
                      }});
  t.add("echo", {{{"text", ArgType::text}, {"count", ArgType::unsigned_integer}, {"flag", ArgType::boolean}},
                 false,
                 [probe](Invocation inv) -> asio::awaitable<CommandResult> {
                   // Counted on entry, so the total shows whether a rejected call ever got as far
                   // as the handler.
                   ++probe->echo_runs;
                   co_return json{{"text", inv.args["text"]}, {"count", inv.args["count"]}, {"flag", inv.args["flag"]}};
                 }});
  t.add("nothing", {{}, false, [](Invocation) -> asio::awaitable<CommandResult> { co_return json(nullptr); }});
  t.add("fail", {{}, false, [](Invocation) -> asio::awaitable<CommandResult> {
                   // The Error's text is what the page's promise rejects with.
                   co_return tarnwick::Error{"the disk is full"};
                 }});
  t.add("depth", {{}, true, [](Invocation inv) -> asio::awaitable<CommandResult> {
                    co_return json(inv.state.get<TestState>()->depth);
                  }});
  // Waits for "open_gate": answers only if commands really run side by side.
  t.add("wait_gate", {{}, false, [probe](Invocation) -> asio::awaitable<CommandResult> {
                        asio::steady_timer timer(co_await asio::this_coro::executor);
                        // 500 rounds of 10 ms end the wait after about 5 s with false, inside the
                        // 10 s that page() allows, so a shut gate gives a wrong answer and not a
                        // hang. Awaiting the timer leaves the thread free for open_gate.
                        for (int i = 0; i < 500 && !probe->gate_open; ++i) {
                          timer.expires_after(10ms);
                          co_await timer.async_wait(asio::use_awaitable);
                        }
                        co_return json(probe->gate_open.load());
                      }});
  t.add("open_gate", {{}, false, [probe](Invocation) -> asio::awaitable<CommandResult> {
                        probe->gate_open = true;
                        co_return json(nullptr);
                      }});
  t.add("emit_ticks",
        {{{"count", ArgType::unsigned_integer}}, false, [](Invocation inv) -> asio::awaitable<CommandResult> {
           auto n = inv.args["count"].get<std::uint64_t>();
           // The text holds a non-ASCII letter, a quote and a closing script tag, which would
           // break an event pasted into script without proper escaping.
           for (std::uint64_t i = 0; i < n; ++i) inv.app.emit("tick", json{{"seq", i}, {"text", "ü\"</script>"}});
           co_return json(nullptr);
         }});
  t.add("retitle", {{{"title", ArgType::text}}, false, [](Invocation inv) -> asio::awaitable<CommandResult> {
                      // The title is set from a task and nothing is awaited, so a test has to poll
                      // for its effect.
                      inv.window->set_title(inv.args["title"].get<std::string>());
                      co_return json(nullptr);
                    }});
  t.add("on_top", {{{"enabled", ArgType::boolean}}, false, [](Invocation inv) -> asio::awaitable<CommandResult> {
                     // The request is awaited, and a failure becomes the command's error, so the
                     // page sees it as a rejection.
                     auto status = co_await inv.window->set_always_on_top(inv.args["enabled"].get<bool>());
                     if (!status) co_return tarnwick::Error{status.error()};
                     co_return json(nullptr);
                   }});
  t.add("close", {{}, false, [](Invocation inv) -> asio::awaitable<CommandResult> {
                    auto status = co_await inv.window->close();
                    if (!status) co_return tarnwick::Error{status.error()};
                    co_return json(nullptr);
                  }});
  return t;
}

// Runs `body` as an async function in the page; the test fails when evaluation does.
json page(const AppHandle& app, const std::string& body) {
  // ASSERT can't be used in a function that returns a value. A failed evaluation is recorded and
  // yields null, so the caller goes on and its own comparison usually fails too.
  auto r = shell::evaluate_in_page(app, body, 10s);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error()) << "\nin: " << body;
  return r.ok() ? r.value() : json();
}

// The settled outcome of an invoke: {"ok": value} or {"error": text}.
json invoke(const AppHandle& app, const std::string& call) {
  // A rejection is turned into an ordinary value, which leaves failures in page() for scripts that
  // could not be evaluated. For example, the "fail" command gives {"error": "the disk is full"}.
  return page(app, "try { return {ok: await " + call + "}; } catch (e) { return {error: e}; }");
}

// Runs one window session per test. limits_ and before_load_ take effect only when they are set
// before run_session is called.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log sink is global, so whatever an earlier test left is cleared before this test's
    // capture goes in.
    tarnwick::log::reset_for_tests();
    tarnwick::log::install(log_);
  }
  void TearDown() override { tarnwick::log::reset_for_tests(); }

  bool logged(const std::string& text) { return !log_->lines_with(text).empty(); }

  std::string log_text() { return log_->text(); }

  // Runs the shell on this (main) thread and `drive` on another; `drive` closes the window.
  void run_session(const std::function<void(const AppHandle&)>& drive) {
    shell::ShellConfig config;
    config.commands = test_commands(probe_);
    config.events = limits_;
    // Closing the window has to bring run_shell back to this function, since the driver is joined
    // here and more tests follow in the same process.
    config.on_close = shell::CloseAction::quit_loop;
    std::thread driver;
    // Capturing by reference is sound because run_shell and the driver both end before this frame
    // does.
    config.setup = [&](const AppHandle& app) {
      // The first registered state stays: 42 is kept and 7 is refused. Asking for another type
      // gives null and not a miscast pointer.
      EXPECT_TRUE(app.manage(std::make_shared<TestState>(TestState{42})));
      EXPECT_FALSE(app.manage(std::make_shared<TestState>(TestState{7}))) << "a second state is dropped";
      EXPECT_EQ(app.state<TestState>()->depth, 42);
      EXPECT_EQ(app.state<Probe>(), nullptr) << "the state comes back only as its own type";
      if (before_load_) before_load_(app);
      // The handle is copied because the thread outlives the hook's reference, while drive belongs
      // to the caller, who waits for the join.
      driver = std::thread([app, &drive] {
        // Early evaluations may fail while the page loads, so each try gets 2 s and the whole wait
        // 20 s. The last word of the answer shows that the script bridge is in place as well as
        // the document.
        bool ready = eventually(
            [&] {
              auto r = shell::evaluate_in_page(
                  app, "return location.href + ' ' + document.readyState + ' ' + typeof window.tarnwick", 2s);
              return r.ok() && r.value() == "tarnwick://app/index.html complete object";
            },
            20s);
        EXPECT_TRUE(ready) << "the page did not load";
        // An ASSERT that fails inside drive returns only from drive, so the close below still
        // happens and run_shell can end.
        if (ready) drive(app);
        // Closing from the page goes the way of the close_window command.
        shell::evaluate_in_page(app, "tarnwick.invoke('close'); return null", 2s);
        // The session ends only when the window is gone, so this also covers the case where the
        // page never loaded.
        EXPECT_TRUE(eventually([&] { return !app.get_window("main"); }, 10s)) << "the window did not close";
      });
    };
    auto status = shell::run_shell(std::move(config));
    // The join must come before the ASSERT: an early return would destroy a joinable thread, which
    // terminates the process.
    driver.join();
    ASSERT_TRUE(status.ok()) << status.error();
  }

  tarnwick_gui::EventLimits limits_;
  std::function<void(const AppHandle&)> before_load_;  // runs before the page is requested
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::shared_ptr<tarnwick::testing::LogCapture> log_ = std::make_shared<tarnwick::testing::LogCapture>();
};

TEST_F(ShellTest, PageLoadsUnderItsContentSecurityPolicy) {
  run_session([&](const AppHandle& app) {
    // The page's own script and style sheet load.
    EXPECT_EQ(page(app, "return MAX_TAS_ROWS"), 200);
    EXPECT_EQ(page(app, "return getComputedStyle(document.body).backgroundColor"), "rgb(14, 14, 14)");
    EXPECT_EQ(page(app, "return document.title"), "lsL2");
    // eval and inline script are refused.
    EXPECT_EQ(page(app, "try { eval('1 + 1'); return 'ran'; } catch (e) { return e.name; }"), "EvalError");
    // An inline script put in through the DOM normally runs as soon as it is appended, so a flag
    // still false after 200 ms means it was blocked.
    EXPECT_EQ(page(app, R"JS(
      window.inlineRan = false;
      const s = document.createElement('script');
      s.textContent = 'window.inlineRan = true;';
      document.body.appendChild(s);
      await new Promise((r) => setTimeout(r, 200));
      return window.inlineRan;)JS"),
              false);
    EXPECT_TRUE(eventually([&] { return logged("page: content security policy blocked"); }));
    // Only the application's own origin can be navigated to.
    page(app, "location.href = 'http://127.0.0.1:9/'; return null");
    // A refused navigation gives no signal to wait for, so the address is read after a fixed
    // pause.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(page(app, "return location.href"), "tarnwick://app/index.html");
    // A broken page is never silent.
    page(app, "console.error('render failed', {row: 3}); Promise.reject(new Error('nobody waits')); return null");
    // Arguments of console.error are joined with a space, text as it stands and objects as JSON.
    EXPECT_TRUE(
        eventually([&] { return logged("ERROR tarnwick_gui: page: console.error: render failed {\"row\":3}"); }));
    EXPECT_TRUE(eventually([&] { return logged("page: unhandled rejection: nobody waits"); }));
    // A resize notification put off a frame is the engine's notice, not a failure.
    page(app, R"JS(
      window.dispatchEvent(new ErrorEvent('error', {message: 'ResizeObserver loop completed with undelivered notifications.'}));
      setTimeout(() => { throw new Error('late failure'); });
      return null;)JS");
    // The error is thrown from a timer so that it is uncaught and doesn't reject the evaluated
    // function. It comes after the resize notice, so once it is logged the check that the notice
    // is absent isn't too early.
    EXPECT_TRUE(eventually([&] { return logged("page: uncaught") && logged("late failure"); }));
    EXPECT_FALSE(logged("ResizeObserver"));
  });
  // Checked after the session, so it covers everything the page asked for until it closed.
  EXPECT_FALSE(logged("get_state failed"));
}

TEST_F(ShellTest, InvokeAnswersWithResultOrErrorText) {
  run_session([&](const AppHandle& app) {
    // The raw string leaves \n for JavaScript to turn into a line break. The extra argument does
    // not make the call fail.
    EXPECT_EQ(invoke(app, R"(tarnwick.invoke('echo', {text: 'é "q"\n', count: 7, flag: true, extra: 1}))"),
              json({{"ok", {{"text", "é \"q\"\n"}, {"count", 7}, {"flag", true}}}}));
    EXPECT_EQ(invoke(app, "tarnwick.invoke('nothing')"), json({{"ok", nullptr}}));
    EXPECT_EQ(invoke(app, "tarnwick.invoke('fail')"), json({{"error", "the disk is full"}}));
    EXPECT_EQ(invoke(app, "tarnwick.invoke('depth')"), json({{"ok", 42}})) << "the state from the setup hook";

    // The whole error text is compared. The rows show that command names are case-sensitive, that
    // null counts as missing and that the offending value is quoted as JSON, so the text '3'
    // appears as "3" with its quotes.
    struct Case {
      const char* call;
      const char* error;
    } cases[] = {
        {"tarnwick.invoke('nope', {})", R"(unknown command "nope")"},
        {"tarnwick.invoke('Echo', {text: '', count: 1, flag: true})", R"(unknown command "Echo")"},
        {"tarnwick.invoke('echo', {count: 1, flag: true})", R"(command echo: missing argument "text")"},
        {"tarnwick.invoke('echo', {text: null, count: 1, flag: true})", R"(command echo: missing argument "text")"},
        {"tarnwick.invoke('echo', {text: 5, count: 1, flag: true})",
         R"(command echo: argument "text" must be a string, got 5)"},
        {"tarnwick.invoke('echo', {text: '', count: -1, flag: true})",
         R"(command echo: argument "count" must be an unsigned integer, got -1)"},
        {"tarnwick.invoke('echo', {text: '', count: 1.5, flag: true})",
         R"(command echo: argument "count" must be an unsigned integer, got 1.5)"},
        {"tarnwick.invoke('echo', {text: '', count: '3', flag: true})",
         R"(command echo: argument "count" must be an unsigned integer, got "3")"},
        {"tarnwick.invoke('echo', {text: '', count: 1, flag: 'yes'})",
         R"(command echo: argument "flag" must be a boolean, got "yes")"},
        {"tarnwick.invoke('echo', [1])", "command echo: arguments must be a JSON object"},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(invoke(app, c.call), json({{"error", c.error}})) << c.call;
    }
    // The one run is the valid call at the top of this session.
    EXPECT_EQ(probe_->echo_runs, 1) << "no handler runs for a rejected call";

    // Commands run side by side: the first answers only once the second has run.
    EXPECT_EQ(invoke(app,
                     "(async () => { const w = tarnwick.invoke('wait_gate');"
                     " await tarnwick.invoke('open_gate'); return await w; })()"),
              json({{"ok", true}}));
  });
}

TEST_F(ShellTest, EventsReachListenersInOrder) {
  run_session([&](const AppHandle& app) {
    // The listener for 'other' would push a string into got, so a wrongly routed event spoils both
    // the count and the contents.
    page(app, R"JS(
      window.got = []; window.second = 0;
      tarnwick.listen('tick', (e) => got.push(e.payload));
      const stop = tarnwick.listen('tick', () => { second += 1; });
      tarnwick.listen('other', () => got.push('wrong event'));
      window.stopSecond = stop;
      return null;)JS");
    invoke(app, "tarnwick.invoke('emit_ticks', {count: 300})");
    // The command may answer before the page has handled its events, so the count is polled. It is
    // an ASSERT because the loop below indexes 300 entries.
    ASSERT_TRUE(eventually([&] { return page(app, "return got.length") == 300; }));
    json got = page(app, "return got");
    for (int i = 0; i < 300; ++i) ASSERT_EQ(got[i], json({{"seq", i}, {"text", "ü\"</script>"}})) << i;
    page(app, "stopSecond(); return null");
    invoke(app, "tarnwick.invoke('emit_ticks', {count: 2})");
    ASSERT_TRUE(eventually([&] { return page(app, "return got.length") == 302; }));
    // The first listener has 302 events by now, so the two new ones were delivered and passed the
    // removed handler by.
    EXPECT_EQ(page(app, "return second"), 300) << "an unlistened handler gets nothing more";
    // Emitting straight from the test thread is as good as from a task.
    app.emit("tick", json{{"seq", -1}});
    EXPECT_TRUE(eventually([&] { return page(app, "return got.length") == 303; }));
  });
}

// A feed that connects while the page still loads (a symbol on the command
// line) emits its one-off events before the page listens: they wait for it.
TEST_F(ShellTest, EventsEmittedBeforeThePageLoadsReachIt) {
  // This runs in the setup hook, before any listener exists, so both events have to wait in the
  // queue.
  before_load_ = [](const AppHandle& app) {
    app.emit("luld-connection-status", json{{"connected", true}});
    app.emit("luld-update", json{{"symbol", "ABAT"}, {"limit_up", 105.25}, {"limit_down", 95.5}, {"indicator", "N"}});
  };
  run_session([&](const AppHandle& app) {
    // No listener is added here: the page's own code must fill the fields, showing 95.5 with two
    // decimals as 95.50.
    EXPECT_TRUE(eventually([&] {
      return page(app,
                  "const $ = (id) => document.getElementById(id); return [$('luld-up').textContent, "
                  "$('luld-down').textContent, $('luld-dot').className]") ==
             json({"105.25", "95.50", "luld-dot connected"});
    }));
  });
}

// 20,000 trades a second while the page is stuck in a long script: what waits
// for the page stays within its limits, the page gets the newest of everything
// in emit order once it is free, and it answers throughout the storm.
TEST_F(ShellTest, TradeStormAgainstABusyPageStaysBounded) {
  // At most one depth and 201 trades may wait. No limit is set for "status", so both of its events
  // must arrive.
  limits_.latest_only = {"depth"};
  limits_.keep_last = {{"trade", 201}};
  run_session([&](const AppHandle& app) {
    // The page keeps the last 200 trades by dropping the oldest. Its order list leaves trades out,
    // so the final depth and status can be compared directly.
    page(app, R"JS(
      window.trades = []; window.depth = null; window.order = []; window.statuses = [];
      tarnwick.listen('trade', (e) => { trades.push(e.payload); if (trades.length > 200) trades.shift(); });
      tarnwick.listen('depth', (e) => { depth = e.payload; order.push('depth'); });
      tarnwick.listen('status', (e) => { statuses.push(e.payload); order.push('status'); });
      return null;)JS");

    std::atomic<bool> busy_done{false};
    // The evaluation blocks its caller until the 2.5 s loop ends, so it needs a thread of its own
    // while this one emits.
    std::thread busy([&] {
      auto r = shell::evaluate_in_page(app, "const end = Date.now() + 2500; while (Date.now() < end) {} return 1", 20s);
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
      busy_done = true;
    });
    std::this_thread::sleep_for(300ms);  // the busy script has started

    // 5000 rounds of 1 ms with 20 trades each make 100,000 trades in about 5 s. Sleeping until a
    // time counted from the start lets a slow round be caught up instead of stretching the storm.
    const auto start = std::chrono::steady_clock::now();
    int trades = 0;
    int answered_during_storm = 0;
    for (int ms = 0; ms < 5000; ++ms) {
      for (int i = 0; i < 20; ++i, ++trades) {
        app.emit("trade", json{{"seq", trades}, {"price", 10.0 + trades % 7}});
        // Every tenth trade brings a depth, which is two per round.
        if (trades % 10 == 0) app.emit("depth", json{{"seq", trades}});
      }
      // About 1.3 s after the busy script was launched the page is still stuck, so this status has
      // to sit out the rest among the trades.
      if (ms == 1000) app.emit("status", json("busy"));
      // Once the page is free again it still answers in the storm.
      if (ms % 500 == 0 && busy_done) {
        auto r = shell::evaluate_in_page(app, "return trades.length", 5s);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        answered_during_storm += r.ok();
      }
      std::this_thread::sleep_until(start + std::chrono::milliseconds(ms + 1));
    }
    app.emit("status", json("done"));
    // Joined before the first ASSERT, since returning with a joinable thread would terminate the
    // process.
    busy.join();
    EXPECT_GT(answered_during_storm, 0);

    // "done" is emitted last and order is kept, so once both statuses are there, everything that
    // survived before them has arrived too.
    ASSERT_TRUE(eventually([&] { return page(app, "return statuses.length") == 2; }, 10s));
    const auto stats = shell::page_event_stats(app);
    EXPECT_LE(stats.peak_waiting, 201u + 1 + 2) << "a trade limit, one depth, the statuses";
    // The page is stuck for roughly 2 s of the storm, about 40,000 trades, far more than the 201
    // that may wait, so some must have been dropped.
    EXPECT_GT(stats.dropped, 0u);
    EXPECT_EQ(stats.waiting, 0u);

    // The newest 200 trades, in order, and the newest depth.
    json got = page(app, "return trades.map((t) => t.seq)");
    ASSERT_EQ(got.size(), 200u);
    // With 100,000 trades emitted, the list must run from 99800 to 99999 without a gap.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(got[i], trades - 200 + i) << i;
    // Integer division finds the last multiple of ten: 99999 / 10 * 10 = 99990.
    EXPECT_EQ(page(app, "return depth.seq"), (trades - 1) / 10 * 10);
    EXPECT_EQ(page(app, "return statuses"), json({"busy", "done"}));
    json order = page(app, "return order.slice(-2)");
    EXPECT_EQ(order, json({"depth", "status"})) << "the last depth was emitted before the last status";
  });
}

// A deferred event does not start a batch of its own: it rides with the next
// batch another event starts, or goes alone once its delay has passed.
TEST_F(ShellTest, DeferredEventsRideWithTheNextBatchOrWaitTheirDelay) {
  // Only "trade" is deferred, so a "depth" starts a batch at once.
  limits_.deferred = {"trade"};
  limits_.defer_for = 1s;
  run_session([&](const AppHandle& app) {
    // Listeners of one batch run in one script; a microtask closes the batch.
    page(app, R"JS(
      window.batches = []; let open = null;
      const note = (e) => {
        if (open === null) { open = []; batches.push(open); queueMicrotask(() => { open = null; }); }
        open.push(e.payload);
      };
      tarnwick.listen('trade', note);
      tarnwick.listen('depth', note);
      return null;)JS");

    app.emit("trade", json("t1"));
    app.emit("trade", json("t2"));
    // 50 ms is well inside the 1 s delay, so t1 and t2 are still waiting when d1 starts the batch,
    // and they come before it in emit order.
    std::this_thread::sleep_for(50ms);
    app.emit("depth", json("d1"));
    ASSERT_TRUE(eventually([&] { return page(app, "return batches.length") == 1; }));
    EXPECT_EQ(page(app, "return batches[0]"), json({"t1", "t2", "d1"}));

    // The clock starts before the emit, so the measured time can't come out shorter than the real
    // wait.
    const auto alone = std::chrono::steady_clock::now();
    app.emit("trade", json("t3"));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(page(app, "return batches.length"), 1) << "a trade alone waits for its delay";
    ASSERT_TRUE(eventually([&] { return page(app, "return batches.length") == 2; }, 10s));
    // The bound is 900 ms and not the full second, to leave room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - alone, 900ms);
    EXPECT_EQ(page(app, "return batches[1]"), json({"t3"}));
  });
}

TEST_F(ShellTest, WindowFollowsTitleAndAlwaysOnTop) {
  // Declared before the session so that it is already running when the window opens, and stops
  // only after the window has closed.
  TestWindowManager wm;
  run_session([&](const AppHandle& app) {
    // The anchors keep "lsL2" from matching "lsL2 - ABAT". Of several matches the first line is
    // taken, and no match gives an empty string.
    auto window_id = [](const std::string& title) {
      auto out = capture("timeout 5 xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
      return out.substr(0, out.find('\n'));
    };
    std::string id;
    // The assignment inside the condition keeps the id that was found for the checks that follow.
    ASSERT_TRUE(eventually([&] { return !(id = window_id("lsL2")).empty(); })) << "no visible window titled lsL2";
    EXPECT_NE(capture("timeout 5 xwininfo -id " + id).find("Width: 760"), std::string::npos);

    invoke(app, "tarnwick.invoke('retitle', {title: 'lsL2 - ABAT'})");
    // The same id under the new title shows that the window was renamed and not replaced.
    EXPECT_TRUE(eventually([&] { return window_id("lsL2 - ABAT") == id; })) << "the title set from a task shows";

    // The skip returns only from this lambda, so the window still closes properly, and the title
    // checks above have already run.
    if (!wm.running()) GTEST_SKIP() << "the test window manager is not available";
    auto state = [&] { return capture("timeout 5 xprop -id " + id + " _NET_WM_STATE"); };
    EXPECT_EQ(invoke(app, "tarnwick.invoke('on_top', {enabled: true})"), json({{"ok", nullptr}}));
    // The property is set by the window manager in its own time, so it is polled even after the
    // command has answered.
    EXPECT_TRUE(eventually([&] { return state().find("_NET_WM_STATE_ABOVE") != std::string::npos; })) << state();
    EXPECT_EQ(invoke(app, "tarnwick.invoke('on_top', {enabled: false})"), json({{"ok", nullptr}}));
    EXPECT_TRUE(eventually([&] { return state().find("_NET_WM_STATE_ABOVE") == std::string::npos; })) << state();
  });
}

// The product's command table and state in the real window, for what only
// the page and the web view show: a recordings folder that cannot be made
// shows "REC failed" on the page's badge until recording is switched off,
// and a zoom the command sets is the web view's.
TEST(ProductInTheWindow, RecordingFailureShowsOnTheBadgeUntilOffAndTheZoomReachesTheView) {
  tarnwick::log::reset_for_tests();
  auto log = std::make_shared<tarnwick::testing::LogCapture>();
  tarnwick::log::install(log);
  char pattern[] = "/tmp/tarnwick-shell-XXXXXX";
  // mkdtemp fills in the pattern in place and creates the folder. It comes before the environment
  // changes, so an early return here leaves HOME untouched.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path home = pattern;
  const char* old_home = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer from getenv; old_home is later used only to
  // tell whether HOME was set.
  const std::string kept_home = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);
  // The data path below leads through this plain file, so no folder can be created there, whatever
  // the user's rights.
  std::ofstream(home / "in-the-way") << "a file where the folder would go";
  const char* old_data = std::getenv("XDG_DATA_HOME");
  // The optional tells an unset variable from an empty one, so that each can be restored as it
  // was.
  const std::optional<std::string> kept_data = old_data ? std::optional<std::string>(old_data) : std::nullopt;
  setenv("XDG_DATA_HOME", (home / "in-the-way" / "data").c_str(), 1);

  const tarnwick_gui::StartupParams params = tarnwick_gui::testing::unreachable_relay_params();
  shell::ShellConfig config;
  config.commands = tarnwick_gui::page_commands();
  config.events = tarnwick_gui::events::queue_limits();
  config.on_close = shell::CloseAction::quit_loop;
  std::thread driver;
  config.setup = [&](const AppHandle& app) {
    // The state is created in the setup hook, before the driver starts calling commands that
    // depend on it.
    tarnwick_gui::create_state(app, params);
    driver = std::thread([app] {
      // A command's result arrives as JSON text and is parsed here; a failure becomes a string
      // that begins with "error: ".
      const auto call = [&](const std::string& name, const json& args) {
        auto r = shell::call_command(app, name, args, 10s);
        return r.ok() ? json::parse(r.value()) : json("error: " + r.error());
      };
      const bool ready = eventually(
          [&] {
            auto r = shell::evaluate_in_page(app, "return document.readyState + ' ' + typeof window.tarnwick", 2s);
            return r.ok() && r.value() == "complete object";
          },
          20s);
      EXPECT_TRUE(ready) << "the page did not load";
      if (ready) {
        // A hidden badge is reported as null, so it can't be confused with a visible badge without
        // text.
        const std::string badge =
            "const b = document.getElementById('rec-badge'); return b.hidden ? null : b.textContent";
        // Only "off" is ruled out, because the failure itself is awaited on the badge in the next
        // step.
        EXPECT_NE(call("set_recording", {{"enabled", true}})["state"], "off");
        EXPECT_TRUE(eventually([&] { return page(app, badge) == "REC failed"; })) << page(app, badge);
        EXPECT_EQ(call("set_recording", {{"enabled", false}})["state"], "off");
        EXPECT_TRUE(eventually([&] { return page(app, badge) == nullptr; })) << "REC failed stays";

        EXPECT_EQ(call("set_zoom", {{"percent", 150u}}), json({{"zoom_percent", 150}}));
        // 150 percent must arrive as a factor of 1.5, read from the web view and not from the
        // command's answer.
        EXPECT_TRUE(eventually([&] { return tarnwick_gui::testing::page_zoom_level() == 1.5; }));
      }
      // Placed outside the ready branch and called without page script, so the window closes even
      // when the page never loaded.
      EXPECT_EQ(call("close_window", json::object()), json(nullptr));
      EXPECT_TRUE(eventually([&] { return !app.get_window("main"); }, 10s)) << "the window did not close";
    });
  };
  auto status = shell::run_shell(std::move(config));
  driver.join();
  // EXPECT and not ASSERT, because the environment and the temporary folder still have to be put
  // right below.
  EXPECT_TRUE(status.ok()) << status.error();
  kept_data ? setenv("XDG_DATA_HOME", kept_data->c_str(), 1) : unsetenv("XDG_DATA_HOME");
  old_home ? setenv("HOME", kept_home.c_str(), 1) : unsetenv("HOME");
  std::error_code ec;
  // The overload with an error code doesn't throw, so a failed removal doesn't fail the test.
  std::filesystem::remove_all(home, ec);
  // The session is over, so the log is complete: the failed recording must have been reported once
  // and not repeatedly.
  EXPECT_EQ(log->lines_with(" ERROR tarnwick::recorder: Recording stopped: cannot create").size(), 1u) << log->text();
  tarnwick::log::reset_for_tests();
}

}  // namespace
