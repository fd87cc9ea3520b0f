"""Trades whose texts a spreadsheet would run, for the trade export's test.

    hostile_trades.py write RECORDING   a recording of the relay sending them
    hostile_trades.py check CSV         reads the export back with the csv
                                        module and checks every cell

The recording holds one MessagePack envelope per trade, written here by hand
(the format is small), in the file layout that README.md describes.
"""

import csv
import math
import struct
import sys

# time, exchange, price, size: the texts as the relay sends them.
TRADES = [
    ("=cmd|' /C calc'!A0", "ARCA", 42.01, 100),
    ("09:30:00", '=HYPERLINK("http://evil.example/","x")', 42.02, 200),
    ("+1+1", "+NSDQ", 42.02, 300),
    ("-2+3", "-", 41.99, 400),
    ("@SUM(1,2)", "@EDGX", 42.0, 500),
    ("\t=1+1", "\tBATS", 42.0, 600),
    ("\r=1+1", "\rIEX", 42.03, 700),
    ("=1,2", "=A1,B1", 42.04, 800),
    ("09:30:01", "", float("nan"), 10),
    ("09:30:02", "MEMX", float("inf"), 20),
    ("09:30:03", "MEMX", float("-inf"), 30),
    ("09:30:04", "NEG", -1.5, -100),
    ("09:30:05.250", "a=b", 42.0, 5),
    (" =1", '"q"', 42.05, 6),
    ("'=1", "x\ny", 42.05, 7),
    ("09:30:06", "ARCA", 42.01, 8),
]
FORMULA_START = ("=", "+", "-", "@", "\t", "\r")


def mp_text(text):
    data = text.encode("utf-8")
    if len(data) < 32:
        return bytes([0xA0 | len(data)]) + data
    return b"\xd9" + bytes([len(data)]) + data


def mp_value(value):
    if isinstance(value, str):
        return mp_text(value)
    if isinstance(value, float):
        return b"\xcb" + struct.pack(">d", value)
    if value >= 0:
        return b"\xcf" + struct.pack(">Q", value)
    return b"\xd3" + struct.pack(">q", value)


def envelope(seq, time, exchange, price, size):
    fields = {"seq": seq, "type": "trade", "symbol": "ABAT", "time": time, "price": price, "size": size,
              "exchange": exchange}
    out = bytes([0x80 | len(fields)])
    for key, value in fields.items():
        out += mp_text(key) + mp_value(value)
    return out


def text16(text):
    data = text.encode("utf-8")
    return struct.pack("<H", len(data)) + data


def write(path):
    out = b"TWREC\r\n\x1a" + struct.pack("<H", 1) + text16("ABAT") + struct.pack("<q", 0) + text16("test")
    for seq, (time, exchange, price, size) in enumerate(TRADES, start=1):
        payload = envelope(seq, time, exchange, price, size)
        # arrival time, then source relay, transport WebSocket, kind binary
        body = struct.pack("<q", seq * 1000) + bytes([0, 0, 0]) + payload
        out += struct.pack("<I", len(body)) + body
    with open(path, "wb") as f:
        f.write(out)


def guarded(text):
    return "'" + text if text.startswith(FORMULA_START) else text


def check(path):
    failures = []
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    if rows[0] != ["time", "price", "size", "exchange", "direction"]:
        failures.append(f"header {rows[0]!r}")
    if len(rows) - 1 != len(TRADES):
        failures.append(f"{len(rows) - 1} rows for {len(TRADES)} trades")
    last = None
    for n, ((time, exchange, price, size), row) in enumerate(zip(TRADES, rows[1:]), start=1):
        direction = "flat"
        if math.isfinite(price):
            if last is not None and price != last:
                direction = "up" if price > last else "down"
            last = price
        expected = [guarded(time), str(size), guarded(exchange), direction]
        if [row[0], row[2], row[3], row[4]] != expected:
            failures.append(f"row {n}: {row!r}, expected {expected!r} besides the price")
        # A price we write is a number, or nothing when it is none.
        if math.isfinite(price):
            if row[1].startswith("'") or float(row[1]) != price:
                failures.append(f"row {n}: price {row[1]!r}, expected {price!r}")
        elif row[1] != "":
            failures.append(f"row {n}: price {row[1]!r} for {price!r}, expected an empty cell")
        for cell in (row[0], row[3]):
            if cell.startswith(FORMULA_START):
                failures.append(f"row {n}: text cell {cell!r} starts like a formula")
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print(f"ok: {len(TRADES)} hostile trades read back cell by cell")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "write":
        write(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "check":
        sys.exit(check(sys.argv[2]))
    else:
        sys.exit(__doc__)
