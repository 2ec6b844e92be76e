#!/usr/bin/env bash
# The open dialog's preview of a big PNG: a newer highlight's wait, the dialog's end (as at
# quit) during the decode, and the peak memory of a whole preview.
#
#     bench/preview.sh [BUILD] [DIR]
#
# BUILD is a build folder with bench/preview_bench (default build/release); DIR holds the
# pictures it makes once (default /tmp/imageresize-preview-bench): a 16000 x 16000 RGB PNG
# (1 GiB decoded, a file small enough for the dialog to preview), a 24-bit BMP of about the
# same file size (4800 x 4600, read row by row into the preview's reduction) and a 64 x 48 BMP.
# Each big picture gets its own run, so each peak is its own.
set -euo pipefail
build=${1:-build/release}
dir=${2:-/tmp/imageresize-preview-bench}
mkdir -p "$dir"
if [[ ! -s $dir/big.png ]]; then
  python3 - "$dir/big.png" <<'PY'
import struct, sys, zlib
w, h = 16000, 16000
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
z = zlib.compressobj(1)
parts, row, key = [], None, None
red = bytes(x * 255 // w for x in range(w))
for y in range(h):
    if key != (y >> 4, y * 255 // h):
        key = (y >> 4, y * 255 // h)
        rgb = bytearray(3 * w)
        rgb[0::3] = red
        rgb[1::3] = bytes([key[1]]) * w
        rgb[2::3] = bytes(((x >> 4) ^ key[0]) & 255 for x in range(w))
        row = b"\0" + bytes(rgb)
    parts.append(z.compress(row))
parts.append(z.flush())
with open(sys.argv[1], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)))
    f.write(chunk(b"IDAT", b"".join(parts)) + chunk(b"IEND", b""))
PY
fi
if [[ ! -s $dir/small.bmp ]]; then
  python3 - "$dir/small.bmp" <<'PY'
import struct, sys
w, h = 64, 48
pixels = bytes([0, 128, 255]) * (w * h)
header = b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
open(sys.argv[1], "wb").write(header + info + pixels)
PY
fi
if [[ ! -s $dir/big.bmp ]]; then
  python3 - "$dir/big.bmp" <<'PY'
import struct, sys
w, h = 4800, 4600
stride = (3 * w + 3) // 4 * 4
size = stride * h
with open(sys.argv[1], "wb") as f:
    f.write(b"BM" + struct.pack("<IHHI", 54 + size, 0, 0, 54))
    f.write(struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, size, 2835, 2835, 0, 0))
    blue = bytes(x * 255 // w for x in range(w))
    for y in range(h):
        row = bytearray(stride)
        row[0:3 * w:3] = blue
        row[1:3 * w:3] = bytes([y * 255 // h]) * w
        row[2:3 * w:3] = bytes(((x >> 4) ^ (y >> 4)) & 255 for x in range(w))
        f.write(row)
PY
fi
for big in "$dir/big.png" "$dir/big.bmp"; do
  ls -l "$big"
  "$build/bench/preview_bench" "$big" "$dir/small.bmp"
done
