// Latency from the relay to the page: how long a depth change takes from the
// moment the relay simulator writes it to the moment the page's "depth-update"
// listener receives the first update that contains it.
//
// One process runs the product (its command table, state, connection and
// window with the embedded page) and the relay simulator on a thread of its
// own. Every 20 ms the simulator sends a marker change on a row of its own
// whose size is the wall-clock time of sending in microseconds; a listener
// added to the page takes Date.now() on each "depth-update" and, for every
// marker it sees for the first time, records now − size / 1000. Both clocks
// are this machine's CLOCK_REALTIME, so no offset enters the figure; the
// page's clock counts whole milliseconds. The first two seconds are a warm-up.
// Run it on a display (xvfb-run -a).
//   gui_latency_bench [CHANGES_PER_SECOND] [SECONDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "connection.hpp"
#include "relay_sim.hpp"
#include "shell/shell.hpp"
#include "shell/test_hooks.hpp"
#include "startup.hpp"
#include "state.hpp"

namespace {

namespace shell = tarnwick_gui::shell;
namespace sim = tarnwick::relay_sim;
using namespace std::chrono_literals;

constexpr auto mark_interval = 20ms;
constexpr auto warmup = 2s;

constexpr const char* listener_script = R"JS(
  window.latencyBench = { seen: new Set(), samples: [], updates: 0, recording: false };
  window.tarnwick.listen('depth-update', (e) => {
    const now = Date.now(), b = window.latencyBench;
    b.updates++;
    for (const level of e.payload.bids) {
      for (const [exchange, size] of level.exchanges) {
        if (exchange !== 'MARK' || b.seen.has(size)) continue;
        b.seen.add(size);
        if (b.recording) b.samples.push(now - size / 1000);
      }
    }
  });
  return null;
)JS";

double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0.0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const double rate = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 1000.0;
  const int seconds = argc > 2 ? std::max(3, std::atoi(argv[2])) : 20;

  sim::Options options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.market.rate = rate;
  options.market.seed = 7;
  options.market.mark_interval = mark_interval;
  sim::BackgroundServer relay(options);
  if (auto started = relay.start(); !started) {
    std::fprintf(stderr, "relay simulator: %s\n", started.error().c_str());
    return 1;
  }

  tarnwick_gui::StartupParams params;
  params.settings.remote = relay.url(sim::kRelayPath);
  params.settings.luld_ws_url = relay.url(sim::kLuldPath);
  params.symbol = "LATB";
  params.depth = 50;

  shell::ShellConfig config;
  config.commands = tarnwick_gui::page_commands();
  config.on_close = shell::CloseAction::quit_loop;
  int status_code = 1;
  std::thread driver;
  config.setup = [&](const tarnwick_gui::AppHandle& app) {
    tarnwick_gui::create_state(app, params);
    tarnwick_gui::auto_connect(app, params.symbol);
    driver = std::thread([app, rate, seconds, &status_code] {
      bool ready = false;
      for (int i = 0; i < 400 && !ready; ++i) {
        auto r = shell::evaluate_in_page(app, "return document.readyState === 'complete' && !!window.tarnwick", 2s);
        ready = r.ok() && r.value().is_boolean() && r.value().get<bool>();
        if (!ready) std::this_thread::sleep_for(50ms);
      }
      auto installed = ready ? shell::evaluate_in_page(app, listener_script, 10s)
                             : tarnwick::Result<nlohmann::json>(tarnwick::Error{"the page did not load"});
      if (installed) {
        std::this_thread::sleep_for(warmup);
        shell::evaluate_in_page(app, "latencyBench.recording = true; return null", 5s);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        auto got = shell::evaluate_in_page(
            app,
            "latencyBench.recording = false; return { samples: latencyBench.samples, updates: latencyBench.updates }",
            10s);
        if (got) {
          auto samples = got.value()["samples"].get<std::vector<double>>();
          std::sort(samples.begin(), samples.end());
          const auto expected = std::chrono::seconds(seconds) / mark_interval;
          std::printf("%.0f changes/s for %d s: %zu of %lld markers seen, %d depth-updates in all\n", rate, seconds,
                      samples.size(), static_cast<long long>(expected), got.value()["updates"].get<int>());
          if (!samples.empty()) {
            std::printf("  relay to page: p50 %.0f ms, p90 %.0f ms, p99 %.0f ms, max %.0f ms\n",
                        percentile(samples, 0.5), percentile(samples, 0.9), percentile(samples, 0.99), samples.back());
            status_code = 0;
          }
        } else {
          std::fprintf(stderr, "reading the samples failed: %s\n", got.error().c_str());
        }
      } else {
        std::fprintf(stderr, "%s\n", installed.error().c_str());
      }
      shell::call_command(app, "close_window", nlohmann::json::object(), 5s);
    });
  };
  auto status = shell::run_shell(std::move(config));
  if (driver.joinable()) driver.join();
  relay.stop();
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().c_str());
    return 101;
  }
  return status_code;
}
