#!/usr/bin/env python3
"""Draws the ten tray icons into resources/: idle (a microphone), idle with the Secure Input warning,
recording (a record button) and transcribing (lines of text), each as light glyphs (for dark panels)
and dark glyphs (for light panels). The glyphs sit on a 64 x 64 grid and keep the top right corner
light, where the update dot goes. Plain Python: zlib for the PNG, 4 x 4 supersampling for the edges.
Usage: tools/tray_icons/make_tray_icons.py [resources folder]"""
import math
import os
import struct
import sys
import zlib

SIZE = 64
SS = 4


def rounded_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def ring(x, y, cx, cy, r, w):
    d = math.hypot(x - cx, y - cy)
    return r - w / 2 <= d <= r + w / 2


def microphone(x, y):
    # Left of centre, so that the update dot's ring in the top right corner never cuts into it.
    if rounded_rect(x, y, 19, 7, 35, 37, 8):
        return True
    if y >= 29 and ring(x, y, 27, 29, 14, 4):
        return True
    if 25 <= x <= 29 and 44 <= y <= 53:
        return True
    return rounded_rect(x, y, 16, 51, 38, 56, 2.5)


def recording(x, y):
    return math.hypot(x - 32, y - 34) <= 13 or ring(x, y, 32, 34, 22, 4)


def transcribing(x, y):
    for row, length in ((20, 40), (32, 30), (44, 36)):
        if rounded_rect(x, y, 10, row - 3, 10 + length, row + 3, 3):
            return True
    # The pen's tip at the end of the short line.
    return math.hypot(x - 50, y - 32) <= 3.5


def triangle(x, y, ax, ay, bx, by, cx, cy):
    def side(px, py, qx, qy):
        return (x - qx) * (py - qy) - (px - qx) * (y - qy)
    d1, d2, d3 = side(ax, ay, bx, by), side(bx, by, cx, cy), side(cx, cy, ax, ay)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def warning(x, y):
    in_sign = triangle(x, y, 50, 34, 63, 60, 37, 60)
    near_sign = triangle(x, y, 50, 28, 67, 63, 33, 63)
    if in_sign:
        # The exclamation mark is cut out of the sign.
        mark = rounded_rect(x, y, 48.5, 41, 51.5, 52, 1.5) or math.hypot(x - 50, y - 56) <= 1.8
        return not mark
    return microphone(x, y) and not near_sign


GLYPHS = {"idle": microphone, "idle_warning": warning, "recording": recording, "transcribing": transcribing}


def render(shape, rgb):
    rows = []
    for py in range(SIZE):
        row = bytearray([0])
        for px in range(SIZE):
            hits = 0
            for sy in range(SS):
                for sx in range(SS):
                    if shape(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS):
                        hits += 1
            a = round(255 * hits / (SS * SS))
            row += bytes(rgb) + bytes([a])
        rows.append(bytes(row))
    return b"".join(rows)


def png(raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "resources")
    for name, shape in GLYPHS.items():
        for suffix, rgb in (("", (0xF2, 0xF2, 0xF2)), ("_dark", (0x1E, 0x1E, 0x1E))):
            with open(os.path.join(out, f"tray_{name}{suffix}.png"), "wb") as f:
                f.write(png(render(shape, rgb)))


if __name__ == "__main__":
    main()
