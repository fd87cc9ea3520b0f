#!/usr/bin/env python3
"""CPU and memory of the program under a steady market: the relay simulator
sends RATE changes per second (10,000 by default), the program shows the
symbol at depth 50 with the statistics shown (the default), and this script
samples every 5 s:

  - CPU as time consumed per second (utime + stime from /proc/<pid>/stat), of
    the native process and of the program's processes together (the native
    process and every process below it: the page's WebKit processes). Load on
    the machine does not inflate these, unlike wall-clock shares;
  - the native process's resident memory (VmRSS) at 1 minute and at the end;
  - the simulator's send queue towards the program, which stays small only
    while the program takes everything it is sent.

    load_usage.py TARNWICK_GUI RELAY_SIM [SECONDS] [RATE]     (on a display: xvfb-run -a)

CPU figures leave out the first 10 s (start-up, the page loading).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from proc_usage import TICK, cpu_ticks, family, status_kb, stop_all

SYMBOL = "LOAD"
WARMUP = 10
STEP = 5


def rss_kb(pid):
    return status_kb(pid, "VmRSS")


def send_queue(port):
    """Bytes queued by the simulator on its sockets towards clients."""
    out = subprocess.run(["ss", "-tnH", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True, check=False).stdout
    return sum(int(line.split()[1]) for line in out.splitlines() if line.split())


def wait_for(pred, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.2)
    return False


def start_simulator(sim, work, rate, extra=()):
    """The relay simulator on free ports, its log and CA in `work`, `extra` added to its
    command line; returns (process, relay URL)."""
    sim_log = open(os.path.join(work, "sim.log"), "w+")
    proc = subprocess.Popen(
        [sim, "--host", "127.0.0.1", "--port", "0", "--quic-port", "0", "--rate", str(rate),
         "--quic-ca-out", os.path.join(work, "ca.pem"), *extra], stdout=sim_log, stderr=subprocess.STDOUT)
    url = []

    def relay_url():
        sim_log.seek(0)
        url[:] = re.findall(r"relay on (ws://\S+/api/ws/l2)", sim_log.read())
        return bool(url)

    if not wait_for(relay_url, 10):
        proc.kill()
        sys.exit("the simulator did not start")
    return proc, url[0]


def wait_connected(symbol):
    """Waits up to 60 s for the window titled for `symbol`, which shows the program connected."""
    titled = lambda: subprocess.run(["xdotool", "search", "--name", f"^{symbol} — lsL2$"],
                                    capture_output=True, check=False).returncode == 0
    if not wait_for(titled, 60):
        sys.exit(f"the program did not connect (no window titled '{symbol} — lsL2')")


def main():
    gui, sim = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 150
    rate = float(sys.argv[4]) if len(sys.argv) > 4 else 10000
    work = tempfile.mkdtemp()
    procs = []
    try:
        sim_proc, relay = start_simulator(sim, work, rate)
        procs.append(sim_proc)
        port = int(re.search(r":(\d+)/", relay).group(1))
        home = os.path.join(work, "home")
        os.mkdir(home)
        app = subprocess.Popen(
            [gui, SYMBOL, "--depth", "50", "--remote", relay, "--luld-ws-url", relay.replace("/l2", "/luld")],
            env=dict(os.environ, HOME=home), stdout=open(os.path.join(work, "app.log"), "w"),
            stderr=subprocess.STDOUT)
        procs.append(app)
        wait_connected(SYMBOL)
        start = time.monotonic()
        print(f"{rate:.0f} changes/s, depth 50, stats shown, {seconds:.0f} s", flush=True)

        samples = []  # (t, native ticks, all ticks, native rss, send queue)
        next_at = WARMUP
        while True:
            now = time.monotonic() - start
            if now >= next_at:
                pids = family(app.pid)
                samples.append((now, cpu_ticks(app.pid), sum(cpu_ticks(p) for p in pids), rss_kb(app.pid),
                                send_queue(port)))
                if next_at >= seconds:
                    break
                next_at += STEP
            if app.poll() is not None:
                sys.exit(f"the program ended with status {app.returncode}")
            time.sleep(0.2)

        t0, n0, a0, _, _ = samples[0]
        t1, n1, a1, rss_end, _ = samples[-1]
        span = t1 - t0
        native = 100.0 * (n1 - n0) / TICK / span
        together = 100.0 * (a1 - a0) / TICK / span
        at_minute = min(samples, key=lambda s: abs(s[0] - 60))
        print(f"  CPU native process:   {native:5.1f} % of one core (bar 10 %)")
        print(f"  CPU all its processes: {together:5.1f} % of one core (bar 25 %)")
        growth = 100.0 * (rss_end - at_minute[3]) / at_minute[3]
        print(f"  RSS native: {at_minute[3] / 1024:.1f} MB at {at_minute[0]:.0f} s, {rss_end / 1024:.1f} MB at "
              f"{t1:.0f} s ({growth:+.1f} %, bar ±5 % from 1 min to 10 min)")
        print(f"  simulator send queue: at most {max(s[4] for s in samples)} bytes")
        for p in family(app.pid):
            try:
                with open(f"/proc/{p}/comm") as f:
                    print(f"    {p:>7} {f.read().strip():<20} RSS {rss_kb(p) / 1024:7.1f} MB")
            except OSError:
                pass
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
