#!/usr/bin/env python3
"""Draws the application icons: a depth ladder of green bid and red ask bars on
a dark tile. Writes tarnwick-gui/native/icons/{32,48,64,128,256,512}px PNGs, icon.ico
(PNG-compressed entries) and icon.svg, the same drawing as vectors for any
size. Standard library only."""

import pathlib
import struct
import zlib

OUT = pathlib.Path(__file__).resolve().parent.parent / "tarnwick-gui" / "native" / "icons"

BG = (13, 17, 23, 255)
EDGE = (48, 54, 61, 255)
BID = (63, 185, 80, 255)
ASK = (248, 81, 73, 255)
CLEAR = (0, 0, 0, 0)


# The drawing on its 16-unit grid, shared by the bitmaps and the SVG.
RADIUS = 2.5  # corner radius
EDGE_W = 0.6  # frame width
BIDS = [5.5, 4.5, 6.5, 3.5, 5.0]  # bar lengths, growing leftwards from MID_L
ASKS = [4.0, 6.0, 3.0, 5.5, 4.5]  # and rightwards from MID_R
MID_L, MID_R = 7.6, 8.4
ROW_TOP, ROW_PITCH, ROW_H = 2.5, 2.3, 1.5


def pixel(x, y, n):
    """Colour at (x, y) of an n by n icon, drawn on a 16-unit grid."""
    u = n / 16.0
    gx, gy = x / u, y / u
    r = RADIUS
    cx = min(max(gx, r), 16 - r)
    cy = min(max(gy, r), 16 - r)
    if (gx - cx) ** 2 + (gy - cy) ** 2 > r * r:
        return CLEAR
    if gx < EDGE_W or gy < EDGE_W or gx > 16 - EDGE_W or gy > 16 - EDGE_W:
        return EDGE
    row = int((gy - ROW_TOP) // ROW_PITCH)
    if 0 <= row < 5 and (gy - ROW_TOP) - row * ROW_PITCH < ROW_H:
        if MID_L - BIDS[row] <= gx < MID_L:
            return BID
        if MID_R <= gx < MID_R + ASKS[row]:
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


def rgb(colour):
    return "#%02x%02x%02x" % colour[:3]


def svg():
    """The drawing as vectors: the frame is the tile's edge colour showing
    around an inset tile, as in the bitmaps."""
    inner = 16 - 2 * EDGE_W
    bars = []
    for row in range(5):
        y = ROW_TOP + row * ROW_PITCH
        bars.append(f'<rect x="{MID_L - BIDS[row]:g}" y="{y:g}" width="{BIDS[row]:g}" height="{ROW_H:g}" fill="{rgb(BID)}"/>')
        bars.append(f'<rect x="{MID_R:g}" y="{y:g}" width="{ASKS[row]:g}" height="{ROW_H:g}" fill="{rgb(ASK)}"/>')
    return (
        '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 16 16">\n'
        f'<rect width="16" height="16" rx="{RADIUS:g}" fill="{rgb(EDGE)}"/>\n'
        f'<rect x="{EDGE_W:g}" y="{EDGE_W:g}" width="{inner:g}" height="{inner:g}" rx="{RADIUS - EDGE_W:g}" fill="{rgb(BG)}"/>\n'
        + "\n".join(bars)
        + "\n</svg>\n"
    )


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    images = []
    for n in (32, 48, 64, 128, 256, 512):
        blob = png(n)
        (OUT / f"{n}x{n}.png").write_bytes(blob)
        if n <= 256:  # an ICO entry is at most 256 pixels
            images.append((n, blob))
    (OUT / "icon.ico").write_bytes(ico(images))
    (OUT / "icon.svg").write_text(svg())


if __name__ == "__main__":
    main()
