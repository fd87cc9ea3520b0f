#!/usr/bin/env python3
"""Soak kit: the real tarnwick-gui against tarnwick-relay-sim in a fault mode.

    soak.py [options] SCENARIO...      scenarios: flap-ws flap-quic flap-luld flood storm garbage tls replay
                                       ("short" and "full" run all of them in their short or full form)

Each scenario starts a virtual X display, the simulator in one fault mode and
the program with a home directory of its own (the settings file, mode 0600,
carries the relay URLs and the API key), samples once a second the resident
memory, threads and open descriptors of the program and every process it
started, and checks the scenario's pass rule; the secrets rule is checked in
every scenario. It prints a summary, writes samples.csv, the program's and the
simulator's logs and summary.json into the output directory, and exits 1 when
a rule failed.

Needs a program built with -DTARNWICK_TEST_PROBE=ON for the rules that ask
the page (get_state round trips, the ladder, the trades table); without the
probe those checks are reported as skipped. QUIC scenarios and trusted wss
need root: the test CA is added to the trust store inside a private mount
namespace of the program only.
"""

import argparse
import csv
import datetime
import glob
import json
import os
import re
import secrets
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# The probe client and the /proc reader are the ones the probe tool and the
# usage benchmarks use.
sys.path[:0] = [os.path.join(ROOT, "tools", "probe"), os.path.join(ROOT, "tarnwick-gui", "native", "bench")]
import proc_usage  # noqa: E402
from tarnwick_probe import Probe, ProbeError  # noqa: E402

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
SYMBOL = "SOAK"
LOG_RE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z\s+(\w+)\s+(\S+): (.*)$")

# The ladder as the page shows it: one entry per price level and side, the
# level's price text and its (exchange, size) cells.
LADDER_JS = """
const out = {bids: [], asks: []};
for (const tr of document.getElementById('book-body').rows) {
  const c = Array.from(tr.cells, (x) => x.textContent);
  if (c[2] !== '') out.bids.push({price: c[2], exchanges: []});
  if (c[0] !== '' && out.bids.length) out.bids[out.bids.length - 1].exchanges.push([c[1], c[0]]);
  if (c[4] !== '') out.asks.push({price: c[4], exchanges: []});
  if (c[6] !== '' && out.asks.length) out.asks[out.asks.length - 1].exchanges.push([c[5], c[6]]);
}
out.updates = document.getElementById('update-count').textContent;
out.trades = document.getElementById('tas-body').rows.length;
out.luld = document.getElementById('luld-up').textContent;
out.company = document.getElementById('company-info').textContent;
return out;
"""


def log_time(stamp):
    return datetime.datetime.strptime(stamp[:26], "%Y-%m-%dT%H:%M:%S.%f").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def parse_log(path):
    """(unix time, level, target, message) for each line of the program's log."""
    lines = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for raw in f:
                m = LOG_RE.match(raw.rstrip("\n"))
                if m:
                    lines.append((log_time(m.group(1)), m.group(2), m.group(3), m.group(4)))
    except FileNotFoundError:
        pass
    return lines


def gaps(lines, start_pred, end_pred):
    """Seconds from each line matching start_pred to the next line matching end_pred."""
    out, pending = [], None
    for t, _, _, msg in lines:
        if pending is not None and end_pred(msg):
            out.append(t - pending)
            pending = None
        elif start_pred(msg):
            pending = t
    return out


def spacing(lines, pred):
    """Seconds between consecutive lines matching pred."""
    ts = [t for t, _, _, msg in lines if pred(msg)]
    return [b - a for a, b in zip(ts, ts[1:])]


def process_sample(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmdline = f.read()
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None
    name = status.get("Name", "?").strip()
    if b"WebKitWebProcess" in cmdline:
        name = "web"
    elif b"WebKitNetworkProcess" in cmdline:
        name = "network"
    return {
        "name": name,
        "rss_kb": int(status.get("VmRSS", "0 kB").split()[0]),
        "threads": int(status.get("Threads", "0")),
        "fds": fds,
        "cmdline": cmdline,
    }


class Sampler(threading.Thread):
    """Once a second: memory, threads and descriptors of each process of the program."""

    def __init__(self, root, csv_path):
        super().__init__(daemon=True)
        self.root, self.rows, self.cmdlines = root, [], set()
        self.stop_event = threading.Event()
        self.csv = open(csv_path, "w", newline="")
        self.writer = csv.writer(self.csv)
        self.writer.writerow(["time", "pid", "process", "rss_kb", "threads", "fds"])

    def run(self):
        while not self.stop_event.is_set():
            self.sample()
            self.stop_event.wait(1.0)

    def sample(self):
        now = time.time()
        for pid in proc_usage.family(self.root):
            s = process_sample(pid)
            if s is None:
                continue
            name = "native" if pid == self.root else s["name"]
            self.cmdlines.add(s["cmdline"])
            row = {"time": now, "pid": pid, "process": name, "rss_kb": s["rss_kb"], "threads": s["threads"],
                   "fds": s["fds"]}
            self.rows.append(row)
            self.writer.writerow([f"{now:.3f}", pid, name, s["rss_kb"], s["threads"], s["fds"]])
        self.csv.flush()

    def stop(self):
        self.stop_event.set()
        self.join(5)
        self.csv.close()

    def series(self, process, start=0.0, end=float("inf")):
        return [r for r in self.rows if r["process"] == process and start <= r["time"] <= end]

    def processes(self):
        return sorted({r["process"] for r in self.rows})


def make_certs(d):
    """A trusted test CA, an untrusted one, and three server certificates for 127.0.0.1."""

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

    def ca(name):
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            f"{d}/{name}.key", "-out", f"{d}/{name}.pem", "-days", "2", "-subj", f"/CN=Soak {name}",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")

    def leaf(name, issuer, san, days):
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            f"{d}/{name}.key", "-out", f"{d}/{name}.csr", "-subj", "/CN=soak relay")
        with open(f"{d}/{name}.ext", "w") as f:
            f.write(f"subjectAltName={san}\nextendedKeyUsage=serverAuth\n")
        run("x509", "-req", "-in", f"{d}/{name}.csr", "-CA", f"{d}/{issuer}.pem", "-CAkey", f"{d}/{issuer}.key",
            "-CAcreateserial", "-out", f"{d}/{name}.crt", "-days", str(days), "-extfile", f"{d}/{name}.ext")
        with open(f"{d}/{name}.chain.pem", "w") as f:
            f.write(open(f"{d}/{name}.crt").read() + open(f"{d}/{issuer}.pem").read())

    ca("trusted-ca")
    ca("untrusted-ca")
    leaf("untrusted", "untrusted-ca", "IP:127.0.0.1", 2)
    leaf("wrong-host", "trusted-ca", "DNS:wrong-host.invalid", 2)
    leaf("expired", "trusted-ca", "IP:127.0.0.1", -1)
    return f"{d}/trusted-ca.pem"


class Run:
    """One program and one simulator for one scenario, and what was measured."""

    def __init__(self, opts, name, sim_args, protocol="ws", luld=True, trust=(), wss=False, gui_args=()):
        self.opts, self.name = opts, name
        self.dir = os.path.join(opts.out, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.key = "soakkey-" + secrets.token_hex(12)
        self.home = tempfile.mkdtemp(prefix="tarnwick-soak-home-")
        self.protocol, self.luld, self.trust, self.wss = protocol, luld, list(trust), wss
        self.sim_args, self.gui_args = sim_args, list(gui_args)
        self.procs, self.results, self.failures, self.figures = [], [], [], {}
        self.started = time.time()
        self.probe = self.sampler = self.gui = self.app_log = self.sim_log = None
        self.app_log_path = os.path.join(self.dir, "app.log")
        self.settings_path = None

    # ---- set-up -----------------------------------------------------------

    def start(self):
        self.start_display()
        self.start_sim()
        self.write_settings()
        self.start_gui()

    def start_display(self):
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.procs.append(xvfb)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def start_sim(self):
        args = [self.opts.sim, "--host", "127.0.0.1", "--port", "0", "--quic-port", "0", "--api-key", self.key,
                "--seed", "7", "--quic-ca-out", os.path.join(self.dir, "sim-quic-ca.pem"), *self.sim_args]
        self.sim_log = open(os.path.join(self.dir, "sim.log"), "w")
        env = dict(os.environ, NO_COLOR="1")
        self.sim = subprocess.Popen(args, stdout=self.sim_log, stderr=subprocess.STDOUT, env=env)
        self.procs.append(self.sim)
        deadline = time.time() + 30
        self.ws_base = self.quic_url = None
        while time.time() < deadline and not (self.ws_base and self.quic_url):
            text = open(os.path.join(self.dir, "sim.log")).read()
            m = re.search(r"relay on (wss?://[^/\s]+)/api/ws/l2", text)
            q = re.search(r"QUIC relay on (quic://\S+)", text)
            self.ws_base = m and m.group(1)
            self.quic_url = q and q.group(1)
            if self.sim.poll() is not None:
                raise RuntimeError("the simulator ended at start:\n" + text)
            time.sleep(0.1)
        if not (self.ws_base and self.quic_url):
            raise RuntimeError("the simulator did not announce its endpoints")

    def write_settings(self):
        path = os.path.join(self.home, ".config", "larkspan", "tarnwick-gui.json")
        os.makedirs(os.path.dirname(path))
        settings = {"remote": self.ws_base + "/api/ws/l2", "api_key": self.key,
                    "luld_ws_url": self.ws_base + "/api/ws/luld", "protocol": self.protocol,
                    "quic_url": self.quic_url}
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(settings, f, indent=2)
        self.settings_path = path

    def start_gui(self):
        self.probe_path = os.path.join(self.dir, "probe.sock")
        env = {"HOME": self.home, "DISPLAY": self.display, "NO_COLOR": "1", "PATH": os.environ.get("PATH", ""),
               "TARNWICK_TEST_PROBE": self.probe_path,
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0"),
               "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")}
        args = [self.opts.gui, *self.gui_args]
        if not self.opts.has_probe:
            # Without the probe the symbol connects at start.
            args.append(SYMBOL)
        if self.luld:
            args.append("--luld-enabled")
        trust = [os.path.join(self.dir, "sim-quic-ca.pem")] + self.trust
        if os.geteuid() == 0 and shutil.which("unshare"):
            # The test CAs are trusted by this program only: a private copy of
            # the system bundle is mounted over it in a mount namespace of its own.
            bundle = os.path.join(self.dir, "ca-bundle.crt")
            with open(bundle, "w") as out:
                out.write(open(SYSTEM_BUNDLE).read())
                for pem in trust:
                    if os.path.exists(pem):
                        out.write(open(pem).read())
            args = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                    'mount --bind "$0" ' + SYSTEM_BUNDLE + ' && exec "$@"', bundle, *args]
        self.app_log_path = os.path.join(self.dir, "app.log")
        self.app_log = open(self.app_log_path, "w")
        self.gui = subprocess.Popen(args, stdout=self.app_log, stderr=subprocess.STDOUT, env=env, cwd=self.home)
        self.procs.append(self.gui)
        self.sampler = Sampler(self.gui.pid, os.path.join(self.dir, "samples.csv"))
        self.sampler.start()
        deadline = time.time() + 60
        while self.opts.has_probe and time.time() < deadline:
            if self.gui.poll() is not None:
                raise RuntimeError(f"the program ended at start with status {self.gui.returncode}")
            if os.path.exists(self.probe_path):
                try:
                    self.probe = Probe(self.probe_path)
                    # The page is up once it answers.
                    self.probe.request({"eval": "return document.readyState"})
                    break
                except (OSError, ProbeError, ValueError):
                    self.probe = None
            time.sleep(0.2)
        if self.probe is None:
            self.note("probe", "skipped: no test probe (build with -DTARNWICK_TEST_PROBE=ON)")
            time.sleep(5)

    def connect(self, depth=15):
        """Connects the symbol: through the page's command when the probe is there."""
        self.connected_at = time.time()
        if self.probe:
            self.probe.request({"invoke": "connect", "args": {"symbol": SYMBOL, "depth": depth}})

    # ---- during the run ---------------------------------------------------

    def alive(self):
        return self.gui is not None and self.gui.poll() is None

    def lines(self):
        return parse_log(self.app_log_path)

    def wait_until(self, pred, timeout, what):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if not self.alive():
                self.fail(f"the program ended (status {self.gui.returncode}) while waiting for {what}")
                return False
            if pred():
                return True
            time.sleep(0.25)
        self.fail(f"timed out after {timeout:.0f} s waiting for {what}")
        return False

    def count(self, text):
        return sum(1 for _, _, _, msg in self.lines() if text in msg)

    def get_state_times(self, seconds, every=0.25):
        """Round trips of get_state for `seconds`, in milliseconds."""
        times = []
        end = time.time() + seconds
        while time.time() < end and self.alive():
            if self.probe:
                _, ms = self.probe.timed({"invoke": "get_state", "args": {}})
                times.append(ms)
            time.sleep(every)
        return times

    def page(self):
        return self.probe.request({"eval": LADDER_JS}) if self.probe else None

    # ---- rules and report -------------------------------------------------

    def check(self, ok, rule, detail=""):
        self.results.append((bool(ok), rule, detail))
        if not ok:
            self.failures.append(rule)

    def fail(self, rule):
        self.check(False, rule)

    def note(self, key, value):
        self.figures[key] = value

    def check_get_state(self, times, limit_ms=200.0):
        if not self.probe:
            self.note("get_state", "skipped: no probe")
            return
        worst = max(times) if times else None
        self.note("get_state_ms", {"n": len(times), "median": round(statistics.median(times), 1) if times else None,
                                   "max": round(worst, 1) if worst is not None else None})
        self.check(times and worst <= limit_ms, f"get_state answers within {limit_ms:.0f} ms",
                   f"{len(times)} calls, worst {worst:.1f} ms" if times else "no calls")

    def check_delays(self, delays, expected, label, first_only=None):
        tolerance = 0.3
        bad = [round(d, 3) for d in delays if abs(d - expected) > tolerance]
        self.note(f"{label}_delays_s", {"n": len(delays), "min": round(min(delays), 3) if delays else None,
                                        "max": round(max(delays), 3) if delays else None})
        self.check(delays and not bad, f"{label}: every retry after {expected:g} s ± {tolerance} s",
                   f"{len(delays)} delays, outside: {bad[:10]}")

    def check_secrets(self):
        key = self.key.encode()
        log_hits = []
        if os.path.exists(self.app_log_path):
            log_hits = [line for line in open(self.app_log_path, "rb") if key in line]
        self.check(not log_hits, "secrets: the API key is in no log line", f"{len(log_hits)} lines")
        cmd_hits = [c for c in self.sampler.cmdlines if key in c] if self.sampler else []
        self.check(not cmd_hits, "secrets: the API key is on no command line of the program's processes",
                   f"{len(self.sampler.cmdlines) if self.sampler else 0} command lines seen")
        if self.settings_path:
            mode = os.stat(self.settings_path).st_mode & 0o777
            self.check(mode == 0o600, "secrets: the settings file has mode 0600", oct(mode))
        hits = []
        for top in (self.home, tempfile.gettempdir(), "/var/tmp", "/dev/shm"):
            for dirpath, dirnames, filenames in os.walk(top):
                # Our own output directory stays out of the search; the
                # program runs in its home, which is searched.
                dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) != self.opts.out]
                for fn in filenames:
                    p = os.path.join(dirpath, fn)
                    if p == self.settings_path:
                        continue
                    try:
                        st = os.lstat(p)
                        if not os.path.isfile(p) or os.path.islink(p) or st.st_mtime < self.started - 1 \
                                or st.st_size > 64 << 20:
                            continue
                        with open(p, "rb") as f:
                            if key in f.read():
                                hits.append(p)
                    except OSError:
                        continue
        self.check(not hits, "secrets: the API key is in no file but the settings file", ", ".join(hits[:5]))

    def memory_figures(self):
        out = {}
        for proc in self.sampler.processes():
            rows = self.sampler.series(proc)
            if not rows:
                continue
            rss = [r["rss_kb"] for r in rows]
            out[proc] = {"rss_mb_first": round(rss[0] / 1024, 1), "rss_mb_last": round(rss[-1] / 1024, 1),
                         "rss_mb_max": round(max(rss) / 1024, 1),
                         "threads_first": rows[0]["threads"], "threads_last": rows[-1]["threads"],
                         "fds_first": rows[0]["fds"], "fds_last": rows[-1]["fds"]}
        return out

    def finish(self):
        if self.sampler:
            self.sampler.sample()
        self.check(self.alive(), "the program is still running at the end")
        self.check_secrets()
        lines = self.lines()
        size = os.path.getsize(self.app_log_path) if os.path.exists(self.app_log_path) else 0
        self.note("log", {"lines": len(lines), "bytes": size,
                          "bytes_per_minute": round(size / max(1e-3, (time.time() - self.started) / 60.0))})
        text = open(self.app_log_path, errors="replace").read() if size else ""
        self.check("AddressSanitizer" not in text and "runtime error:" not in text, "no sanitizer report")
        if self.sampler:
            self.note("processes", self.memory_figures())
        self.stop()
        summary = {"scenario": self.name, "passed": not self.failures, "figures": self.figures,
                   "rules": [{"ok": ok, "rule": rule, "detail": detail} for ok, rule, detail in self.results]}
        with open(os.path.join(self.dir, "summary.json"), "w") as f:
            json.dump(summary, f, indent=2)
        print(f"== {self.name}: {'PASS' if not self.failures else 'FAIL'}  ({self.dir})")
        for ok, rule, detail in self.results:
            print(f"  {'ok  ' if ok else 'FAIL'} {rule}" + (f"  [{detail}]" if detail else ""))
        print("  figures: " + json.dumps(self.figures))
        return summary

    def stop(self):
        if self.probe:
            self.probe.close()
            self.probe = None
        if self.sampler:
            self.sampler.stop()
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.procs):
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)
        for f in (self.app_log, self.sim_log):
            if f:
                f.close()
        shutil.rmtree(self.home, ignore_errors=True)


# ---- scenarios ---------------------------------------------------------------

def waiting_phases(lines, start_text, end_text, margin=0.5):
    """(from, to) of each reconnect wait, trimmed by `margin` seconds on both sides."""
    out, pending = [], None
    for t, _, _, msg in lines:
        if start_text in msg:
            pending = t
        elif pending is not None and end_text in msg:
            out.append((pending + margin, t - margin))
            pending = None
    return out


def phase_value(sampler, proc, phase, field):
    """RSS: the median over the phase; counts: the lowest, as a helper thread
    of the runtime or the toolkit may come and go between two samples."""
    rows = sampler.series(proc, *phase)
    if not rows:
        return None
    values = [r[field] for r in rows]
    return statistics.median(values) if field == "rss_kb" else min(values)


def scenario_flap(opts, service):
    cycles = opts.cycles
    if service == "ws":
        sim_args, protocol, delay = ["--relay-fault", "flap"], "ws", 5.0
        down, up = "L2 WS disconnected for", "L2 WS connected, subscribed to"
    elif service == "quic":
        sim_args, protocol, delay = ["--quic-fault", "flap"], "quic", 3.0
        down, up = "L2 QUIC disconnected for", "L2 QUIC: connected to"
    else:
        sim_args, protocol, delay = ["--luld-fault", "flap"], "ws", 5.0
        down, up = "LULD WS disconnected, reconnecting", "LULD WS connected, subscribed to"
    run = Run(opts, f"flap-{service}", sim_args, protocol=protocol, luld=(service == "luld"))
    try:
        run.start()
        run.connect()
        run.wait_until(lambda: run.count(up) >= cycles + 1, cycles * (delay + 2.5) + 30,
                       f"{cycles} reconnects")
        time.sleep(1.0)
        lines = run.lines()
        expected = delay
        if service == "quic":
            # The QUIC client logs only once its handshake is done, so each gap
            # holds one handshake too; the first connect's shows how long one takes.
            handshake = gaps(lines, lambda m: "L2 GUI: connecting via QUIC" in m, lambda m: up in m)
            if handshake:
                run.note("quic_first_handshake_s", round(handshake[0], 3))
                expected += handshake[0]
        run.check_delays(gaps(lines, lambda m: down in m, lambda m: up in m), expected, f"{service} reconnect")
        phases = waiting_phases(lines, down, up)
        if len(phases) >= 2:
            # The toolkit opens a few descriptors once, a few seconds after the
            # window first shows; the wait after the second cycle is the settled
            # count that every later cycle must come back to.
            first, last = phases[1 if len(phases) >= 3 else 0], phases[-1]
            for field in ("threads", "fds"):
                a, b = phase_value(run.sampler, "native", first, field), phase_value(run.sampler, "native", last,
                                                                                      field)
                # Fewer is no leak: an idle worker of the toolkit may end for good.
                run.check(a is not None and b is not None and b <= a,
                          f"native {field} after the last cycle back to those after the first", f"{a} -> {b}")
            a = phase_value(run.sampler, "native", first, "rss_kb")
            b = phase_value(run.sampler, "native", last, "rss_kb")
            run.note("native_rss_mb_cycle_first_last", [round(a / 1024, 1), round(b / 1024, 1)])
            run.check(a and abs(b - a) <= 0.05 * a, "native RSS after the last cycle within 5 % of the first",
                      f"{a / 1024:.1f} MB -> {b / 1024:.1f} MB")
            for proc in run.sampler.processes():
                if proc == "native":
                    continue
                vals = [(phase_value(run.sampler, proc, ph, "threads"), phase_value(run.sampler, proc, ph, "fds"))
                        for ph in (first, last)]
                run.note(f"{proc}_threads_fds_first_last", vals)
        else:
            run.fail("at least two reconnect waits to compare")
    except Exception as exc:  # noqa: BLE001 - reported as the scenario's failure
        run.fail(f"error: {exc}")
    return run.finish()


def compare_ladder(page_side, book_side, depth):
    """Differences between the page's levels and the simulator's, top `depth` levels."""
    want = book_side[:depth]
    diffs = []
    if len(page_side) != len(want):
        diffs.append(f"{len(page_side)} levels shown, {len(want)} in the book")
    for i, (p, b) in enumerate(zip(page_side, want)):
        price = f"{b['price']:.2f}"
        pairs_page = sorted((e or "L1", int(s)) for e, s in p["exchanges"])
        pairs_book = sorted((e or "L1", int(s)) for e, s in b["exchanges"])
        if p["price"] != price or pairs_page != pairs_book:
            diffs.append(f"level {i}: page {p['price']} {pairs_page} / book {price} {pairs_book}")
    return diffs


def scenario_flood(opts):
    changes, depth = opts.changes, 15
    book_path = None
    run = Run(opts, "flood", [], luld=False)
    book_path = os.path.join(run.dir, "sim-book.json")
    run.sim_args = ["--flood", str(changes), "--book-out", book_path]
    try:
        run.start()
        time.sleep(2.0)
        base = run.sampler.series("native")[-1]["rss_kb"]
        run.connect(depth)
        times = []
        deadline = time.time() + max(120.0, changes / 2000.0)
        # get_state while the flood runs, until the simulator has sent it all
        # and the page shows every change applied.
        target = f"Updates: {changes}"
        while time.time() < deadline and run.alive():
            times += run.get_state_times(1.0)
            if os.path.exists(book_path) and run.probe and run.page()["updates"] == target:
                break
        run.check_get_state(times)
        run.check(os.path.exists(book_path), "the simulator sent the whole flood")
        time.sleep(0.5)
        page = run.page()
        if page and os.path.exists(book_path):
            book = json.load(open(book_path))
            run.check(page["updates"] == target, f"the page shows {target}", page["updates"])
            diffs = compare_ladder(page["bids"], book["bids"], depth) + compare_ladder(page["asks"], book["asks"],
                                                                                       depth)
            run.check(not diffs, f"the page's ladder equals the simulator's book at depth {depth}",
                      "; ".join(diffs[:6]))
        rss = [r["rss_kb"] for r in run.sampler.series("native", run.connected_at)]
        growth = (max(rss) - base) / 1024 if rss else None
        run.note("native_rss_growth_mb", round(growth, 1) if growth is not None else None)
        if opts.sanitized:
            # Shadow memory, redzones and the quarantine of an instrumented
            # build say nothing about the program's own use; the Release build
            # of the full form is judged.
            run.note("native_rss_rule", "not judged in a sanitizer build")
        else:
            run.check(growth is not None and growth <= 30, "native RSS within 30 MB of its start during the flood",
                      f"{growth:.1f} MB" if growth is not None else "")
    except Exception as exc:  # noqa: BLE001
        run.fail(f"error: {exc}")
    return run.finish()


# Time and sales writes only the rows near its view; these are the texts each
# row shows when it is scrolled to.
TRADES_JS = "return tasTrades.map((t) => t.texts.join(''))"


def p99(times):
    return sorted(times)[max(0, int(len(times) * 0.99) - 1)] if times else None


def start_recording_run(run):
    """Starts the run with recording switched on in the program's own view file."""
    run.start_display()
    run.start_sim()
    run.write_settings()
    view = os.path.join(run.home, ".config", "larkspan", "tarnwick-gui-view.json")
    with open(view, "w") as f:
        json.dump({"record": True}, f)
    run.start_gui()


def replay_into_program(run, want, seconds):
    """get_state round trips while the replay runs, until the page shows `want` updates."""
    times = []
    deadline = time.time() + seconds
    while time.time() < deadline and run.alive():
        times += run.get_state_times(1.0, every=0.05)
        if run.page()["updates"] == want:
            break
    time.sleep(0.5)  # the last depth tick
    return times


def scenario_replay(opts):
    """Record a live session with the program, replay it as fast as it is taken
    into a fresh program, and compare; then replay a recorded flood against its book."""
    summaries = []
    # The live session: a market with trades and LULD bands, recorded by the program.
    live = Run(opts, "replay-record", ["--rate", "400", "--price", "42"])
    recording = os.path.join(live.dir, "session.twrec")
    before = csv_live = None
    try:
        start_recording_run(live)
        live.connect()
        live.wait_until(lambda: live.page()["trades"] >= 20, 60, "20 trades on the page")
        time.sleep(2.0)
        # The band as it was: it is hidden once its service goes.
        band = live.page()["luld"]
        # The relay goes away: the book and the trades stay as they were.
        live.sim.send_signal(signal.SIGTERM)
        live.sim.wait(10)
        live.wait_until(lambda: live.count("L2 WS disconnected") > 0, 20, "the disconnect")
        time.sleep(1.0)
        before = dict(live.page(), luld=band, trade_rows=live.probe.eval(TRADES_JS),
                      export=live.probe.invoke("export_trades"))
        files = glob.glob(os.path.join(live.home, ".local", "share", "larkspan", "recordings", "*.twrec"))
        live.check(len(files) == 1, "one recording file for the one connection", ", ".join(files))
        live.check(live.count("Recording SOAK to ") == 1, "the recording's start is logged once")
        if files:
            shutil.copy(files[0], recording)
        csv_live = open(before["export"]["path"], "rb").read()
        shutil.copy(before["export"]["path"], os.path.join(live.dir, "trades-live.csv"))
        exported = subprocess.run([opts.sim, "--export-trades", recording], capture_output=True, timeout=60)
        live.check(exported.returncode == 0 and exported.stdout == csv_live,
                   "the program's export equals the trades exported from its recording",
                   f"{before['export']['trades']} trades")
        live.note("recorded", {"updates": before["updates"], "trades": before["export"]["trades"],
                               "bytes": os.path.getsize(recording) if files else None})
    except Exception as exc:  # noqa: BLE001
        live.fail(f"error: {exc}")
    summaries.append(live.finish())
    if before is None or not os.path.exists(recording):
        return summaries

    # The same session replayed as fast as the program takes it.
    again = Run(opts, "replay-session", ["--replay", recording, "--speed", "0"])
    try:
        again.start()
        again.connect()
        times = replay_into_program(again, before["updates"], 60)
        # The band comes on a connection of its own, which may open after the relay's replay has ended.
        again.wait_until(lambda: again.page()["luld"] == before["luld"], 10, "the recorded LULD band")
        after = dict(again.page(), trade_rows=again.probe.eval(TRADES_JS))
        for key, what in (("updates", "update count"), ("bids", "bid ladder"), ("asks", "ask ladder"),
                          ("trade_rows", "trade rows"), ("luld", "LULD band")):
            again.check(after[key] == before[key], f"the replay shows the recorded session's {what}",
                        "" if after[key] == before[key] else f"{str(after[key])[:200]} / {str(before[key])[:200]}")
        export = again.probe.invoke("export_trades")
        again.check(open(export["path"], "rb").read() == csv_live,
                    "the replay's trade export equals the live one", f"{export['trades']} trades")
        again.note("get_state_ms_p99", round(p99(times), 1) if times else None)
    except Exception as exc:  # noqa: BLE001
        again.fail(f"error: {exc}")
    summaries.append(again.finish())

    # A recorded flood replayed at once: it finishes, the page answers
    # throughout, and the ladder is the simulator's book.
    flood = os.path.join(opts.out, "flood.twrec")
    book_path = os.path.join(opts.out, "flood-book.json")
    made = subprocess.run([opts.sim, "--make-recording", flood, "--flood", str(opts.changes), "--symbol", SYMBOL,
                           "--seed", "7", "--book-out", book_path], capture_output=True, text=True, timeout=600)
    big = Run(opts, "replay-flood", ["--replay", flood, "--speed", "0"], luld=False)
    try:
        big.check(made.returncode == 0, "the simulator made the flood recording", made.stderr[-500:])
        big.start()
        big.connect()
        started = time.time()
        want = f"Updates: {opts.changes}"
        times = replay_into_program(big, want, max(120.0, opts.changes / 2000.0))
        page = big.page()
        big.note("replay_seconds", round(time.time() - started, 1))
        big.check(page["updates"] == want, f"the page shows {want}", page["updates"])
        book = json.load(open(book_path))
        diffs = compare_ladder(page["bids"], book["bids"], 15) + compare_ladder(page["asks"], book["asks"], 15)
        big.check(not diffs, "the page's ladder equals the recorded flood's book at depth 15", "; ".join(diffs[:6]))
        worst = p99(times)
        big.note("get_state_ms", {"n": len(times), "p99": round(worst, 1) if worst is not None else None,
                                  "max": round(max(times), 1) if times else None})
        # The bar is for the optimised program; an instrumented one is judged by the flood's looser rule.
        limit = 200.0 if opts.sanitized else 20.0
        big.check(times and worst <= limit, f"get_state p99 under {limit:.0f} ms during the replay",
                  f"{len(times)} calls, p99 {worst:.1f} ms" if times else "no calls")
    except Exception as exc:  # noqa: BLE001
        big.fail(f"error: {exc}")
    summaries.append(big.finish())
    return summaries


def bounded_memory(run, start):
    """Each process's RSS in the last third of the run against its value at the end of the first third."""
    for proc in run.sampler.processes():
        rows = run.sampler.series(proc, start)
        if len(rows) < 3:
            continue
        third = len(rows) // 3
        early = max(r["rss_kb"] for r in rows[:third + 1])
        late = max(r["rss_kb"] for r in rows[-third:])
        limit = early * 1.10 + 20 * 1024
        run.check(late <= limit, f"{proc} RSS bounded (last third within 10 % + 20 MB of the first)",
                  f"{early / 1024:.1f} MB -> {late / 1024:.1f} MB")


def scenario_storm(opts):
    rate = opts.storm_rate
    run = Run(opts, "storm", ["--relay-fault", f"storm:{rate:g}"], luld=False)
    try:
        run.start()
        run.connect()
        times = run.get_state_times(opts.seconds)
        run.check_get_state(times)
        page = run.page()
        if page:
            run.check(page["trades"] == 200, "the trades table holds 200 rows", str(page["trades"]))
        bounded_memory(run, run.connected_at)
    except Exception as exc:  # noqa: BLE001
        run.fail(f"error: {exc}")
    return run.finish()


def scenario_garbage(opts, service):
    sim_args = {"ws": ["--relay-fault", "garbage", "--luld-fault", "garbage"], "quic": ["--quic-fault", "garbage"]}
    run = Run(opts, f"garbage-{service}", sim_args[service], protocol=service, luld=(service == "ws"))
    try:
        run.start()
        run.connect()
        up = "L2 WS connected" if service == "ws" else "L2 QUIC: authenticated and subscribed"
        run.wait_until(lambda: run.count(up) >= 1, 30, "the relay connection")
        before = os.path.getsize(run.app_log_path)
        first = run.page()
        t0 = time.time()
        times = run.get_state_times(opts.seconds, every=1.0)
        elapsed = time.time() - t0
        run.check_get_state(times, limit_ms=1000.0)
        lines = run.lines()
        downs = [m for _, _, _, m in lines if "disconnected" in m and "reconnecting" in m]
        run.check(not downs, "the relay and LULD connections survive undecodable payloads", "; ".join(downs[:3]))
        last = run.page()
        if first and last:
            run.check(first["updates"] != last["updates"], "the book keeps updating through the garbage",
                      f"{first['updates']} -> {last['updates']}")
        grown = os.path.getsize(run.app_log_path) - before
        limit = 64 * 1024 + 1024 * elapsed
        run.note("log_bytes_during_garbage", grown)
        run.check(grown <= limit, "the log stays bounded under garbage (64 KiB + 1 KiB/s)",
                  f"{grown} bytes in {elapsed:.0f} s")
    except Exception as exc:  # noqa: BLE001
        run.fail(f"error: {exc}")
    return run.finish()


def scenario_tls(opts, case, certs_dir, trusted_ca):
    """One bad certificate on the QUIC relay and the wss LULD service, then on the wss relay."""
    chain, key = f"{certs_dir}/{case}.chain.pem", f"{certs_dir}/{case}.key"
    tls = ["--tls-cert", chain, "--tls-key", key, "--quic-cert", chain, "--quic-key", key]
    summaries = []
    for protocol in ("quic", "ws"):
        run = Run(opts, f"tls-{case}-{protocol}", tls, protocol=protocol, luld=(protocol == "quic"),
                  trust=[trusted_ca])
        try:
            run.start()
            run.connect()
            if protocol == "quic":
                checks = [("L2 QUIC connection error for", 3.0, "quic relay"), ("LULD WS connect failed", 5.0, "luld")]
            else:
                checks = [("L2 WS connect failed", 5.0, "ws relay")]
            run.wait_until(lambda: all(run.count(t) >= opts.tls_attempts for t, _, _ in checks),
                           opts.tls_attempts * 5.5 + 20, "refused attempts")
            lines = run.lines()
            for text, delay, label in checks:
                refusals = [m for _, _, _, m in lines if text in m]
                run.note(f"{label}_refusal", refusals[0] if refusals else None)
                run.check(refusals, f"{label}: refused with a log line")
                run.check_delays(spacing(lines, lambda m, t=text: t in m), delay, f"{label} retry")
            connected = [m for _, _, _, m in lines if "subscribed to" in m or "connected to" in m]
            run.check(not connected, "no connection got through", "; ".join(connected[:3]))
            page = run.page()
            if page:
                run.check(not page["bids"] and not page["asks"] and page["trades"] == 0 and not page["company"]
                          and page["luld"] == "--", "nothing reached the page", json.dumps(page)[:200])
        except Exception as exc:  # noqa: BLE001
            run.fail(f"error: {exc}")
        summaries.append(run.finish())
    return summaries


SHORT = {"cycles": 5, "changes": 100_000, "seconds": 5.0, "garbage_seconds": 10.0, "tls_attempts": 2}
FULL = {"cycles": 50, "changes": 1_000_000, "seconds": 30.0, "garbage_seconds": 60.0, "tls_attempts": 4}
ALL = ["flap-ws", "flap-quic", "flap-luld", "flood", "storm", "garbage", "tls", "replay"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("scenarios", nargs="+", help=" ".join(ALL) + ", short, full")
    build = os.path.join(ROOT, "build", "asan")
    parser.add_argument("--gui", default=os.path.join(build, "tarnwick-gui", "native", "tarnwick-gui"))
    parser.add_argument("--sim", default=os.path.join(build, "tools", "relay-sim", "tarnwick-relay-sim"))
    parser.add_argument("--out", default=None, help="output directory (default: a new temporary one)")
    parser.add_argument("--full", action="store_true", help="the full forms (about 20 minutes)")
    parser.add_argument("--cycles", type=int, help="flap cycles (5; full 50)")
    parser.add_argument("--changes", type=int, help="flood depth changes (100000; full 1000000)")
    parser.add_argument("--seconds", type=float, help="trade storm seconds (5; full 30)")
    parser.add_argument("--garbage-seconds", type=float, help="garbage seconds (10; full 60)")
    parser.add_argument("--storm-rate", type=float, default=20000.0, help="trades per second (20000)")
    parser.add_argument("--tls-attempts", type=int, help="refused attempts per service (2; full 4)")
    parser.add_argument("--sanitized", action="store_true",
                        help="the program is an ASan build: absolute memory bounds are reported, not judged")
    opts = parser.parse_args(argv)
    names = []
    for s in opts.scenarios:
        if s in ("short", "full"):
            opts.full = opts.full or s == "full"
            names += ALL
        elif s in ALL:
            names.append(s)
        else:
            parser.error(f"unknown scenario {s}")
    form = FULL if opts.full else SHORT
    for k, v in form.items():
        if getattr(opts, k) is None:
            setattr(opts, k, v)
    opts.out = os.path.realpath(opts.out or tempfile.mkdtemp(prefix="tarnwick-soak-"))
    os.makedirs(opts.out, exist_ok=True)
    for tool in (opts.gui, opts.sim):
        if not os.access(tool, os.X_OK):
            parser.error(f"not built: {tool}")
    with open(opts.gui, "rb") as f:
        opts.has_probe = b"TARNWICK_TEST_PROBE" in f.read()

    summaries = []
    for name in names:
        if name.startswith("flap-"):
            summaries.append(scenario_flap(opts, name[5:]))
        elif name == "flood":
            summaries.append(scenario_flood(opts))
        elif name == "replay":
            summaries += scenario_replay(opts)
        elif name == "storm":
            summaries.append(scenario_storm(opts))
        elif name == "garbage":
            seconds = opts.seconds
            opts.seconds = opts.garbage_seconds
            for service in ("ws", "quic"):
                summaries.append(scenario_garbage(opts, service))
            opts.seconds = seconds
        elif name == "tls":
            certs = os.path.join(opts.out, "certs")
            os.makedirs(certs, exist_ok=True)
            trusted = make_certs(certs)
            for case in ("untrusted", "wrong-host", "expired"):
                summaries += scenario_tls(opts, case, certs, trusted)
    with open(os.path.join(opts.out, "results.json"), "w") as f:
        json.dump(summaries, f, indent=2)
    failed = [s["scenario"] for s in summaries if not s["passed"]]
    print(f"\n{len(summaries) - len(failed)} of {len(summaries)} runs passed; output in {opts.out}")
    if failed:
        print("failed: " + ", ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
