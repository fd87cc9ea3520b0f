#!/usr/bin/env python3
"""Two builds of the program side by side under a busy market: each round runs
A and then B (B first in odd rounds, so drift on the machine cancels out),
each against a simulator of its own sending RATE changes per second (10,000
by default) with the same market seed, on a symbol at depth 50 with the
statistics shown. After WARMUP s it reads, over SECONDS, the CPU time per
second (utime + stime, which load on the machine does not inflate) of the
native process and of all its processes, and the PSS of all of them at the
end; then the mean of each build.

    ab_usage.py A_PROGRAM B_PROGRAM RELAY_SIM [ROUNDS] [SECONDS] [RATE] [SEED] [VIEW_JSON]   (on a display: xvfb-run -a)

A program is any executable that takes the program's arguments: a wrapper
script that sets an environment variable and execs the program measures a
setting of the engine. VIEW_JSON is written as the view settings file ({} by
default). The seed matters: with a random market the same build reads
several points apart from run to run.
"""
import os
import subprocess
import sys
import tempfile
import time

from load_usage import start_simulator, wait_connected
from proc_usage import TICK, cpu_ticks, family, pss_kb, stop_all

WARMUP = 10
SYMBOL = "LOAD"


def one_run(program, sim, rate, seed, view, seconds):
    work = tempfile.mkdtemp()
    sim_proc, url = start_simulator(sim, work, rate, ["--seed", str(seed)])
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, ".config", "larkspan"))
    with open(os.path.join(home, ".config", "larkspan", "tarnwick-gui-view.json"), "w") as f:
        f.write(view)
    app = subprocess.Popen([program, SYMBOL, "--depth", "50", "--remote", url], env=dict(os.environ, HOME=home),
                           stdout=open(os.path.join(work, "app.log"), "w"), stderr=subprocess.STDOUT)
    try:
        wait_connected(SYMBOL)
        time.sleep(WARMUP)
        pids = family(app.pid)
        all0, native0, t0 = sum(cpu_ticks(p) for p in pids), cpu_ticks(app.pid), time.monotonic()
        time.sleep(seconds)
        pids = family(app.pid)
        all1, native1, t1 = sum(cpu_ticks(p) for p in pids), cpu_ticks(app.pid), time.monotonic()
        pss = sum(pss_kb(p) for p in pids) / 1024
        per_s = TICK * (t1 - t0) / 100
        return (all1 - all0) / per_s, (native1 - native0) / per_s, pss
    finally:
        stop_all([sim_proc, app])


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    a, b, sim = sys.argv[1], sys.argv[2], sys.argv[3]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 4
    seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 20
    rate = float(sys.argv[6]) if len(sys.argv) > 6 else 10000
    seed = int(sys.argv[7]) if len(sys.argv) > 7 else 7
    view = sys.argv[8] if len(sys.argv) > 8 else "{}"
    print(f"{rate:.0f} changes/s, seed {seed}, depth 50, {seconds:.0f} s a run after {WARMUP} s, {rounds} rounds",
          flush=True)
    results = {a: [], b: []}
    for r in range(rounds):
        for program in ([a, b] if r % 2 == 0 else [b, a]):
            x = one_run(program, sim, rate, seed, view, seconds)
            results[program].append(x)
            print(f"round {r} {os.path.basename(program):16s} all {x[0]:6.2f} %  native {x[1]:6.2f} %  "
                  f"PSS {x[2]:.1f} MB", flush=True)
    for name, program in (("A", a), ("B", b)):
        v = results[program]
        n = len(v)
        print(f"{name} {program}: all {sum(x[0] for x in v) / n:.2f} %  native {sum(x[1] for x in v) / n:.2f} %  "
              f"PSS {sum(x[2] for x in v) / n:.1f} MB")


if __name__ == "__main__":
    main()
