#!/usr/bin/env python3
"""Idle footprint of the running program: proportional memory (PSS) and CPU of
the program and every process below it (the page's WebKit processes).
Starts the program, lets it settle, then samples. The default settling
outlasts the 10 s after which the focused symbol field's caret rests.

    idle_usage.py TARNWICK_GUI [SETTLE_S] [SAMPLE_S]     (on a display: xvfb-run -a)
"""
import os
import signal
import subprocess
import sys
import time

from proc_usage import TICK, cpu_ticks, family, name, pss_kb


def main():
    binary = sys.argv[1]
    settle = float(sys.argv[2]) if len(sys.argv) > 2 else 15
    sample = float(sys.argv[3]) if len(sys.argv) > 3 else 10
    app = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(settle)
        pids = family(app.pid)
        before = {p: cpu_ticks(p) for p in pids}
        time.sleep(sample)
        cpu = sum(cpu_ticks(p) - t for p, t in before.items() if os.path.exists(f"/proc/{p}"))
        total = 0
        for p in family(app.pid):
            kb = pss_kb(p)
            total += kb
            print(f"  {p:>7} {name(p):<24} PSS {kb / 1024:7.1f} MB")
        print(f"PSS total: {total / 1024:.1f} MB over {len(pids)} processes")
        print(f"CPU idle: {100.0 * cpu / TICK / sample:.2f} % of one core over {sample:.0f} s")
    finally:
        for p in reversed(family(app.pid)):
            try:
                os.kill(p, signal.SIGTERM)
            except OSError:
                pass
        app.wait(timeout=10)


if __name__ == "__main__":
    main()
