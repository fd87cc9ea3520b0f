#!/usr/bin/env python3
"""Idle footprint of the running program: proportional memory (PSS) and CPU of
the program and every process below it (the page's WebKit processes).
Starts the program, lets it settle, then samples.

    idle_usage.py TARNWICK_GUI [SETTLE_S] [SAMPLE_S]     (on a display: xvfb-run -a)
"""
import os
import signal
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def children_of():
    tree = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            tree.setdefault(int(fields[1]), []).append(int(pid))
        except OSError:
            pass
    return tree


def family(root):
    tree, out, todo = children_of(), [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(tree.get(p, []))
    return out


def name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def pss_kb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def main():
    binary = sys.argv[1]
    settle = float(sys.argv[2]) if len(sys.argv) > 2 else 5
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
