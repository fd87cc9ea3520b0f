#!/usr/bin/env python3
"""How the program's cost grows with the work it is given.

    cost_curve.py run TARNWICK_GUI RELAY_SIM CSV [--seconds S] [--rates R,R] [--depths D,D] [--windows WxH,WxH]
    cost_curve.py plot OUT_PREFIX CSV[:LABEL] [CSV[:LABEL] ...]

`run` (on a display as large as the largest window: xvfb-run -a -s "-screen 0
1920x1080x24") starts the real program (built with the test probe) against
the relay simulator once for each window size, ladder depth (`--depth`) and
rate (changes per second), one configuration after another: by default
1,000, 10,000, 50,000 and 100,000 changes/s at depth 10, 50 and 200, in the
design window (760x450) and a full-HD one (1920x1080), statistics shown. For
each it leaves out WARMUP s, then over S seconds (20) records

- CPU time per second (utime + stime, which load on the machine does not
  inflate) of the native process and of all its processes;
- the PSS (proportional set size) of all its processes at the end;
- relay-to-page latency, p50 and p99: the simulator sends a marker change
  every 20 ms whose size is its wall-clock time of sending, and a listener in
  the page takes Date.now() on each depth update that first holds a marker
  (the method of gui_latency_bench, here with the real program; only the
  markers that reach the page count, about one per 100 ms tick).

and writes a line per configuration to CSV.

`plot` draws OUT_PREFIX-cpu.png (all processes and native), -latency.png
(p50 and p99) and -pss.png from one or more such files, a line per window and
depth against the rate (logarithmic), so that runs before and after a change
can be drawn side by side (LABEL names each file's lines). It needs gnuplot
(Debian's gnuplot-nox, which scripts/setup.sh installs).
"""
import argparse
import csv
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "tools", "probe"))
from load_usage import start_simulator, wait_connected, wait_for  # noqa: E402
from proc_usage import TICK, cpu_ticks, family, pss_kb, stop_all  # noqa: E402
import tarnwick_probe  # noqa: E402

WARMUP = 10
SYMBOL = "CURV"
FIELDS = ["window", "depth", "rate", "native_cpu", "all_cpu", "pss_mb", "latency_p50_ms", "latency_p99_ms", "markers"]

LISTENER = """
  window.costCurve = { seen: new Set(), samples: [] };
  window.tarnwick.listen('depth-update', (e) => {
    const now = Date.now(), c = window.costCurve;
    for (const level of e.payload.bids || []) {
      for (const [exchange, size] of level.exchanges || []) {
        if (exchange !== 'MARK' || c.seen.has(size)) continue;
        c.seen.add(size);
        c.samples.push(now - size / 1000);
      }
    }
  });
  return null;
"""


def resize(width, height):
    """Resizes the program's window (no window manager under Xvfb: the size is taken as asked)."""
    wid = subprocess.run(["xdotool", "search", "--name", f"^{SYMBOL} — lsL2$"], capture_output=True, text=True,
                         check=False).stdout.split()
    if not wid:
        sys.exit("no program window")
    subprocess.run(["xdotool", "windowsize", wid[0], str(width), str(height)], check=True)


def percentile(values, q):
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")


def measure(gui, sim, window, depth, rate, seconds):
    width, height = (int(v) for v in window.split("x"))
    work = tempfile.mkdtemp()
    procs = []
    try:
        sim_proc, url = start_simulator(sim, work, rate, ["--seed", "7", "--mark-interval", "20"])
        procs.append(sim_proc)
        home = os.path.join(work, "home")
        os.mkdir(home)
        sock = os.path.join(work, "probe.sock")
        app = subprocess.Popen([gui, SYMBOL, "--depth", str(depth), "--remote", url],
                               env=dict(os.environ, HOME=home, TARNWICK_TEST_PROBE=sock),
                               stdout=open(os.path.join(work, "app.log"), "w"), stderr=subprocess.STDOUT)
        procs.append(app)
        wait_connected(SYMBOL)
        if not wait_for(lambda: os.path.exists(sock), 20):
            sys.exit("no probe socket: build with -DTARNWICK_TEST_PROBE=ON")
        resize(width, height)
        with tarnwick_probe.Probe(sock) as probe:
            if not wait_for(lambda: probe.eval("return [innerWidth, innerHeight]") == [width, height], 10):
                sys.exit(f"the page did not take the size {window}")
            time.sleep(WARMUP)
            probe.eval(LISTENER)
            pids = family(app.pid)
            native0, all0, t0 = cpu_ticks(app.pid), sum(cpu_ticks(p) for p in pids), time.monotonic()
            time.sleep(seconds)
            pids = family(app.pid)
            native1, all1, t1 = cpu_ticks(app.pid), sum(cpu_ticks(p) for p in pids), time.monotonic()
            pss = sum(pss_kb(p) for p in pids) / 1024.0
            samples = sorted(probe.eval("return costCurve.samples"))
        if app.poll() is not None:
            sys.exit(f"the program ended with status {app.returncode}")
        span = t1 - t0
        return {
            "window": window, "depth": depth, "rate": rate,
            "native_cpu": round(100.0 * (native1 - native0) / TICK / span, 2),
            "all_cpu": round(100.0 * (all1 - all0) / TICK / span, 2),
            "pss_mb": round(pss, 1),
            "latency_p50_ms": round(percentile(samples, 0.5), 1),
            "latency_p99_ms": round(percentile(samples, 0.99), 1),
            "markers": len(samples),
        }
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


def run(args):
    rates = [int(v) for v in args.rates.split(",")]
    depths = [int(v) for v in args.depths.split(",")]
    windows = args.windows.split(",")
    with open(args.csv, "w", newline="") as out:
        writer = csv.DictWriter(out, fieldnames=FIELDS)
        writer.writeheader()
        for window in windows:
            for depth in depths:
                for rate in rates:
                    row = measure(args.gui, args.sim, window, depth, rate, args.seconds)
                    writer.writerow(row)
                    out.flush()
                    print(", ".join(f"{k} {row[k]}" for k in FIELDS), flush=True)


PANELS = {
    "cpu": [("all_cpu", "all processes, % of one core"), ("native_cpu", "native process, % of one core")],
    "latency": [("latency_p50_ms", "relay to page p50, ms"), ("latency_p99_ms", "relay to page p99, ms")],
    "pss": [("pss_mb", "PSS of all processes, MB")],
}


def plot(args):
    if not shutil.which("gnuplot"):
        sys.exit("gnuplot is needed (Debian: apt-get install gnuplot-nox)")
    work = tempfile.mkdtemp()
    try:
        series = []  # (data file, title, dash type: one for each file)
        for dash, spec in enumerate(args.csvs, start=1):
            path, _, label = spec.partition(":")
            label = label or os.path.splitext(os.path.basename(path))[0]
            with open(path, newline="") as f:
                rows = list(csv.DictReader(f))
            keys = sorted({(r["window"], int(r["depth"])) for r in rows}, key=lambda k: (k[0], k[1]))
            for window, depth in keys:
                data = os.path.join(work, f"{len(series)}.dat")
                with open(data, "w") as d:
                    for r in sorted((r for r in rows if r["window"] == window and int(r["depth"]) == depth),
                                    key=lambda r: float(r["rate"])):
                        d.write(" ".join(r[k] for k in ["rate"] + FIELDS[3:]) + "\n")
                series.append((data, f"{label} {window} depth {depth}", dash))
        column = {k: 2 + i for i, k in enumerate(FIELDS[3:])}
        for name, panels in PANELS.items():
            script = [
                f"set terminal pngcairo size 1000,{420 * len(panels)} font ',10'",
                f"set output '{args.prefix}-{name}.png'",
                f"set multiplot layout {len(panels)},1",
                "set logscale x", "set xlabel 'changes per second'", "set key outside right top", "set grid",
            ]
            for key, title in panels:
                script.append(f"set title '{title}'")
                script.append("plot " + ", ".join(
                    f"'{data}' using 1:{column[key]} with linespoints dt {dash} title '{t}'" for data, t, dash in series))
            script.append("unset multiplot")
            subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)
            print(f"{args.prefix}-{name}.png")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="what", required=True)
    r = sub.add_parser("run")
    r.add_argument("gui")
    r.add_argument("sim")
    r.add_argument("csv")
    r.add_argument("--seconds", type=float, default=20)
    r.add_argument("--rates", default="1000,10000,50000,100000")
    r.add_argument("--depths", default="10,50,200")
    r.add_argument("--windows", default="760x450,1920x1080")
    p = sub.add_parser("plot")
    p.add_argument("prefix")
    p.add_argument("csvs", nargs="+")
    args = parser.parse_args()
    run(args) if args.what == "run" else plot(args)


if __name__ == "__main__":
    main()
