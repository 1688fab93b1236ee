#!/usr/bin/env python3
"""Writes the program's icon: one .ico with 16, 32 and 48 pixel images of 16
colours (4 bits per pixel, uncompressed, with a transparency mask).

The picture: a phone behind a green switch with a white knob.
Usage: make_icon.py OUTPUT.ico
"""

import struct
import sys

# The 16-colour palette (the usual VGA colours), as (R, G, B).
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, LIGHT_GREY, GREEN, WHITE = 0, 7, 10, 15

# The small image is drawn by hand, pixel by pixel, so that the switch stays
# bold at 16 pixels: a phone behind a green switch track with a big white knob,
# all outlined in black so that it stands out on a blue or a light caption bar.
SMALL = [
    "...KKKKKKKKKK...",
    "...KLLLLLLLLK...",
    "...KLLLLLLLLK...",
    "...KLLLLLLLLK...",
    "...KLLLLKKKKK...",
    ".KKKKKKKKWWWWK..",
    "KGGGGGGKWWWWWWK.",
    "KGGGGGGKWWWWWWK.",
    "KGGGGGGKWWWWWWK.",
    "KGGGGGGKWWWWWWK.",
    ".KKKKKKKKWWWWK..",
    "...KLLLLKKKKK...",
    "...KLLLLLLLLK...",
    "...KKKKKKKKKK...",
    "...KKKKGGKKKK...",
    "...KKKKKKKKKK...",
]
SMALL_COLOURS = {".": None, "K": BLACK, "L": LIGHT_GREY, "G": GREEN, "W": WHITE}


def inside_rounded(u, v, left, top, right, bottom, r):
    if not (left <= u <= right and top <= v <= bottom):
        return False
    cx, cy = min(max(u, left + r), right - r), min(max(v, top + r), bottom - r)
    return (u - cx) ** 2 + (v - cy) ** 2 <= r * r


def pixel(x, y, size):
    """Palette index of the pixel, or None where the icon is transparent."""
    if size == 16:
        return SMALL_COLOURS[SMALL[y][x]]
    # The larger images: the same picture drawn from shapes, with outlines of
    # one sixteenth of the image.
    u, v = (x + 0.5) / size, (y + 0.5) / size  # 0..1, y downwards
    t = 1 / 16
    # The knob: a white disc on the right.
    kx, ky, kr = 0.68, 0.5, 0.27
    d = ((u - kx) ** 2 + (v - ky) ** 2) ** 0.5
    if d <= kr:
        return WHITE if d <= kr - t else BLACK
    # The track: a green bar with a rounded left end, under the knob.
    if inside_rounded(u, v, 0.0, 0.31, 0.75, 0.69, 0.19):
        return GREEN if inside_rounded(u, v, t, 0.31 + t, 0.75, 0.69 - t, 0.19 - t) else BLACK
    # The phone: a black body, a grey screen and a green button at the bottom.
    if inside_rounded(u, v, 0.19, 0.0, 0.81, 1.0, 0.08):
        if 0.19 + t <= u <= 0.81 - t and t <= v <= 0.84:
            return LIGHT_GREY
        if (u - 0.5) ** 2 + (v - 0.92) ** 2 <= 0.045 ** 2:
            return GREEN
        return BLACK
    return None


def image(size):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    xor_rows, and_rows = [], []
    and_stride = ((size + 31) // 32) * 4
    for y in range(size - 1, -1, -1):  # bottom-up
        indices = [pixel(x, y, size) for x in range(size)]
        row = bytearray()
        for x in range(0, size, 2):
            hi, lo = indices[x] or 0, indices[x + 1] or 0
            row.append((hi << 4) | lo)
        row.extend(b"\0" * (-len(row) % 4))
        xor_rows.append(bytes(row))
        mask = bytearray(and_stride)
        for x, index in enumerate(indices):
            if index is None:
                mask[x // 8] |= 0x80 >> (x % 8)
        and_rows.append(bytes(mask))
    return header + palette + b"".join(xor_rows) + b"".join(and_rows)


def main():
    sizes = (16, 32, 48)
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
