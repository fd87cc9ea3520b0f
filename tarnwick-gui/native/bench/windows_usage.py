#!/usr/bin/env python3
"""What more windows in one process cost: one window, then four, each
connected to its own symbol on the relay simulator at RATE changes per second
(1,000 by default), all in one run so that the ratios compare like with like.

  - memory: PSS of all the program's processes (the native process and every
    process below it: the shared WebKit web and network processes), four
    windows against one (bar 1.6x);
  - the first paint of each new window after Ctrl+N, as the program logs it
    (from the key's arrival to the first frame drawn after its page loaded;
    bar 150 ms), and, for comparison, from the key sent here to the window
    shown on the display, as xdotool sees it;
  - CPU of all the program's processes over SAMPLE_S, four windows against
    one (bar 4.2x);
  - the number of WebKit web processes (one serves every window).

    windows_usage.py TARNWICK_GUI RELAY_SIM [RATE] [SAMPLE_S]     (on a display: xvfb-run -a)

The windows open with Ctrl+N in the first and connect by the symbol typed
into their own field, as a user does it.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from load_usage import start_simulator, wait_for
from proc_usage import TICK, cpu_ticks, family, name, pss_kb, stop_all

SYMBOLS = ["WINA", "WINB", "WINC", "WIND"]
SETTLE = 8


def xdotool(*args):
    return subprocess.run(["timeout", "10", "xdotool", *args], capture_output=True, text=True, check=False)


def window_ids(title):
    out = xdotool("search", "--onlyvisible", "--name", title).stdout
    return [w for w in out.split() if w]


def family_pss_kb(pid):
    total = 0
    for p in family(pid):
        try:
            total += pss_kb(p)
        except OSError:
            pass
    return total


def per_process_pss(pid):
    out = {}
    for p in family(pid):
        try:
            out[name(p)] = out.get(name(p), 0) + pss_kb(p)
        except OSError:
            pass
    return out


def family_cpu(pid, seconds):
    """Share of one core used by all the program's processes over `seconds`."""
    pids = family(pid)
    before = {p: cpu_ticks(p) for p in pids}
    time.sleep(seconds)
    used = sum(cpu_ticks(p) - t for p, t in before.items() if os.path.exists(f"/proc/{p}"))
    return 100.0 * used / TICK / seconds


def web_processes(pid):
    count = 0
    for p in family(pid):
        try:
            count += name(p).startswith("WebKitWebProces")
        except OSError:
            pass
    return count


def connected(symbol):
    return lambda: bool(window_ids(f"^{symbol} — lsL2$"))


def open_window(first, log_path, number, symbol):
    """Ctrl+N in the first window, the symbol typed into the new one; returns
    (logged first paint ms, ms from the key sent to the window shown)."""
    xdotool("windowfocus", "--sync", first)
    sent = time.monotonic()
    xdotool("key", "ctrl+n")
    if not wait_for(lambda: bool(window_ids("^lsL2$")), 10):
        sys.exit("no new window after Ctrl+N")
    shown_ms = (time.monotonic() - sent) * 1000
    label = f"main-{number}"
    painted = []

    def logged():
        with open(log_path) as f:
            painted[:] = re.findall(rf"window {label} shows its page (\d+) ms after it was asked for", f.read())
        return bool(painted)

    if not wait_for(logged, 10):
        sys.exit(f"window {label}'s first paint was not logged")
    new = window_ids("^lsL2$")[0]
    xdotool("windowfocus", "--sync", new)
    xdotool("type", "--delay", "20", symbol)
    xdotool("key", "Return")
    if not wait_for(connected(symbol), 20):
        sys.exit(f"window {label} did not connect {symbol}")
    return int(painted[0]), shown_ms


def main():
    gui, sim = sys.argv[1], sys.argv[2]
    rate = float(sys.argv[3]) if len(sys.argv) > 3 else 1000
    sample = float(sys.argv[4]) if len(sys.argv) > 4 else 20
    work = tempfile.mkdtemp()
    procs = []
    try:
        sim_proc, relay = start_simulator(sim, work, rate)
        procs.append(sim_proc)
        home = os.path.join(work, "home")
        os.mkdir(home)
        log_path = os.path.join(work, "app.log")
        app = subprocess.Popen([gui, SYMBOLS[0], "--remote", relay], env=dict(os.environ, HOME=home, NO_COLOR="1"),
                               stdout=open(log_path, "w"), stderr=subprocess.STDOUT)
        procs.append(app)
        if not wait_for(connected(SYMBOLS[0]), 60):
            sys.exit("the program did not connect")
        first = window_ids(f"^{SYMBOLS[0]} — lsL2$")[0]
        print(f"{rate:.0f} changes/s per window, {sample:.0f} s CPU samples", flush=True)

        time.sleep(SETTLE)
        one_pss = family_pss_kb(app.pid)
        one_each = per_process_pss(app.pid)
        one_cpu = family_cpu(app.pid, sample)

        paints = []
        for number, symbol in enumerate(SYMBOLS[1:], start=2):
            paints.append(open_window(first, log_path, number, symbol))
        time.sleep(SETTLE)
        four_pss = family_pss_kb(app.pid)
        four_cpu = family_cpu(app.pid, sample)
        webs = web_processes(app.pid)
        if app.poll() is not None:
            sys.exit(f"the program ended with status {app.returncode}")

        print(f"  PSS, all processes: one window {one_pss / 1024:.1f} MB, four {four_pss / 1024:.1f} MB, "
              f"ratio {four_pss / one_pss:.2f} (bar 1.6)")
        for number, (logged, shown) in enumerate(paints, start=2):
            print(f"  window {number}: first paint {logged} ms after Ctrl+N (bar 150 ms); shown to xdotool "
                  f"after {shown:.0f} ms")
        print(f"  CPU, all processes: one window {one_cpu:.1f} %, four {four_cpu:.1f} % of one core, "
              f"ratio {four_cpu / one_cpu:.2f} (bar 4.2)")
        print(f"  WebKit web processes with four windows: {webs}")
        print("  PSS per process, one window / four:")
        for proc, kb in per_process_pss(app.pid).items():
            print(f"    {proc:<20} {one_each.get(proc, 0) / 1024:7.1f} / {kb / 1024:7.1f} MB")
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
