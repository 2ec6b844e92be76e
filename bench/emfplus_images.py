#!/usr/bin/env python3
"""Times imageresize-cli --width 300 on EMF+ files built to make embedded pictures costly.

    bench/emfplus_images.py [CLI] [DIR]

Each file is an EMF+ picture of 1000 x 500 pixels whose image objects hold compressed
pictures far larger than their bitmap headers say (1 x 1): a 16384 x 16384 PNG drawn once,
a 4096 x 4096 one drawn 2000 times, 60 of those as texture brushes never filled with and
60 filled with, a 6000 x 6000 PNG (about what one paint may decode) drawn 50 times, a
JPEG of that size, a huge PNG drawn outside the frame, and a JPEG header of 12856 x 65481
with no data behind it. Prints the wall time and peak RSS of each run. Target: every file
ends within 1 s and 1 GiB.
"""
import os
import struct
import subprocess
import sys
import zlib

CLI = sys.argv[1] if len(sys.argv) > 1 else "build/release/cli/imageresize-cli"
DIR = sys.argv[2] if len(sys.argv) > 2 else "/tmp/imageresize-emfplus-bench"
VERSION = 0xDBC01002


def png(width, height):
    """A grey PNG of the given size, every row the same, compressed row by row."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    z = zlib.compressobj(9)
    row = b"\0" + bytes(range(256)) * (width // 256) + bytes(width % 256)
    parts = [z.compress(row) for _ in range(height)]
    parts.append(z.flush())
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", b"".join(parts)) + chunk(b"IEND", b"")


def record(kind, flags, data):
    return struct.pack("<HHII", kind, flags, 12 + len(data), len(data)) + data


def pad(b):
    return b + bytes(-len(b) % 4)


def image_object(slot, picture):
    # Bitmap image, header 1 x 1, compressed data.
    return object_record(slot, 5, struct.pack("<IIiiiII", VERSION, 1, 1, 1, 0, 0, 1) + pad(picture))


def object_record(slot, kind, data):
    """An object, continued over records of at most 60000 bytes as writers do."""
    piece = 60000
    if len(data) <= piece:
        return record(0x4008, kind << 8 | slot, data)
    out = b""
    for at in range(0, len(data), piece):
        last = at + piece >= len(data)
        flags = kind << 8 | slot | (0 if last else 0x8000)
        out += record(0x4008, flags, (b"" if last else struct.pack("<I", len(data))) + data[at:at + piece])
    return out


def draw_image(slot, src, dest):
    return record(0x401A, slot, struct.pack("<Ii4f4f", 0xFFFFFFFF, 2, *src, *dest))


def emf(plus_records):
    """An EMF of 1000 x 500 pixels at 96 dpi holding the EMF+ records in GDICOMMENTs."""
    plus = record(0x4001, 0, struct.pack("<IIII", VERSION, 1, 96, 96)) + plus_records + record(0x4002, 0, b"")
    comments = b""
    piece = 1 << 20  # each comment holds whole records, about a megabyte of them
    chunks, start, at = [], 0, 0
    while at < len(plus):
        size = struct.unpack_from("<I", plus, at + 4)[0]
        if at + size - start > piece and at > start:
            chunks.append(plus[start:at])
            start = at
        at += size
    chunks.append(plus[start:])
    for c in chunks:
        body = struct.pack("<I", 0x2B464D45) + c
        comments += struct.pack("<III", 70, 12 + len(body), len(body)) + body
    eof = struct.pack("<IIIII", 14, 20, 0, 16, 20)
    header = struct.pack("<II4i4iIIIIHHIII", 1, 88, 0, 0, 999, 499, 0, 0, 26458, 13229, 0x464D4520, 0x10000,
                         0, 0, 0, 0, 0, 0, 0)
    header += struct.pack("<4i", 1000, 500, 265, 132)  # the reference device in pixels and millimetres
    total = len(header) + len(comments) + len(eof)
    header = header[:48] + struct.pack("<I", total) + struct.pack("<I", 2 + len(chunks)) + header[56:]
    return header + comments + eof


def files():
    huge = png(16384, 16384)
    large = png(4096, 4096)
    yield "huge-png-drawn-once", image_object(1, huge) + draw_image(1, (0, 0, 16384, 16384), (0, 0, 1000, 500))
    yield "large-png-drawn-2000-times", image_object(1, large) + b"".join(
        draw_image(1, (0, 0, 4096, 4096), (i % 50 * 20, i // 50 * 12, 20, 12)) for i in range(2000))
    textures = b""
    for slot in range(60):
        textures += object_record(slot, 1, struct.pack("<IIIi", VERSION, 2, 0, 0) +
                                  struct.pack("<IIiiiII", VERSION, 1, 1, 1, 0, 0, 1) + pad(large))
    yield "60-unused-textures", textures
    # As large as one paint's budget lets a picture be, drawn 50 times.
    budget = png(6000, 6000)
    yield "6000x6000-png-drawn-50-times", image_object(1, budget) + b"".join(
        draw_image(1, (0, 0, 6000, 6000), (i * 20, 0, 20, 500)) for i in range(50))
    grey = os.path.join(DIR, "grey.pgm")
    with open(grey, "wb") as f:
        f.write(b"P5 6000 6000 255\n" + (bytes(range(250)) * 24) * 6000)
    jpeg = subprocess.run(["cjpeg", "-quality", "90", grey], capture_output=True, check=True).stdout
    yield "6000x6000-jpeg-drawn-once", image_object(1, jpeg) + draw_image(1, (0, 0, 6000, 6000), (0, 0, 1000, 500))
    filled = b""
    for slot in range(60):
        filled += object_record(slot, 1, struct.pack("<IIIi", VERSION, 2, 0, 0) +
                                struct.pack("<IIiiiII", VERSION, 1, 1, 1, 0, 0, 1) + pad(large))
        filled += record(0x400A, slot, struct.pack("<II4f", slot, 1, slot * 16, 0, 16, 500))
    yield "60-textures-filled", filled
    yield "huge-png-outside-the-frame", image_object(1, huge) + draw_image(1, (0, 0, 16384, 16384),
                                                                         (2000, 2000, 1000, 500))
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "shared", "findings",
                           "jpeg-progressive-250B-12856x65481.jpg"), "rb") as f:
        jpeg = f.read()
    yield "jpeg-header-12856x65481", image_object(1, jpeg) + draw_image(1, (0, 0, 12856, 65481), (0, 0, 1000, 500))


def main():
    os.makedirs(DIR, exist_ok=True)
    worst = 0.0, 0
    for name, body in files():
        path = os.path.join(DIR, name + ".emf")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(emf(body))
        out = os.path.join(DIR, name + ".bmp")
        run = subprocess.run(["/usr/bin/time", "-f", "%e %M", CLI, "--width", "300", path, out],
                             capture_output=True, text=True)
        seconds, kb = run.stderr.strip().splitlines()[-1].split()
        print(f"{name:32} {os.path.getsize(path) / 1e6:7.2f} MB  {float(seconds):6.2f} s  {int(kb) / 1024:7.1f} MiB"
              f"  exit {run.returncode}")
        worst = max(worst[0], float(seconds)), max(worst[1], int(kb))
    print(f"slowest {worst[0]:.2f} s, largest peak {worst[1] / 1024:.1f} MiB (target: 1 s, 1024 MiB)")


if __name__ == "__main__":
    main()
