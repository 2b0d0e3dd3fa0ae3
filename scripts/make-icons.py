#!/usr/bin/env python3
"""Draws the app's icons (the mark: two upright bars standing on an L-shaped base, dark on the
accent colour) as PNG files: app/icons/32x32.png, 128x128.png and 128x128@2x.png."""
import os
import struct
import sys
import zlib

ACCENT = (0xC8, 0xF0, 0x4A)
INK = (0x0A, 0x0A, 0x0A)
# The mark on a 24-unit grid: rectangles (x0, y0, x1, y1).
MARK = [(5, 4, 8, 17), (10.5, 7, 13.5, 17), (5, 17, 19, 20), (16, 11, 19, 20)]
RADIUS = 5.5  # the rounded square's corner on the 24-unit grid


def inside_rounded(x, y):
    cx = min(max(x, RADIUS), 24 - RADIUS)
    cy = min(max(y, RADIUS), 24 - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2


def pixel(px, py, size, samples=4):
    back = ink = 0
    for sy in range(samples):
        for sx in range(samples):
            x = (px + (sx + 0.5) / samples) * 24 / size
            y = (py + (sy + 0.5) / samples) * 24 / size
            if not inside_rounded(x, y):
                continue
            if any(x0 <= x < x1 and y0 <= y < y1 for x0, y0, x1, y1 in MARK):
                ink += 1
            else:
                back += 1
    total = samples * samples
    cover = back + ink
    if cover == 0:
        return (0, 0, 0, 0)
    rgb = tuple(round((ACCENT[i] * back + INK[i] * ink) / cover) for i in range(3))
    return rgb + (round(255 * cover / total),)


def png(size):
    rows = b"".join(b"\0" + bytes(c for px in range(size) for c in pixel(px, py, size)) for py in range(size))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "app", "icons")
    os.makedirs(out, exist_ok=True)
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        with open(os.path.join(out, name), "wb") as f:
            f.write(png(size))


if __name__ == "__main__":
    main()
