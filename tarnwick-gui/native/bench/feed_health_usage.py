#!/usr/bin/env python3
"""What the feed-health readout costs the whole program under a busy market:
two copies of the program run side by side, each against a simulator of its
own sending RATE changes per second (10,000 by default), one with the
feed-health view switched off in its view settings and one with it on. After
a round the two swap roles, so a difference between the copies' places on
the machine cancels out. Per round, after WARMUP s, this prints the CPU time
per second (utime + stime, so load on the machine does not inflate it) of
each copy's native process and of all its processes (the page's WebKit
processes too); at the end, what "on" costs over "off" in each.

    feed_health_usage.py TARNWICK_GUI RELAY_SIM [SECONDS_PER_ROUND] [RATE] [ROUNDS]   (on a display: xvfb-run -a)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from load_usage import start_simulator, wait_connected
from proc_usage import TICK, cpu_ticks, family, stop_all

WARMUP = 10


def start_copy(gui, sim, work, name, feed_health, rate):
    """A simulator and the program connected to it; returns (program, processes to stop)."""
    home = os.path.join(work, name)
    os.makedirs(os.path.join(home, ".config", "larkspan"))
    with open(os.path.join(home, ".config", "larkspan", "tarnwick-gui-view.json"), "w") as f:
        json.dump({"feed_health": feed_health}, f)
    sim_proc, url = start_simulator(sim, home, rate)
    symbol = name.upper()
    app = subprocess.Popen([gui, symbol, "--depth", "50", "--remote", url], env=dict(os.environ, HOME=home),
                           stdout=open(os.path.join(home, "app.log"), "w"), stderr=subprocess.STDOUT)
    wait_connected(symbol)
    return app, [sim_proc, app]


def usage(app):
    return cpu_ticks(app.pid), sum(cpu_ticks(p) for p in family(app.pid))


def main():
    gui, sim = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60
    rate = float(sys.argv[4]) if len(sys.argv) > 4 else 10000
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 2
    print(f"{rate:.0f} changes/s, depth 50, {seconds:.0f} s a round after {WARMUP} s, {rounds} rounds", flush=True)
    totals = {False: [0.0, 0.0], True: [0.0, 0.0]}
    for r in range(rounds):
        work = tempfile.mkdtemp()
        procs = []
        try:
            # The copy started first takes "off" in even rounds and "on" in odd ones.
            order = [False, True] if r % 2 == 0 else [True, False]
            apps = {}
            for i, on in enumerate(order):
                app, started = start_copy(gui, sim, work, f"copy{i}", on, rate)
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
                totals[on][0] += native
                totals[on][1] += together
                print(f"  round {r + 1}, readout {'on ' if on else 'off'}: native {native:5.2f} %, "
                      f"all processes {together:5.2f} % of one core", flush=True)
        finally:
            stop_all(procs)
            shutil.rmtree(work, ignore_errors=True)
    off, on = [v / rounds for v in totals[False]], [v / rounds for v in totals[True]]
    print(f"  mean native: off {off[0]:.2f} %, on {on[0]:.2f} % -> the readout costs {on[0] - off[0]:+.2f} % "
          f"of one core (bar 0.5 %)")
    print(f"  mean all processes: off {off[1]:.2f} %, on {on[1]:.2f} % -> {on[1] - off[1]:+.2f} %")


if __name__ == "__main__":
    main()
