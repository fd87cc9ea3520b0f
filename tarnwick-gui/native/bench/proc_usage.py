"""Reading a program's processes from /proc: the process and every process
below it (the page's WebKit processes), their CPU time and memory. Shared by
the usage benchmarks beside this file and the soak kit (tools/soak)."""
import os
import signal
import subprocess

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


def cpu_ticks(pid):
    """utime + stime so far; 0 for a process that has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return 0


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def pss_kb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def stop_all(procs):
    """SIGTERM to each process and everything below it, newest first; kill what outlives 10 s."""
    for proc in reversed(procs):
        for p in reversed(family(proc.pid)):
            try:
                os.kill(p, signal.SIGTERM)
            except OSError:
                pass
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
