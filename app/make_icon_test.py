#!/usr/bin/env python3
"""The program's icon, as make_icon.py writes it, reads on light and dark
caption bars: every image of the .ico is decoded from the file's own bytes,
laid over each caption-bar colour, and the switch (green track, white knob)
must stand apart from the bar and from each other.

Standing apart is judged with the WCAG contrast ratio (relative luminance of
sRGB colours): walking from a pixel of the track or the knob to a neighbour
(left, right, up, down) is a low-contrast step when the two colours differ by
a ratio under 3, the floor for graphical objects (WCAG 2.1, 1.4.11). No chain
of low-contrast steps may lead from the track or the knob out to the caption
bar, or from the one to the other: some outline or colour of at least that
contrast always lies between them."""

import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import make_icon  # noqa: E402  (for the colours of the switch only)

MIN_CONTRAST = 3.0
TRACK, KNOB = make_icon.PALETTE[make_icon.GREEN], make_icon.PALETTE[make_icon.WHITE]

# Caption bars the small icon sits on (the big one sits on the taskbar and in
# Alt+Tab, whose backgrounds are of the same kinds).
CAPTION_BARS = {
    "Windows 10/11 light": (255, 255, 255),
    "Windows 7 light blue": (185, 209, 234),
    "Wine and Windows 7 basic": (153, 180, 209),
    "Windows classic grey": (212, 208, 200),
    "Windows 10/11 dark": (32, 32, 32),
    "Windows 11 dark, inactive": (43, 43, 43),
    "black": (0, 0, 0),
    "Windows 10 accent blue": (0, 120, 215),
    "Windows classic navy": (0, 0, 128),
}


def luminance(rgb):
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4

    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def read_ico(data):
    """{size: rows of (r, g, b) or None where transparent} from an .ico's bytes."""
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    assert (reserved, kind) == (0, 1), "not an icon file"
    images = {}
    for i in range(count):
        w, h, _, _, _, _, length, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        w, h = w or 256, h or 256
        blob = data[offset:offset + length]
        header_size, bw, bh, _, bits, compression = struct.unpack_from("<IiiHHI", blob, 0)
        assert (bw, bh, compression) == (w, 2 * h, 0), (w, h, bw, bh, compression)
        assert bits in (1, 4, 8), f"{bits} bits per pixel"
        colours = struct.unpack_from("<I", blob, 32)[0] or (1 << bits)
        palette = [tuple(reversed(blob[header_size + 4 * c:header_size + 4 * c + 3]))
                   for c in range(colours)]
        xor_at = header_size + 4 * colours
        xor_stride = ((w * bits + 31) // 32) * 4
        and_at = xor_at + xor_stride * h
        and_stride = ((w + 31) // 32) * 4
        rows = []
        for y in range(h):
            src = h - 1 - y  # bottom-up
            row = []
            for x in range(w):
                bit = x * bits
                byte = blob[xor_at + src * xor_stride + bit // 8]
                index = (byte >> (8 - bits - bit % 8)) & ((1 << bits) - 1)
                masked = blob[and_at + src * and_stride + x // 8] & (0x80 >> (x % 8))
                row.append(None if masked else palette[index])
            rows.append(row)
        images[w] = rows
    return images


def low_contrast_reach(pixels, start_colour, bar):
    """From every pixel of start_colour, the pixels that a chain of
    low-contrast steps reaches, with the bar showing through transparent
    pixels and all round the image; the key "bar" stands for the bar."""
    h, w = len(pixels), len(pixels[0])

    def colour(x, y):
        if not (0 <= x < w and 0 <= y < h):
            return bar
        return pixels[y][x] or bar

    todo = [(x, y) for y in range(h) for x in range(w) if pixels[y][x] == start_colour]
    seen = set(todo)
    reached_bar = False
    while todo:
        x, y = todo.pop()
        for nx, ny in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
            if (nx, ny) in seen or contrast(colour(x, y), colour(nx, ny)) >= MIN_CONTRAST:
                continue
            if not (0 <= nx < w and 0 <= ny < h) or pixels[ny][nx] is None:
                reached_bar = True
                continue
            seen.add((nx, ny))
            todo.append((nx, ny))
    return seen, reached_bar


class IconReads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as tmp:
            ico = Path(tmp) / "DEFAULT_ICON.ico"
            subprocess.run([sys.executable, str(HERE / "make_icon.py"), str(ico)], check=True)
            cls.images = read_ico(ico.read_bytes())

    def test_sizes(self):
        self.assertEqual(sorted(self.images), [16, 32, 48])

    def test_switch_stands_apart_on_every_caption_bar(self):
        for size, pixels in sorted(self.images.items()):
            area = size * size
            for name, bar in CAPTION_BARS.items():
                with self.subTest(size=size, bar=name):
                    for part, other in ((TRACK, KNOB), (KNOB, TRACK)):
                        count = sum(row.count(part) for row in pixels)
                        # Each part is a shape of its own, not a stray pixel.
                        self.assertGreaterEqual(count, area // 16, f"{part}: {count} pixels")
                        reach, reached_bar = low_contrast_reach(pixels, part, bar)
                        self.assertFalse(reached_bar, f"{part} fades into the caption bar {bar}")
                        touched = [p for p in reach if pixels[p[1]][p[0]] == other]
                        self.assertEqual(touched, [], f"{part} fades into {other}")

    def test_detects_a_switch_without_outline(self):
        # The check itself: a white knob straight on a white bar fades, and a
        # green track straight on a light bar (ratio 1.4) fades.
        white, green, black = (255, 255, 255), (0, 255, 0), (0, 0, 0)
        knob_only = [[None, None, None], [None, white, None], [None, None, None]]
        self.assertTrue(low_contrast_reach(knob_only, white, white)[1])
        self.assertFalse(low_contrast_reach(knob_only, white, (32, 32, 32))[1])
        outlined = [[black] * 3, [black, green, black], [black] * 3]
        self.assertFalse(low_contrast_reach(outlined, green, white)[1])
        self.assertTrue(low_contrast_reach([[green]], green, (185, 209, 234))[1])


if __name__ == "__main__":
    unittest.main()
