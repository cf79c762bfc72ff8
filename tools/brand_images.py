#!/usr/bin/env python3
"""Draws the dashboard's icons and the maker logo as PNG files, standard library only.

Shapes are rendered from signed distances with one pixel of anti-aliasing, so edges stay clean at
every size without supersampling. Run from the repository root:

    python3 tools/brand_images.py

It rewrites internal/hub/web/static/icons/*.png and internal/brand/img/*.png.
"""

import math
import os
import struct
import zlib

BACKGROUND = (0x0A, 0x0C, 0x11)
TILE = (0x16, 0x1B, 0x26)
ACCENT = (0x2D, 0xD4, 0xBF)
LIGHT_INK = (0xE6, 0xE9, 0xEF)
DARK_INK = (0x1A, 0x1F, 0x2B)


class Canvas:
    """RGBA pixels as floats in 0..1, composited with "source over"."""

    def __init__(self, width, height):
        self.width = width
        self.height = height
        self.pixels = [[0.0, 0.0, 0.0, 0.0] for _ in range(width * height)]

    def paint(self, color, coverage, box):
        """Paints color where coverage(x, y) > 0, inside box = (x0, y0, x1, y1)."""
        x0, y0, x1, y1 = box
        x0, y0 = max(0, int(x0) - 1), max(0, int(y0) - 1)
        x1, y1 = min(self.width, int(x1) + 2), min(self.height, int(y1) + 2)
        r, g, b = (c / 255.0 for c in color)
        for y in range(y0, y1):
            row = y * self.width
            for x in range(x0, x1):
                alpha = coverage(x + 0.5, y + 0.5)
                if alpha <= 0.0:
                    continue
                pixel = self.pixels[row + x]
                keep = 1.0 - alpha
                out_alpha = alpha + pixel[3] * keep
                pixel[0] = (r * alpha + pixel[0] * pixel[3] * keep) / out_alpha
                pixel[1] = (g * alpha + pixel[1] * pixel[3] * keep) / out_alpha
                pixel[2] = (b * alpha + pixel[2] * pixel[3] * keep) / out_alpha
                pixel[3] = out_alpha

    def png(self):
        raw = bytearray()
        for y in range(self.height):
            raw.append(0)  # filter: none
            for x in range(self.width):
                for channel in self.pixels[y * self.width + x]:
                    raw.append(max(0, min(255, round(channel * 255))))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 6, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def clamp01(value):
    return 0.0 if value < 0.0 else 1.0 if value > 1.0 else value


def rounded_rect(cx, cy, half_w, half_h, radius):
    def coverage(x, y):
        qx = abs(x - cx) - half_w + radius
        qy = abs(y - cy) - half_h + radius
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        distance = outside + min(max(qx, qy), 0.0) - radius
        return clamp01(0.5 - distance)

    return coverage, (cx - half_w, cy - half_h, cx + half_w, cy + half_h)


def stroke(points, width):
    """A polyline with round joins and caps."""
    half = width / 2.0
    segments = list(zip(points, points[1:]))

    def coverage(x, y):
        best = float("inf")
        for (ax, ay), (bx, by) in segments:
            dx, dy = bx - ax, by - ay
            length2 = dx * dx + dy * dy
            t = 0.0 if length2 == 0 else clamp01(((x - ax) * dx + (y - ay) * dy) / length2)
            best = min(best, math.hypot(x - ax - t * dx, y - ay - t * dy))
        return clamp01(0.5 - (best - half))

    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    return coverage, (min(xs) - half, min(ys) - half, max(xs) + half, max(ys) + half)


def pulse(cx, cy, size):
    """The mark: a signal trace with one beat, as a stream's health line."""
    shape = [(-0.5, 0.05), (-0.2, 0.05), (-0.08, -0.3), (0.06, 0.32), (0.17, -0.05),
             (0.24, 0.05), (0.5, 0.05)]
    return [(cx + x * size, cy + y * size) for x, y in shape]


def icon(size, maskable):
    canvas = Canvas(size, size)
    center = size / 2.0
    if maskable:
        # Launchers crop maskable icons to their own shape: fill everything and keep the mark
        # inside the central safe circle.
        canvas.paint(BACKGROUND, *rounded_rect(center, center, center, center, 0))
        mark = size * 0.46
    else:
        canvas.paint(TILE, *rounded_rect(center, center, size * 0.46, size * 0.46, size * 0.2))
        mark = size * 0.62
    canvas.paint(ACCENT, *stroke(pulse(center, center, mark), max(2.0, mark * 0.085)))
    return canvas


# Letters drawn as strokes on a 3-by-5 grid (y downwards).
LETTERS = {
    "K": [[(0, 0), (0, 5)], [(3, 0), (0, 2.7)], [(1.1, 1.8), (3, 5)]],
    "O": [[(1.5, 0), (2.6, 0.5), (3, 1.5), (3, 3.5), (2.6, 4.5), (1.5, 5), (0.4, 4.5), (0, 3.5),
           (0, 1.5), (0.4, 0.5), (1.5, 0)]],
    "R": [[(0, 5), (0, 0), (2.2, 0), (3, 0.7), (3, 1.9), (2.2, 2.6), (0, 2.6)], [(1.4, 2.6), (3, 5)]],
    "I": [[(0, 0), (0, 5)]],
    "N": [[(0, 5), (0, 0), (3, 5), (3, 0)]],
    "L": [[(0, 0), (0, 5), (2.6, 5)]],
    "A": [[(0, 5), (1.5, 0), (3, 5)], [(0.6, 3.3), (2.4, 3.3)]],
    "B": [[(0, 0), (0, 5)], [(0, 0), (2, 0), (2.8, 0.6), (2.8, 1.8), (2, 2.5), (0, 2.5)],
          [(0, 2.5), (2.2, 2.5), (3, 3.2), (3, 4.3), (2.2, 5), (0, 5)]],
    "S": [[(3, 0.5), (2.4, 0), (0.7, 0), (0, 0.6), (0, 1.9), (0.7, 2.5), (2.3, 2.5), (3, 3.1),
           (3, 4.4), (2.3, 5), (0.6, 5), (0, 4.5)]],
}


def wordmark(ink):
    """The maker logo: the mark in a tile, then KORRIN LABS in stroked capitals."""
    height = 96
    unit = 8.0
    text = "KORRIN LABS"
    advance = {"I": 1.6, " ": 2.6}
    width_units = sum(advance.get(ch, 4.4) for ch in text)
    width = int(height + 18 + width_units * unit + 12)
    canvas = Canvas(width, height)
    canvas.paint(TILE, *rounded_rect(height / 2, height / 2, 40, 40, 16))
    canvas.paint(ACCENT, *stroke(pulse(height / 2, height / 2, 56), 5))
    x = height + 18.0
    top = (height - 5 * unit) / 2
    for ch in text:
        for line in LETTERS.get(ch, []):
            points = [(x + px * unit, top + py * unit) for px, py in line]
            canvas.paint(ink, *stroke(points, 5.5))
        x += advance.get(ch, 4.4) * unit
    return canvas


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    icons = os.path.join(root, "internal", "hub", "static", "icons")
    images = os.path.join(root, "internal", "brand", "img")
    os.makedirs(icons, exist_ok=True)
    os.makedirs(images, exist_ok=True)
    outputs = {
        os.path.join(icons, "icon-192.png"): icon(192, False),
        os.path.join(icons, "icon-512.png"): icon(512, False),
        os.path.join(icons, "icon-maskable.png"): icon(512, True),
        os.path.join(images, "app.png"): icon(256, False),
        os.path.join(images, "korrin-labs.png"): wordmark(LIGHT_INK),
        os.path.join(images, "korrin-labs-light.png"): wordmark(DARK_INK),
    }
    for path, canvas in outputs.items():
        with open(path, "wb") as out:
            out.write(canvas.png())
        print(path, canvas.width, "x", canvas.height)


if __name__ == "__main__":
    main()
