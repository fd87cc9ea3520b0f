// Cost of one ladder update in the app's own engine: renderBook + updateStats
// for 50 levels a side with up to 3 rows per level, and the layout that forces
// (offsetHeight read after). Opens the product's window and embedded page, times
// every update inside the page and prints median, 90th percentile and maximum.
// Run it on a display (xvfb-run -a).
//   gui_page_bench [UPDATES]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "shell/shell.hpp"

namespace {

using nlohmann::json;
namespace shell = tarnwick_gui::shell;

// Builds the lists in the page (new arrays every update, as events bring them),
// then times each update. performance.now() may be coarse in the engine, so the
// mean over all updates is given beside the per-update figures.
constexpr const char* bench_script = R"JS(
  const updates = UPDATES, warmup = 20, names = ['NSDQ', 'ARCA', 'EDGX', 'BATS', 'IEX', 'MEMX'];
  const side = (n, first, step, shift) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      const rows = 1 + ((i + shift) % 3), ex = [];
      let total = 0;
      for (let k = 0; k < rows; k++) {
        const size = 100 * (1 + ((i * 7 + k * 3 + shift) % 9));
        total += size;
        ex.push([names[(i + k + shift) % 6], size]);
      }
      out.push({ price: +(first + step * i).toFixed(2), total_size: total, exchanges: ex });
    }
    return out;
  };
  const payload = (u) => ({
    bids: side(50, 12.30 - 0.01 * (u % 5), -0.01, u), asks: side(50, 12.31 + 0.01 * (u % 5), 0.01, u + 1),
    spread: 0.01, best_bid: 12.30, best_ask: 12.31, update_count: u, pressure: 0.9 + (u % 30) / 100,
    pressure_z: (u % 7) - 3, cumulative_delta: (u % 11) - 5, upticks: u % 13, downticks: u % 9,
    total_volume: 1000000 + 1000 * u, vwap: 12.29,
  });
  const body = document.getElementById('book-body');
  const times = [];
  for (let u = 0; u < warmup + updates; u++) {
    const p = payload(u);
    const t0 = performance.now();
    renderBook(p.bids, p.asks);
    updateStats(p);
    void body.offsetHeight;
    const t1 = performance.now();
    if (u >= warmup) times.push(t1 - t0);
    await new Promise((r) => setTimeout(r, 5));
  }
  const rows = body.rows.length;
  const total = times.reduce((a, b) => a + b, 0);
  times.sort((a, b) => a - b);
  const pick = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  let step = Infinity;
  for (let i = 1; i < times.length; i++) if (times[i] > times[i - 1]) step = Math.min(step, times[i] - times[i - 1]);
  return { rows, updates, median: pick(0.5), p90: pick(0.9), max: times[times.length - 1], mean: total / updates,
           resolution: step };
)JS";

}  // namespace

int main(int argc, char** argv) {
  int updates = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  shell::ShellConfig config;
  config.commands.add("get_state", {{}, false, [](tarnwick_gui::Invocation) -> boost::asio::awaitable<tarnwick_gui::CommandResult> {
                                      co_return json{{"symbol", "ABAT"}, {"connected", true}, {"depth", 50},
                                                     {"ibkr_rows", 10}, {"company_info", nullptr},
                                                     {"stats_visible", true}, {"always_on_top", false}};
                                    }});
  config.commands.add("bench_close", {{}, false, [](tarnwick_gui::Invocation inv) -> boost::asio::awaitable<tarnwick_gui::CommandResult> {
                                        auto closed = co_await inv.window->close();
                                        if (!closed) co_return tarnwick::Error{closed.error()};
                                        co_return json(nullptr);
                                      }});
  config.on_close = shell::CloseAction::quit_loop;
  int status_code = 1;
  std::thread driver;
  config.setup = [&](const tarnwick_gui::AppHandle& app) {
    driver = std::thread([app, updates, &status_code] {
      bool ready = false;
      for (int i = 0; i < 400 && !ready; ++i) {
        auto r = shell::evaluate_in_page(app, "return document.readyState === 'complete' && typeof renderBook", std::chrono::seconds(2));
        ready = r.ok() && r.value() == "function";
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (ready) {
        std::string script = bench_script;
        script.replace(script.find("UPDATES"), 7, std::to_string(updates));
        auto r = shell::evaluate_in_page(app, script, std::chrono::seconds(120));
        if (r.ok()) {
          const json& v = r.value();
          std::printf("renderBook + updateStats + layout, 50 levels a side, %d rows, %d updates:\n",
                      v["rows"].get<int>(), v["updates"].get<int>());
          std::printf("  median %.3f ms, p90 %.3f ms, max %.3f ms, mean %.3f ms (timer step %.3f ms)\n",
                      v["median"].get<double>(), v["p90"].get<double>(), v["max"].get<double>(),
                      v["mean"].get<double>(), v["resolution"].is_number() ? v["resolution"].get<double>() : 0.0);
          status_code = 0;
        } else {
          std::fprintf(stderr, "benchmark failed: %s\n", r.error().c_str());
        }
      } else {
        std::fprintf(stderr, "the page did not load\n");
      }
      shell::evaluate_in_page(app, "tarnwick.invoke('bench_close'); return null", std::chrono::seconds(2));
    });
  };
  auto status = shell::run_shell(std::move(config));
  if (driver.joinable()) driver.join();
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().c_str());
    return 101;
  }
  return status_code;
}
