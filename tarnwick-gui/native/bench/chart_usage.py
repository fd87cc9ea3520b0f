#!/usr/bin/env python3
"""What the open price chart costs the page under a busy market: the program
(built with the test probe) against a simulator sending RATE changes per
second at depth 50, started with the chart closed. After WARMUP s it takes
the PSS (proportional set size) of all the program's processes, opens the
chart (the window widens) and prints

- the chart's time per tick in the page (its 100 ms step: one book column
  taken, the images moved on, the canvas put together). The page's clock
  counts whole milliseconds, so the live ticks over SECONDS give only a rough
  spread (and how many drew the whole chart again); the figure for the bar
  (2 ms median) is the median over 100 batches of 10 ticks run back to back
  on the live book, timed a batch at a time;
- the PSS again with the chart open, and after its span is set to an hour and
  filled with an hour of columns (36,000, each the live book) and the trade
  cap's worth of trades, fast-forwarded, WARMUP s later; bar 30 MB over the
  chart closed, in the same process.

    chart_usage.py TARNWICK_GUI RELAY_SIM [SECONDS] [RATE]   (on a display: xvfb-run -a)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "tools", "probe"))
from load_usage import start_simulator, wait_connected, wait_for  # noqa: E402
from proc_usage import family, pss_kb, stop_all  # noqa: E402
import tarnwick_probe  # noqa: E402

WARMUP = 10

TIMED_TICKS = """
  window.chartTickMs = [];
  window.chartRedraws = 0;
  const tick = chart.tick.bind(chart);
  const redraw = chart.redraw.bind(chart);
  chart.tick = (now) => { const t = performance.now(); tick(now); chartTickMs.push(performance.now() - t); };
  chart.redraw = () => { chartRedraws++; redraw(); };
  return null;
"""

TICK_FIGURES = """
  const a = chartTickMs.slice().sort((x, y) => x - y);
  const at = (q) => a[Math.min(a.length - 1, Math.floor(q * a.length))];
  const mean = a.reduce((x, y) => x + y, 0) / a.length;
  return { ticks: a.length, median: at(0.5), p90: at(0.9), worst: a[a.length - 1], mean, redraws: chartRedraws };
"""

# Batches of ten ticks back to back on the live book, then the chart's own
# timer again (its first tick draws everything anew, time having jumped).
BATCHES = """
  clearInterval(chart.timer);
  let now = chartNow();
  const batches = [];
  for (let b = 0; b < 100; b++) {
    const t = performance.now();
    for (let i = 0; i < 10; i++) chart.tick((now += 100));
    batches.push((performance.now() - t) / 10);
  }
  chart.timer = setInterval(() => { if (chartNow() - chart.lastTick >= 150) chart.tick(chartNow()); }, 100);
  // The batches ran ahead of the clock: start again from now.
  chart.now = undefined;
  chart.lastTick = -Infinity;
  chart.reset();
  batches.sort((x, y) => x - y);
  return { median: batches[50], p90: batches[90], worst: batches[99] };
"""

# An hour of columns and the trade cap's worth of trades, ending now, each
# column the book the chart holds; then one real tick draws them.
FILL_AN_HOUR = """
  while (chart.history.spanMs < 3600000) chart.cycleSpan();
  const h = chart.history;
  const end = chartNow();
  const t0 = end - 3600000;
  h.chunks = [];
  h.trades = new TradeRing(h.trades.capacity);
  for (let i = 0; i < 36000; i++) h.addColumn(t0 + i * 100, chart.book, chart.luld);
  for (let i = 0; i < 50000; i++) h.addTrade(t0 + i * 72, chart.book.bestBid ?? 10, 100, 'tas-up');
  return chart.view();
"""


def pss_mb(app):
    return sum(pss_kb(p) for p in family(app.pid)) / 1024.0


def start(gui, sim, work, rate):
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, ".config", "larkspan"), exist_ok=True)
    with open(os.path.join(home, ".config", "larkspan", "tarnwick-gui-view.json"), "w") as f:
        json.dump({"chart": False}, f)
    sim_proc, url = start_simulator(sim, work, rate)
    sock = os.path.join(work, "probe.sock")
    env = dict(os.environ, HOME=home, TARNWICK_TEST_PROBE=sock)
    app = subprocess.Popen([gui, "CHRT", "--depth", "50", "--remote", url], env=env,
                           stdout=open(os.path.join(work, "app.log"), "w"), stderr=subprocess.STDOUT)
    wait_connected("CHRT")
    if not wait_for(lambda: os.path.exists(sock), 20):
        sys.exit("no probe socket: build with -DTARNWICK_TEST_PROBE=ON")
    return app, [sim_proc, app], tarnwick_probe.Probe(sock)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    gui, sim = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 30
    rate = float(sys.argv[4]) if len(sys.argv) > 4 else 10000
    print(f"chart: {rate:.0f} changes/s, depth 50, {seconds:.0f} s of ticks after {WARMUP} s", flush=True)
    work = tempfile.mkdtemp()
    procs = []
    try:
        app, procs, probe = start(gui, sim, work, rate)
        with probe:
            time.sleep(WARMUP)
            closed = pss_mb(app)
            print(f"  chart closed: PSS {closed:.1f} MB", flush=True)
            probe.eval("setChartOpen(true); return null")
            if not wait_for(lambda: probe.eval("return chart !== null"), 10):
                sys.exit("the chart did not open")
            probe.eval(TIMED_TICKS)
            time.sleep(seconds)
            t = probe.eval(TICK_FIGURES)
            print(f"  live ticks ({t['ticks']}, {t['redraws']} drew everything anew), whole ms: mean "
                  f"{t['mean']:.2f} ms, median {t['median']:.0f} ms, p90 {t['p90']:.0f} ms, worst {t['worst']:.0f} ms", flush=True)
            b = probe.eval(BATCHES)
            print(f"  per tick, batches of ten: median {b['median']:.3f} ms, p90 {b['p90']:.3f} ms, "
                  f"worst {b['worst']:.3f} ms (bar: median 2 ms)", flush=True)
            time.sleep(WARMUP)
            opened = pss_mb(app)
            print(f"  chart open {seconds + WARMUP:.0f} s: PSS {opened:.1f} MB, {opened - closed:+.1f} MB", flush=True)
            probe.eval(FILL_AN_HOUR)
            time.sleep(WARMUP)
            hour = pss_mb(app)
            v = probe.eval("return chart.view()")
            print(f"  an hour of history ({v['columns']} columns, {v['trades']} trades): PSS {hour:.1f} MB, "
                  f"{hour - closed:+.1f} MB over the chart closed (bar +30 MB)", flush=True)
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
