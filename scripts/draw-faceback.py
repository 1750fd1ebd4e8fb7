#!/usr/bin/env python3
"""Draws the liveness preview overlay service/features/images/faceback.png: 640 x 480, white with
alpha 101 of 255, with a fully transparent head-and-shoulders window in the middle."""
import struct
import sys
import zlib

W, H = 640, 480


def inside(x, y):
    head = ((x - 320) / 105.0) ** 2 + ((y - 195) / 135.0) ** 2 <= 1.0
    shoulders = ((x - 320) / 250.0) ** 2 + ((y - 520) / 165.0) ** 2 <= 1.0
    return head or shoulders


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


rows = bytearray()
for y in range(H):
    rows.append(0)
    for x in range(W):
        rows += b"\xff\xff\xff\x00" if inside(x + 0.5, y + 0.5) else b"\xff\xff\xff\x65"
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
out = sys.argv[1] if len(sys.argv) > 1 else "service/features/images/faceback.png"
with open(out, "wb") as f:
    f.write(png)
