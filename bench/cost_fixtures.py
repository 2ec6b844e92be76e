#!/usr/bin/python3
"""Writes the crafted cost fixtures into a folder: small files whose data once let them
cost far more than it holds (seconds and gigabytes to open and draw), each named for the
gap it shows. bench/cost.sh times the CLI on each. Needs Pillow (python3-pil), cjpeg
(libjpeg-turbo-progs), zstd and xz; what a missing tool would make is left out.

    bench/cost_fixtures.py DIR
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib


def tiff(width, height, strips, rows_per_strip, compression=1, bits=8, spp=1, photometric=1, share=None, planar=False):
    """A little-endian TIFF of one directory. `strips` holds each strip's bytes (plane by
    plane when `planar`); with `share`, strip i points at the bytes of strip share(i)."""
    data = b"".join(strips)
    starts, at = [], 0
    for s in strips:
        starts.append(at)
        at += len(s)
    count = (height + rows_per_strip - 1) // rows_per_strip * (spp if planar else 1)
    index = [share(i) if share else i for i in range(count)]
    entries = [
        (256, 4, [width]),
        (257, 4, [height]),
        (258, 3, [bits] * spp),
        (259, 3, [compression]),
        (262, 3, [photometric]),
        (273, 4, None),  # offsets, filled in below
        (277, 3, [spp]),
        (278, 4, [rows_per_strip]),
        (279, 4, [len(strips[j]) for j in index]),
        (284, 3, [2 if planar else 1]),
    ]
    ifd_size = 2 + 12 * len(entries) + 4
    data_at = 8 + ifd_size
    extra_at = data_at + len(data)
    entries[5] = (273, 4, [data_at + starts[j] for j in index])
    ifd, extra = struct.pack("<H", len(entries)), b""
    for tag, kind, values in entries:
        packed = b"".join(struct.pack("<H" if kind == 3 else "<I", v) for v in values)
        if len(packed) <= 4:
            ifd += struct.pack("<HHI", tag, kind, len(values)) + packed.ljust(4, b"\0")
        else:
            ifd += struct.pack("<HHII", tag, kind, len(values), extra_at + len(extra))
            extra += packed
    return b"II*\0" + struct.pack("<I", 8) + ifd + b"\0\0\0\0" + data + extra


def old_style_jpeg(width, height, jpeg, rows_per_strip):
    """An old-style JPEG TIFF whose JPEG stream (JPEGInterchangeFormat) is also its first
    strip; the other strips have no data."""
    strips = (height + rows_per_strip - 1) // rows_per_strip
    entries = [
        (256, 4, [width]),
        (257, 4, [height]),
        (258, 3, [8, 8, 8]),
        (259, 3, [6]),
        (262, 3, [6]),
        (273, 4, [8] + [0] * (strips - 1)),
        (277, 3, [3]),
        (278, 4, [rows_per_strip]),
        (279, 4, [len(jpeg)] + [0] * (strips - 1)),
        (512, 3, [1]),
        (513, 4, [8]),
        (514, 4, [len(jpeg)]),
        (530, 3, [2, 2]),
    ]
    ifd_at = 8 + len(jpeg)
    extra_at = ifd_at + 2 + 12 * len(entries) + 4
    ifd, extra = struct.pack("<H", len(entries)), b""
    for tag, kind, values in entries:
        packed = b"".join(struct.pack("<H" if kind == 3 else "<I", v) for v in values)
        if len(packed) <= 4:
            ifd += struct.pack("<HHI", tag, kind, len(values)) + packed.ljust(4, b"\0")
        else:
            ifd += struct.pack("<HHII", tag, kind, len(values), extra_at + len(extra))
            extra += packed
    return b"II*\0" + struct.pack("<I", ifd_at) + jpeg + ifd + b"\0\0\0\0" + extra


def textured_ppm(width, height):
    row = bytes((x * 7 + y * 3) % 256 for y in range(height) for x in range(width) for _ in range(3))
    return b"P6 %d %d 255\n" % (width, height) + row


def tool(args, stdin):
    if not shutil.which(args[0]):
        return None
    return subprocess.run(args, input=stdin, stdout=subprocess.PIPE, check=True).stdout


def pgm(width, height, grey=128):
    return b"P5 %d %d 255\n" % (width, height) + bytes([grey]) * (width * height)


def with_frame_size(jpeg, width, height):
    """The first frame header's size set to width x height."""
    out = bytearray(jpeg)
    i = 2
    while i + 9 < len(out):
        marker, length = out[i + 1], out[i + 2] << 8 | out[i + 3]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            out[i + 5 : i + 9] = struct.pack(">HH", height, width)
            return bytes(out)
        i += 2 + length
    raise ValueError("no frame header")


def main(folder):
    os.makedirs(folder, exist_ok=True)
    made = {}

    # JPEG: arithmetic-coded data was credited 32768 blocks a bit: 3 bytes of scan could
    # "fill" a 30000 x 30000 frame.
    flat = tool(["cjpeg", "-arithmetic"], pgm(64, 64))
    if flat:
        made["jpeg-arithmetic-30000x30000.jpg"] = with_frame_size(flat, 30000, 30000)

    # JPEG: 100 scans (cjpeg's most) that each visit every block of a 16384 x 16384 frame
    # whose data fills 1/64 of it; the scans were only capped at 500.
    scans = ["0: 0 0 0 10;"] + ["0: 0 0 %d %d;" % (a, a - 1) for a in range(10, 0, -1)]
    for k in range(1, 64):
        if k <= 26:
            scans += ["0: %d %d 0 1;" % (k, k), "0: %d %d 1 0;" % (k, k)]
        else:
            scans.append("0: %d %d 0 0;" % (k, k))
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as script:
        script.write("\n".join(scans) + "\n")
    many = tool(["cjpeg", "-scans", script.name], pgm(2048, 2048))
    os.unlink(script.name)
    if many:
        made["jpeg-100-scans-16384x16384.jpg"] = with_frame_size(many, 16384, 16384)

    # JPEG: a DC scan of 2048 x 2048 flat grey for a 16384 x 16384 frame, then a second scan
    # naming a component the frame lacks. libjpeg reads every scan before the first row, so
    # the first was decoded into a 512 MB coefficient buffer before the second refused the file.
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as script:
        script.write("0: 0 0 0 0;\n0: 1 63 0 0;\n")
    two = tool(["cjpeg", "-scans", script.name], pgm(2048, 2048))
    os.unlink(script.name)
    if two:
        bad = bytearray(with_frame_size(two, 16384, 16384))
        second = bad.index(b"\xff\xda", bad.index(b"\xff\xda") + 2)
        bad[second + 5] = 9  # the component id of the scan's one component
        made["jpeg-bad-second-scan-16384x16384.jpg"] = bytes(bad)

    # TIFF: 469 strips of 64 rows of 30000 pixels that all point at one deflated strip;
    # each strip's bytes were counted again.
    strip = zlib.compress(bytes(30000 * 64), 9)
    made["tiff-shared-strips-30000x30000.tif"] = tiff(30000, 30000, [strip], 64, compression=8, share=lambda i: 0)

    # TIFF: compressions without a bound were taken to fill anything: one small strip
    # declared as a whole 30000 x 30000 picture.
    z = tool(["zstd", "-19", "-q", "-c"], bytes(64 * 64))
    if z:
        made["tiff-zstd-30000x30000.tif"] = tiff(30000, 30000, [z], 30000, compression=50000)
    x = tool(["xz", "-9", "-c"], bytes(64 * 64))
    if x:
        made["tiff-lzma-30000x30000.tif"] = tiff(30000, 30000, [x], 30000, compression=34925)

    # TIFF: libjbig allocates what its own header declares (60000 x 60000 bits here) for a
    # 64 x 64 picture.
    bih = struct.pack(">BBBBIIIBBBB", 0, 0, 1, 0, 60000, 60000, 128, 0, 0, 3, 0x1C)
    made["tiff-jbig-header-60000x60000.tif"] = tiff(64, 64, [bih + bytes(16)], 64, compression=34661, bits=1)

    # TIFF: planar RGB, one strip a plane; only the first plane holds data. Each plane's
    # scratch was zero-filled whole before the strip was read.
    plane = zlib.compress(bytes(12000 * 12000), 9)
    made["tiff-planar-one-plane-12000x12000.tif"] = tiff(
        12000, 12000, [plane, b"\xff" * 16, b"\xff" * 16], 12000, compression=8, spp=3, photometric=2, planar=True
    )

    # TIFF: old-style JPEG whose JPEG stream declares 16384 x 16384 and holds 16 rows of
    # data (the data rule credits it with the whole file's bytes). Its one strip went
    # through a strip-sized block zero-filled first; strips without data cost nothing.
    band = tool(["cjpeg", "-sample", "2x2", "-quality", "90"], textured_ppm(16384, 16))
    if band:
        band = with_frame_size(band, 16384, 16384)
        made["tiff-ojpeg-one-strip-16384x16384.tif"] = old_style_jpeg(16384, 16384, band, 16384)
        made["tiff-ojpeg-first-strip-16384x16384.tif"] = old_style_jpeg(16384, 16384, band, 16)

    # GIF: the data rule's floor: a 4096 x 4096 frame (1/64) on a 32768 x 32768 screen.
    gif = floor_gif()
    if gif:
        made["gif-floor-4096-on-32768x32768.gif"] = gif

    # GIF: the floor frame keyed (transparent index 1) with an invalid first LZW code. The
    # whole screen was filled with the transparent index (1 GB) before the frame's data was
    # read and refused.
    made["gif-keyed-bad-first-code-on-32768x32768.gif"] = floor_gif(transparency=1, bad_first_code=True)

    # BMP: RLE8 on 32768 x 32768 whose records only end lines, then a delta past the last row:
    # the 1 GB picture must cost nothing (it stays unmapped) when the data draws nothing.
    eols = b"\0\0" * 32767 + b"\0\x02\0\xff"
    made["bmp-rle8-nothing-drawn-32768x32768.bmp"] = bmp_rle8(32768, 32768, eols + bytes(140000 - len(eols)))

    # PNG: a sound 16384 x 16384 grey picture (260 KB of IDAT) followed by an unknown critical
    # chunk: the whole picture was decoded (1.5 s, 1 GB) before that chunk refused the file.
    made["png-critical-chunk-after-16384x16384.png"] = png_with_chunk_after(16384, 16384, b"ZZZZ")

    for name, data in made.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    print("\n".join(sorted(made)))


def floor_gif(transparency=None, bad_first_code=False):
    """A flat 4096 x 4096 frame as Pillow writes it, its logical screen then set to 32768 x 32768;
    with `bad_first_code`, its first LZW code is 300, which no table holds yet."""
    from io import BytesIO

    try:
        from PIL import Image
    except ImportError:
        return None

    out = BytesIO()
    options = {} if transparency is None else {"transparency": transparency}
    Image.new("P", (4096, 4096), 1).save(out, format="GIF", **options)
    data = bytearray(out.getvalue())
    data[6:10] = struct.pack("<HH", 32768, 32768)
    if bad_first_code:
        at = data.index(b"\x2c", 13 + (3 << ((data[10] & 7) + 1) if data[10] & 0x80 else 13))
        at += 10 + (3 << ((data[at + 9] & 7) + 1) if data[at + 9] & 0x80 else 0)
        # at: the LZW minimum code size (8), then the first sub-block's length and data
        data[at + 2] = 0x2C
        data[at + 3] |= 1
    return bytes(data)


def bmp_rle8(width, height, rle):
    """A BMP file of RLE8 data `rle` under a 256-entry palette."""
    palette = b"\0\0\0\0\xff\xff\xff\0" + bytes(4 * 254)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 1, len(rle), 2835, 2835, 256, 0)
    offset = 14 + len(info) + len(palette)
    return b"BM" + struct.pack("<IHHI", offset + len(rle), 0, 0, offset) + info + palette + rle


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def png_with_chunk_after(width, height, kind):
    """A flat grey PNG whose image data is followed by a chunk of type `kind`, then IEND."""
    squeeze = zlib.compressobj(9)
    row = bytes(1 + width)
    idat = b"".join(squeeze.compress(row) for _ in range(height)) + squeeze.flush()
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    chunks = [(b"IHDR", header), (b"IDAT", idat), (kind, b"\x01"), (b"IEND", b"")]
    return b"\x89PNG\r\n\x1a\n" + b"".join(png_chunk(k, b) for k, b in chunks)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
