// Cost of one ladder update in the app's own engine: renderBook + updateStats
// for 50 levels a side with up to 3 rows per level, and the layout that forces
// (offsetHeight read after). Opens the product's window and embedded page, times
// every update inside the page and prints median, 90th percentile and maximum.
// Run it on a display (xvfb-run -a).
//   gui_page_bench [UPDATES [ZOOM]]   (ZOOM: the page's zoom level, 1 by default)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "shell/shell.hpp"
#include "shell/test_hooks.hpp"

namespace {

using nlohmann::json;
namespace shell = tarnwick_gui::shell;

// Builds the lists in the page (new arrays every update, as events bring them),
// then times each update in two streams: "every value" moves all prices a tick
// and changes every size and exchange on each update (the worst case); "market"
// changes a few sizes per update and moves the whole book a tick every tenth.
// performance.now() counts whole milliseconds in this engine, so the mean is
// given beside the median.
constexpr const char* bench_script = R"JS(
  const updates = UPDATES, warmup = 20, names = ['NSDQ', 'ARCA', 'EDGX', 'BATS', 'IEX', 'MEMX'];
  const side = (n, first, step, shift, sizes) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      const rows = 1 + ((i + shift) % 3), ex = [];
      let total = 0;
      for (let k = 0; k < rows; k++) {
        const size = 100 * (1 + ((i * 7 + k * 3 + sizes) % 9));
        total += size;
        ex.push([names[(i + k + shift) % 6], size]);
      }
      out.push({ price: +(first + step * i).toFixed(2), total_size: total, exchanges: ex });
    }
    return out;
  };
  const payload = (u, every) => {
    const tick = every ? u % 5 : Math.floor(u / 10) % 5;
    const p = {
      bids: side(50, 12.30 - 0.01 * tick, -0.01, every ? u : tick, every ? u : 0),
      asks: side(50, 12.31 + 0.01 * tick, 0.01, every ? u + 1 : tick + 1, every ? u + 1 : 0),
      spread: 0.01, best_bid: 12.30, best_ask: 12.31, update_count: u, pressure: 0.9 + (u % 30) / 100,
      pressure_z: (u % 7) - 3, cumulative_delta: (u % 11) - 5, upticks: u % 13, downticks: u % 9,
      total_volume: 1000000 + 1000 * u, vwap: 12.29,
    };
    if (!every) for (const i of [0, 1, (u * 7) % 50]) { p.bids[i].exchanges[0][1] += u; p.asks[i].exchanges[0][1] += 2 * u; }
    return p;
  };
  const body = document.getElementById('book-body');
  window.benchRun = async (every, pause) => {
    renderBook([], []);
    const times = [];
    let rows = 0;
    for (let u = 0; u < warmup + updates; u++) {
      const p = payload(u, every);
      const t0 = performance.now();
      renderBook(p.bids, p.asks);
      updateStats(p);
      void body.offsetHeight;
      const t1 = performance.now();
      if (u >= warmup) times.push(t1 - t0);
      rows = Math.max(rows, body.rows.length);
      if (pause) await new Promise((r) => setTimeout(r, 5));
    }
    const total = times.reduce((a, b) => a + b, 0);
    times.sort((a, b) => a - b);
    const pick = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
    return { rows, median: pick(0.5), p90: pick(0.9), max: times[times.length - 1], mean: total / times.length };
  };
  // A depth tick as the page takes it, with the feed-health view off or on:
  // renderDepth and, on, the tick's readout too; the feed turns stale and
  // the book crosses now and then, so their styles change as they would.
  window.benchFeed = async (on, pause) => {
    const health = Page.app.feedHealth;
    health.apply({ feed_health: on });
    health.clear();
    const times = [];
    for (let u = 0; u < warmup + updates; u++) {
      const p = payload(u, false);
      if (u % 50 >= 45) p.best_bid = p.best_ask + 0.01;
      const h = { messages_per_second: 9900 + ((u * 37) % 200), last_message_age_ms: u % 100 >= 90 ? 6000 + u : u % 7,
                  gaps: u >> 6, reconnects: 0 };
      const t0 = performance.now();
      renderDepth(p);
      if (on) health.onHealth(h);
      void body.offsetHeight;
      const t1 = performance.now();
      if (u >= warmup) times.push(t1 - t0);
      if (pause) await new Promise((r) => setTimeout(r, 5));
    }
    health.clear();
    const total = times.reduce((a, b) => a + b, 0);
    times.sort((a, b) => a - b);
    return { median: times[Math.floor(times.length / 2)], mean: total / times.length };
  };
  // The readout's own work per tick, times many so that the whole-millisecond
  // clock averages out: the figures shown (and the layout that forces) with
  // the feed turning stale and the book crossing now and then, less the same
  // loop with nothing to show.
  window.benchReadout = (n) => {
    const health = Page.app.feedHealth;
    health.apply({ feed_health: true });
    health.clear();
    const p = payload(0, false), crossed = payload(0, false);
    crossed.best_bid = crossed.best_ask + 0.01;
    const time = (work) => {
      const t0 = performance.now();
      for (let u = 0; u < n; u++) {
        work(u);
        void body.offsetHeight;
      }
      return (performance.now() - t0) / n;
    };
    const base = time(() => {});
    const shown = time((u) => {
      if (u % 50 === 0 || u % 50 === 45) health.onBook(finite((u % 50 ? crossed : p).best_bid), finite(p.best_ask));
      health.onHealth({ messages_per_second: 9900 + ((u * 37) % 200),
                       last_message_age_ms: u % 100 >= 90 ? 6000 + u : u % 7, gaps: u >> 6, reconnects: 0 });
    });
    health.clear();
    return { base, shown };
  };
  return null;
)JS";

// CPU time the page's web process has used, in nanoseconds (its schedstat), so
// that a figure taken on a busy machine is not inflated by waiting for a core.
std::optional<std::uint64_t> web_process_cpu_ns() {
  // The time is summed over each matching process; found tells a process that has used no time yet
  // from no process at all.
  std::uint64_t total = 0;
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    // Process directories have names of digits only, so this passes over entries such as "self",
    // which would otherwise show a process a second time.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can end between the listing and this read; it is then skipped rather than treated
    // as an error.
    if (!std::getline(stat, line)) continue;
    // The name stands in parentheses and may itself hold spaces or a ')', so the fields after it
    // are found from the last ')'. The kernel cuts names to 15 characters, hence the shortened
    // name searched for here.
    auto close = line.rfind(')');
    if (close == std::string::npos || line.find("WebKitWebProces") == std::string::npos) continue;
    // Skips the ')' and the space after it: "4242 (WebKitWebProces) S 4100 ..." leaves "S 4100
    // ...", which gives state "S" and parent 4100.
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    // Keeps only direct children of this process, so that another program's web processes on the
    // same machine don't enter the figure.
    if (ppid != static_cast<long>(getpid())) continue;
    std::ifstream sched(entry.path() / "schedstat");
    std::uint64_t ns = 0;
    // The first number in schedstat is the time spent running, in nanoseconds; the time spent
    // waiting for a core is the second and is not read.
    if (sched >> ns) {
      total += ns;
      found = true;
    }
  }
  if (!found) return std::nullopt;
  return total;
}

}  // namespace

// The main thread runs the shell while a driver thread, started from setup, waits for the page,
// installs the script, runs the measurements and at last closes the window, which lets run_shell
// return. The exit code is 0 when all measurements came through, 1 when the page or a measurement
// failed, and 101 when the shell itself reported an error.
int main(int argc, char** argv) {
  // At least one update, also for text that atoi reads as 0, so the page's list of times is not
  // empty when it takes the median and the mean.
  int updates = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const double zoom = argc > 2 ? std::clamp(std::atof(argv[2]), 0.5, 3.0) : 1.0;
  shell::ShellConfig config;
  // Answers the page with a fixed state. Nothing here creates the product's state or connects to a
  // relay, so the updates being timed are those the script makes.
  config.commands.add("get_state",
                      {{}, false, [](tarnwick_gui::Invocation) -> boost::asio::awaitable<tarnwick_gui::CommandResult> {
                         co_return json{{"symbol", "ABAT"},      {"connected", true},       {"depth", 50},
                                        {"ibkr_rows", 10},       {"company_info", nullptr}, {"stats_visible", true},
                                        {"always_on_top", false}};
                       }});
  // The driver ends the run through this command, called from the page; a failed close goes back
  // to the page as the command's error.
  config.commands.add(
      "bench_close",
      {{}, false, [](tarnwick_gui::Invocation inv) -> boost::asio::awaitable<tarnwick_gui::CommandResult> {
         auto closed = co_await inv.window->close();
         if (!closed) co_return tarnwick::Error{closed.error()};
         co_return json(nullptr);
       }});
  config.on_close = shell::CloseAction::quit_loop;
  config.window.zoom = zoom;
  // Stays 1 unless the script gets installed, so a page that never loads counts as a failure. The
  // driver writes it and main reads it only after the join, which is why it needs no lock.
  int status_code = 1;
  std::thread driver;
  config.setup = [&](const tarnwick_gui::AppHandle& app) {
    // The driver's calls wait for answers from the page, so they run beside the shell's loop. The
    // app handle is copied because the thread outlives this call of setup; status_code can be a
    // reference because main joins the thread first.
    driver = std::thread([app, updates, &status_code] {
      bool ready = false;
      // Up to 400 tries with 50 ms between them, so at least 20 s pass before giving up, and more
      // when the tries themselves run into their 2 s limit.
      for (int i = 0; i < 400 && !ready; ++i) {
        auto r = shell::evaluate_in_page(
            app, "return document.readyState === 'complete' && typeof renderBook === 'function'",
            std::chrono::seconds(2));
        // The type is checked before get<bool>(), which throws on a value that is not a boolean.
        ready = r.ok() && r.value().is_boolean() && r.value().get<bool>();
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (ready) {
        std::string script = bench_script;
        // The search is case-sensitive, so it finds the placeholder and not the variable before
        // it: with 200 the script begins "const updates = 200". The placeholder must stay in the
        // script, since replace throws when find comes back empty-handed.
        script.replace(script.find("UPDATES"), 7, std::to_string(updates));
        auto defined = shell::evaluate_in_page(app, script, std::chrono::seconds(10));
        std::printf("renderBook + updateStats + layout, 50 levels a side, %d updates per stream:\n", updates);
        status_code = defined.ok() ? 0 : 1;
        for (const char* stream : {"market", "every"}) {
          const std::string every = std::string(stream) == "every" ? "true" : "false";
          // Paced like events (5 ms apart, frames drawn between): wall-clock times in the page.
          auto paced =
              shell::evaluate_in_page(app, "return await benchRun(" + every + ", true)", std::chrono::seconds(120));
          // Back to back: the web process's CPU time per update.
          auto before = web_process_cpu_ns();
          // The two CPU readings enclose this run alone, leaving out the timers and frames of the
          // paced one. They do include building each payload, which the page's own times leave
          // out.
          auto tight =
              shell::evaluate_in_page(app, "return await benchRun(" + every + ", false)", std::chrono::seconds(120));
          auto after = web_process_cpu_ns();
          // If the paced run succeeded, the tight one must be what failed, so its error is
          // printed. The other stream is still measured, but the exit code stays 1.
          if (!paced.ok() || !tight.ok()) {
            std::fprintf(stderr, "benchmark failed: %s\n", (paced.ok() ? tight : paced).error().c_str());
            status_code = 1;
            continue;
          }
          const json& v = paced.value();
          std::printf("  %-6s (%d rows): median %.2f ms, p90 %.2f ms, max %.2f ms, mean %.2f ms", stream,
                      v["rows"].get<int>(), v["median"].get<double>(), v["p90"].get<double>(), v["max"].get<double>(),
                      v["mean"].get<double>());
          // Without a CPU reading the line is printed with the page's times only, and the run
          // still counts as good.
          if (before && after) {
            // The 20 are the script's warm-up updates: they are missing from its times but use CPU
            // all the same, so this number must follow the script's warmup. With 200 updates,
            // 440,000,000 ns is 440 ms over 220 updates, or 2.00 ms each.
            std::printf("; CPU %.2f ms per update", static_cast<double>(*after - *before) / 1e6 / (updates + 20));
          }
          std::printf("\n");
        }
        // Alternating, so that a drift of the machine falls on both alike.
        // Paced for the wall-clock mean, back to back for the web process's CPU per update.
        double mean[2] = {0, 0}, cpu[2] = {0, 0};
        constexpr int kRounds = 3;
        for (int round = 0; round < kRounds; ++round) {
          for (const bool on : {false, true}) {
            // The call is left open so that the pause argument can be added for each run, as in
            // "return await benchFeed(true" followed by ", false)".
            const std::string call = std::string("return await benchFeed(") + (on ? "true" : "false");
            auto paced = shell::evaluate_in_page(app, call + ", true)", std::chrono::seconds(120));
            auto before = web_process_cpu_ns();
            auto tight = shell::evaluate_in_page(app, call + ", false)", std::chrono::seconds(120));
            auto after = web_process_cpu_ns();
            // Here the CPU readings are required, unlike in the streams above, because the
            // comparison of off and on rests on them.
            if (!paced.ok() || !tight.ok() || !before || !after) {
              std::fprintf(stderr, "benchmark failed: %s\n", paced.ok() ? "no CPU figure" : paced.error().c_str());
              status_code = 1;
              continue;
            }
            // The bool serves as the index: sums with the readout off go to element 0, with it on
            // to element 1.
            mean[on] += paced.value()["mean"].get<double>();
            cpu[on] += static_cast<double>(*after - *before) / 1e6 / (updates + 20);
          }
        }
        std::printf("renderDepth (+ the feed readout), 50 levels a side, %d updates x %d rounds, alternating:\n",
                    updates, kRounds);
        for (const bool on : {false, true})
          std::printf("  readout %-3s: mean %.3f ms, CPU %.3f ms per update\n", on ? "on" : "off", mean[on] / kRounds,
                      cpu[on] / kRounds);
        // Both sums cover kRounds rounds, so their difference is divided once: 6.6 ms on and 6.3
        // ms off over 3 rounds give 0.100 ms.
        std::printf("  difference %.3f ms of CPU per update (noisy: see the readout's own cost below)\n",
                    (cpu[1] - cpu[0]) / kRounds);
        // Over 5000 ticks, one whole millisecond of the page's clock comes to 0.0002 ms per tick,
        // fine enough to set against a bar of 0.1 ms.
        auto own = shell::evaluate_in_page(app, "return benchReadout(5000)", std::chrono::seconds(120));
        if (own.ok()) {
          // Both figures contain the loop and its layout read, so subtracting base leaves the
          // readout's share. The bar is only printed; going over it does not change the exit code.
          const double base = own.value()["base"].get<double>(), shown = own.value()["shown"].get<double>();
          std::printf(
              "  the readout's own cost per tick: %.4f ms (loop %.4f ms, with the readout %.4f ms; bar 0.1 ms)\n",
              shown - base, base, shown);
        } else {
          std::fprintf(stderr, "benchmark failed: %s\n", own.error().c_str());
          status_code = 1;
        }
      } else {
        std::fprintf(stderr, "the page did not load\n");
      }
      // Sent on every path, also when the page did not load or a measurement failed, because main
      // waits in run_shell until the window closes. The script returns without awaiting the
      // invoke, as the page may be gone before an answer comes.
      shell::evaluate_in_page(app, "tarnwick.invoke('bench_close'); return null", std::chrono::seconds(2));
    });
  };
  auto status = shell::run_shell(std::move(config));
  // The thread is not joinable if setup never ran. Otherwise it must be joined before status_code
  // is read and before main returns, since destroying a joinable std::thread terminates the
  // program.
  if (driver.joinable()) driver.join();
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().c_str());
    return 101;
  }
  return status_code;
}
