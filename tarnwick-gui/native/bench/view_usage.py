#!/usr/bin/env python3
"""What one switch of the view settings costs the whole program under a busy
market: two copies of the program run side by side, each against a simulator
of its own sending RATE changes per second (10,000 by default), one with the
member switched off in its view settings and one with it on. After a round
the two swap roles, so a difference between the copies' places on the
machine cancels out. Per round, after WARMUP s, this prints the CPU time per
second (utime + stime, so load on the machine does not inflate it) of each
copy's native process and of all its processes (the page's WebKit processes
too), and the native process's resident memory at the round's end; at the
end, what "on" costs over "off" in each.

    view_usage.py MEMBER TARNWICK_GUI RELAY_SIM [SECONDS_PER_ROUND] [RATE] [ROUNDS]   (on a display: xvfb-run -a)

MEMBER is feed_health (the feed-health readout; bar 0.5 % of a core),
record (recording the feed to its files; bar 1 % of a core and 1 MB) or
chart (the price chart, its window 480 px wider; bar 5 % of a core, all
processes).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from load_usage import start_simulator, wait_connected
from proc_usage import TICK, cpu_ticks, family, status_kb, stop_all

WARMUP = 10
BARS = {"feed_health": "bar 0.5 %", "record": "bar 1 %; memory bar 1 MB", "chart": "bar: all processes 5 %"}


def start_copy(gui, sim, work, name, member, on, rate):
    """A simulator and the program connected to it; returns (program, processes to stop)."""
    home = os.path.join(work, name)
    os.makedirs(os.path.join(home, ".config", "larkspan"))
    with open(os.path.join(home, ".config", "larkspan", "tarnwick-gui-view.json"), "w") as f:
        json.dump({member: on}, f)
    sim_proc, url = start_simulator(sim, home, rate)
    symbol = name.upper()
    # Recordings go under this home too.
    env = dict(os.environ, HOME=home)
    env.pop("XDG_DATA_HOME", None)
    app = subprocess.Popen([gui, symbol, "--depth", "50", "--remote", url], env=env,
                           stdout=open(os.path.join(home, "app.log"), "w"), stderr=subprocess.STDOUT)
    wait_connected(symbol)
    return app, [sim_proc, app]


def usage(app):
    return cpu_ticks(app.pid), sum(cpu_ticks(p) for p in family(app.pid))


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in BARS:
        sys.exit(__doc__)
    member, gui, sim = sys.argv[1], sys.argv[2], sys.argv[3]
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 60
    rate = float(sys.argv[5]) if len(sys.argv) > 5 else 10000
    rounds = int(sys.argv[6]) if len(sys.argv) > 6 else 2
    print(f"{member}: {rate:.0f} changes/s, depth 50, {seconds:.0f} s a round after {WARMUP} s, {rounds} rounds",
          flush=True)
    totals = {False: [0.0, 0.0, 0.0], True: [0.0, 0.0, 0.0]}
    for r in range(rounds):
        work = tempfile.mkdtemp()
        procs = []
        try:
            # The copy started first takes "off" in even rounds and "on" in odd ones.
            order = [False, True] if r % 2 == 0 else [True, False]
            apps = {}
            for i, on in enumerate(order):
                app, started = start_copy(gui, sim, work, f"copy{i}", member, on, rate)
                procs += started
                apps[on] = app
            time.sleep(WARMUP)
            before = {on: usage(app) for on, app in apps.items()}
            t0 = time.monotonic()
            time.sleep(seconds)
            span = time.monotonic() - t0
            for on, app in apps.items():
                if app.poll() is not None:
                    sys.exit(f"a program ended with status {app.returncode}")
                n, a = usage(app)
                native = 100.0 * (n - before[on][0]) / TICK / span
                together = 100.0 * (a - before[on][1]) / TICK / span
                rss_mb = status_kb(app.pid, "VmRSS") / 1024.0
                totals[on][0] += native
                totals[on][1] += together
                totals[on][2] += rss_mb
                print(f"  round {r + 1}, {member} {'on ' if on else 'off'}: native {native:5.2f} %, "
                      f"all processes {together:5.2f} % of one core, native RSS {rss_mb:6.1f} MB", flush=True)
        finally:
            stop_all(procs)
            shutil.rmtree(work, ignore_errors=True)
    off, on = [v / rounds for v in totals[False]], [v / rounds for v in totals[True]]
    print(f"  mean native: off {off[0]:.2f} %, on {on[0]:.2f} % -> {member} on costs {on[0] - off[0]:+.2f} % "
          f"of one core ({BARS[member]})")
    print(f"  mean all processes: off {off[1]:.2f} %, on {on[1]:.2f} % -> {on[1] - off[1]:+.2f} %")
    print(f"  mean native RSS: off {off[2]:.1f} MB, on {on[2]:.1f} MB -> {on[2] - off[2]:+.1f} MB")


if __name__ == "__main__":
    main()
