#!/usr/bin/env python3
"""Draws the application icons: a depth ladder of green bid and red ask bars on
a dark tile. Writes tarnwick-gui/native/icons/{32x32,128x128,256x256}.png and
icon.ico (PNG-compressed entries). Standard library only."""

import pathlib
import struct
import zlib

OUT = pathlib.Path(__file__).resolve().parent.parent / "tarnwick-gui" / "native" / "icons"

BG = (13, 17, 23, 255)
EDGE = (48, 54, 61, 255)
BID = (63, 185, 80, 255)
ASK = (248, 81, 73, 255)
CLEAR = (0, 0, 0, 0)


def pixel(x, y, n):
    """Colour at (x, y) of an n by n icon, drawn on a 16-unit grid."""
    u = n / 16.0
    gx, gy = x / u, y / u
    r = 2.5  # corner radius in grid units
    cx = min(max(gx, r), 16 - r)
    cy = min(max(gy, r), 16 - r)
    if (gx - cx) ** 2 + (gy - cy) ** 2 > r * r:
        return CLEAR
    if gx < 0.6 or gy < 0.6 or gx > 15.4 or gy > 15.4:
        return EDGE
    # Five rows: bid bars grow leftwards from the middle, ask bars rightwards.
    bids = [5.5, 4.5, 6.5, 3.5, 5.0]
    asks = [4.0, 6.0, 3.0, 5.5, 4.5]
    row = int((gy - 2.5) // 2.3)
    if 0 <= row < 5 and (gy - 2.5) - row * 2.3 < 1.5:
        if 7.6 - bids[row] <= gx < 7.6:
            return BID
        if 8.4 <= gx < 8.4 + asks[row]:
            return ASK
    return BG


def png(n):
    rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y, n)) for x in range(n)) for y in range(n))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def ico(images):
    """An ICO whose entries are PNG images; a size of 256 is written as 0."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for n, blob in images:
        out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return out + data


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    images = []
    for n in (32, 128, 256):
        blob = png(n)
        (OUT / f"{n}x{n}.png").write_bytes(blob)
        images.append((n, blob))
    (OUT / "icon.ico").write_bytes(ico(images))


if __name__ == "__main__":
    main()
