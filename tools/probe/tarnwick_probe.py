"""Client for the test probe of a tarnwick-gui built with TARNWICK_TEST_PROBE.

    tarnwick-probe [--time] [--timeout S] SOCKET invoke NAME [ARGS_JSON]
    tarnwick-probe [--time] [--timeout S] SOCKET eval 'return document.title'

Prints the answer's JSON on standard output and exits 0; prints the error on
standard error and exits 1 when the program answers with an error, 2 when it
cannot be reached or does not answer in time. --time adds a line
"time_ms=<round trip>" on standard error.
"""

import argparse
import json
import socket
import sys
import time


class ProbeError(Exception):
    """The program answered the request with an error text."""


class Probe:
    """One connection to the probe; requests are answered in order."""

    def __init__(self, path, timeout=15.0):
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.settimeout(timeout)
        self._sock.connect(path)
        self._pending = b""

    def close(self):
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def request(self, body):
        self._sock.sendall(json.dumps(body).encode() + b"\n")
        while b"\n" not in self._pending:
            chunk = self._sock.recv(65536)
            if not chunk:
                raise ConnectionError("the probe closed the connection")
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        answer = json.loads(line)
        if "error" in answer:
            raise ProbeError(answer["error"])
        return answer.get("ok")

    def timed(self, body):
        """The answer, and the round trip in milliseconds."""
        start = time.monotonic()
        result = self.request(body)
        return result, (time.monotonic() - start) * 1000.0

    def invoke(self, name, args=None):
        return self.request({"invoke": name, "args": args if args is not None else {}})

    def eval(self, body):
        return self.request({"eval": body})


def main(argv=None):
    parser = argparse.ArgumentParser(prog="tarnwick-probe", description="Ask a running tarnwick-gui's test probe.")
    parser.add_argument("--time", action="store_true", help="print the round-trip time on standard error")
    parser.add_argument("--timeout", type=float, default=15.0, help="seconds to wait for the answer (15)")
    parser.add_argument("socket")
    sub = parser.add_subparsers(dest="kind", required=True)
    invoke = sub.add_parser("invoke")
    invoke.add_argument("name")
    invoke.add_argument("args", nargs="?", default="{}")
    evaluate = sub.add_parser("eval")
    evaluate.add_argument("body")
    opts = parser.parse_args(argv)

    if opts.kind == "invoke":
        try:
            args = json.loads(opts.args)
        except ValueError as exc:
            print(f"tarnwick-probe: ARGS_JSON is not JSON: {exc}", file=sys.stderr)
            return 2
        body = {"invoke": opts.name, "args": args}
    else:
        body = {"eval": opts.body}

    start = time.monotonic()
    try:
        with Probe(opts.socket, opts.timeout) as probe:
            result = probe.request(body)
    except ProbeError as exc:
        print(f"tarnwick-probe: {exc}", file=sys.stderr)
        return 1
    except (OSError, ValueError) as exc:
        print(f"tarnwick-probe: {exc or type(exc).__name__}", file=sys.stderr)
        return 2
    finally:
        if opts.time:
            print(f"time_ms={(time.monotonic() - start) * 1000:.1f}", file=sys.stderr)
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
