#!/usr/bin/env python3
"""Draws the window's skin pictures into resources/skin/ (standard library only).

Run it again after changing a colour below; the PNGs it writes are committed.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "resources", "skin")

TITLE_HEIGHT = 30
PIECE_WIDTH = 97  # the left and the right title-bar pieces

DEEP = (2, 34, 120)      # dark edge of the title bar
BLUE = (2, 70, 207)      # the skin's blue: borders, bars
LIGHT = (92, 150, 250)   # highlight at the top of the title bar


def write_png(path, width, height, pixel):
    """pixel(x, y) -> (r, g, b, a)"""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(bytes(max(0, min(255, int(round(c)))) for c in pixel(x, y)))
    chunks = []

    def chunk(kind, data):
        body = kind + data
        chunks.append(struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF))

    chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + b"".join(chunks))


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def title_colour(y):
    """Vertical gradient: a light glossy top half, a deep blue bottom, a dark last line."""
    if y == TITLE_HEIGHT - 1:
        return DEEP
    t = y / (TITLE_HEIGHT - 2)
    if t < 0.45:
        return mix(LIGHT, BLUE, t / 0.45)
    return mix(BLUE, DEEP, (t - 0.45) / 0.55)


def corner_alpha(x, y, cx, cy, r):
    """Anti-aliased rounded corner: 255 inside the circle of radius r around (cx, cy)."""
    d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
    return 255 * max(0.0, min(1.0, r - d + 0.5))


def left_piece(x, y):
    r, g, b = title_colour(y)
    a = 255
    if x < 6 and y < 6:
        a = corner_alpha(x, y, 6, 6, 6)
    # A soft lighter sheen behind the icon and the caption's start.
    glow = max(0.0, 1.0 - x / PIECE_WIDTH) * (0.18 if y < TITLE_HEIGHT // 2 else 0.08)
    r, g, b = mix((r, g, b), (255, 255, 255), glow)
    if x == 0 and y >= 6:
        r, g, b = DEEP
    return (r, g, b, a)


def right_piece(x, y):
    r, g, b = title_colour(y)
    a = 255
    w = PIECE_WIDTH
    if x >= w - 6 and y < 6:
        a = corner_alpha(x, y, w - 6, 6, 6)
    # Darker behind the title-bar buttons, so they stand out.
    shade = max(0.0, (x - 20) / (w - 20)) * 0.22
    r, g, b = mix((r, g, b), DEEP, shade)
    if x == w - 1 and y >= 6:
        r, g, b = DEEP
    return (r, g, b, a)


def middle_piece(x, y):
    r, g, b = title_colour(y)
    return (r, g, b, 255)


def bar_piece(x, y):
    """The progress bar's fill, tiled sideways: a glossy blue tube with a fine stripe."""
    h = 10
    t = y / (h - 1)
    base = mix((120, 170, 255), BLUE, min(1.0, t * 1.6)) if t < 0.6 else mix(BLUE, (1, 45, 150), (t - 0.6) / 0.4)
    if x % 8 == 7:
        base = mix(base, (255, 255, 255), 0.25)
    return (*base, 255)


def icon(x, y):
    """16 x 16 program icon: a blue disc with a white ring and hole, like a game disc."""
    d = math.hypot(x + 0.5 - 8, y + 0.5 - 8)
    if d > 7.5:
        return (0, 0, 0, 0)
    if d < 1.6:
        return (0, 0, 0, 0)
    if d < 3.0:
        return (235, 240, 255, 255)
    # A silver disc with a blue ring, so it stands out on the blue title bar.
    shade = (x + y) / 30
    r, g, b = mix((250, 252, 255), (170, 185, 215), shade)
    if 4.6 < d < 5.8:
        r, g, b = BLUE
    return (r, g, b, 255 if d < 7.0 else 255 * (7.5 - d) * 2)


def main():
    os.makedirs(OUT, exist_ok=True)
    write_png(os.path.join(OUT, "title_left.png"), PIECE_WIDTH, TITLE_HEIGHT, left_piece)
    write_png(os.path.join(OUT, "title_right.png"), PIECE_WIDTH, TITLE_HEIGHT, right_piece)
    write_png(os.path.join(OUT, "title_middle.png"), 8, TITLE_HEIGHT, middle_piece)
    write_png(os.path.join(OUT, "bar.png"), 8, 10, bar_piece)
    write_png(os.path.join(OUT, "icon.png"), 16, 16, icon)


if __name__ == "__main__":
    main()
