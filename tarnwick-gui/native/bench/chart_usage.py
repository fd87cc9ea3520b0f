#!/usr/bin/env python3
"""What the open price chart costs the page under a busy market: two copies
of the program (built with the test probe), each against a simulator of its
own sending RATE changes per second at depth 50, side by side; both start with
the chart closed, and after WARMUP s the chart opens in one of them (its
window widens). It prints

- the chart's time per tick in the page (its 100 ms step: one book column
  taken, the images moved on, the canvas put together). The page's clock
  counts whole milliseconds, so the live ticks over SECONDS give only a rough
  spread (and how many drew the whole chart again); the figure for the bar
  (2 ms median) is the median over 100 batches of 10 ticks run back to back
  on the live book, timed a batch at a time;
- the PSS (proportional set size) of all processes of each copy with the
  chart open, and again after its span is set to an hour and filled with an
  hour of columns (36,000, each the live book) and the trade cap's worth of
  trades, fast-forwarded; bar 30 MB over the copy with the chart closed. Both
  copies are read at the same moments, so what grows with time in both (the
  trade tape kept for export, the script heap before it settles) cancels out,
  and each figure is the median of SAMPLES readings 2 s apart, as the page's
  heap rises and falls between collections.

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
SAMPLES = 7

TIMED_TICKS = """
  const chart = Page.app.chart.current();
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
  const chart = Page.app.chart.current();
  clearInterval(chart.timer);
  let now = Page.app.chart.now();
  const batches = [];
  for (let b = 0; b < 100; b++) {
    const t = performance.now();
    for (let i = 0; i < 10; i++) chart.tick((now += 100));
    batches.push((performance.now() - t) / 10);
  }
  chart.timer = setInterval(() => { if (Page.app.chart.now() - chart.lastTick >= 150) chart.tick(Page.app.chart.now()); }, 100);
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
  const chart = Page.app.chart.current();
  while (chart.history.spanMs < 3600000) chart.cycleSpan();
  const h = chart.history;
  const end = Page.app.chart.now();
  const t0 = end - 3600000;
  h.chunks = [];
  h.trades = new h.trades.constructor(h.trades.capacity);
  for (let i = 0; i < 36000; i++) h.addColumn(t0 + i * 100, chart.book, chart.luld);
  for (let i = 0; i < 50000; i++) h.addTrade(t0 + i * 72, chart.book.bestBid ?? 10, 100, 'tas-up');
  return chart.view();
"""


def pss_mb(app):
    return sum(pss_kb(p) for p in family(app.pid)) / 1024.0


def start(gui, sim, work, name, rate):
    home = os.path.join(work, name)
    os.makedirs(os.path.join(home, ".config", "larkspan"), exist_ok=True)
    with open(os.path.join(home, ".config", "larkspan", "tarnwick-gui-view.json"), "w") as f:
        json.dump({"chart": False}, f)
    sim_proc, url = start_simulator(sim, home, rate)
    sock = os.path.join(home, "probe.sock")
    env = dict(os.environ, HOME=home, TARNWICK_TEST_PROBE=sock)
    symbol = name.upper()
    app = subprocess.Popen([gui, symbol, "--depth", "50", "--remote", url], env=env,
                           stdout=open(os.path.join(home, "app.log"), "w"), stderr=subprocess.STDOUT)
    wait_connected(symbol)
    if not wait_for(lambda: os.path.exists(sock), 20):
        sys.exit("no probe socket: build with -DTARNWICK_TEST_PROBE=ON")
    return app, [sim_proc, app], tarnwick_probe.Probe(sock)


def pss_pair(closed, opened):
    """Median PSS of each copy over SAMPLES readings, in MB."""
    a, b = [], []
    for _ in range(SAMPLES):
        a.append(pss_mb(closed))
        b.append(pss_mb(opened))
        time.sleep(2)
    return sorted(a)[SAMPLES // 2], sorted(b)[SAMPLES // 2]


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    gui, sim = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 30
    rate = float(sys.argv[4]) if len(sys.argv) > 4 else 10000
    print(f"chart: {rate:.0f} changes/s, depth 50, {seconds:.0f} s of ticks after {WARMUP} s, "
          f"beside a copy with the chart closed", flush=True)
    work = tempfile.mkdtemp()
    procs = []
    try:
        closed, started, closed_probe = start(gui, sim, work, "shut", rate)
        procs += started
        app, started, probe = start(gui, sim, work, "chrt", rate)
        procs += started
        with closed_probe, probe:
            time.sleep(WARMUP)
            a, b = pss_pair(closed, app)
            print(f"  both closed: PSS {a:.1f} MB and {b:.1f} MB", flush=True)
            probe.eval("Page.app.chart.setOpen(true); return null")
            if not wait_for(lambda: probe.eval("return Page.app.chart.isOpen()"), 10):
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
            a, b = pss_pair(closed, app)
            print(f"  chart open {seconds + WARMUP:.0f} s: PSS {b:.1f} MB beside {a:.1f} MB closed, {b - a:+.1f} MB",
                  flush=True)
            probe.eval(FILL_AN_HOUR)
            time.sleep(WARMUP)
            a, b = pss_pair(closed, app)
            v = probe.eval("return Page.app.chart.current().view()")
            print(f"  an hour of history ({v['columns']} columns kept, {v['trades']} trades): PSS {b:.1f} MB beside "
                  f"{a:.1f} MB closed, {b - a:+.1f} MB (bar +30 MB)", flush=True)
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
