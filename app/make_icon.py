#!/usr/bin/env python3
"""Writes the program's icon: one .ico with 16, 32 and 48 pixel images of 16
colours (4 bits per pixel, uncompressed, with a transparency mask).

The picture: a phone in a blue rounded square with a green switch knob.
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
BLACK, DARK_BLUE, GREY, GREEN, BLUE, WHITE = 0, 4, 8, 10, 12, 15


def pixel(x, y, size):
    """Palette index of the pixel, or None where the icon is transparent."""
    u, v = (x + 0.5) / size, (y + 0.5) / size  # 0..1, y downwards
    # Rounded square background.
    r = 0.18
    cx, cy = min(max(u, r), 1 - r), min(max(v, r), 1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
        return None
    # Phone body with a screen.
    if 0.30 <= u <= 0.70 and 0.12 <= v <= 0.88:
        if 0.36 <= u <= 0.64 and 0.20 <= v <= 0.72:
            # Switch on the screen: a track with a knob on its right.
            if 0.40 <= u <= 0.60 and 0.40 <= v <= 0.52:
                return GREEN if u >= 0.50 else WHITE
            return BLUE
        if 0.46 <= u <= 0.54 and 0.76 <= v <= 0.84:
            return GREY
        return BLACK
    return DARK_BLUE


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
