#!/usr/bin/env bash
# What an embedded bitmap costs an EMF or WMF. Makes files whose DIB records hold large
# bitmaps in few bytes (8192 x 8192, RLE8 runs of 255 pixels: 0.5 MB each), and times
# `imageresize-cli --width 300` on each, with its peak RSS: every run should end within a
# second and a gigabyte.
#
#   bench/metafile_bitmaps.sh [CLI] [DIR]   CLI defaults to build/release/cli/imageresize-cli;
#                                           DIR keeps the made files (default /tmp/imageresize-dib-bench)
#
#   emf-many-dibs.emf   20 STRETCHDIBITS of such a DIB, each drawn into 1 x 1
#   emf-dib-brush.emf   a DIB pattern brush of one, selected and filled with 400 times
#   wmf-drawn-box.wmf   a WMF without a window, so sized by what it draws: 20 such DIBs
#   wmf-many-dibs.wmf   20 STRETCHDIB of such a DIB in a placeable WMF
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cli=${1:-$here/build/release/cli/imageresize-cli}
dir=${2:-/tmp/imageresize-dib-bench}
mkdir -p "$dir"

/usr/bin/python3 - "$dir" <<'PY'
import struct, sys
d = sys.argv[1]
side = 8192
row = b'\xff\x01' * (side // 255) + bytes([side % 255, 1]) + b'\x00\x00'  # runs of colour 1, end of line
rle = row * side + b'\x00\x01'                                           # end of bitmap

def dib():  # BITMAPINFOHEADER, 8 bits, RLE8, two colours
    info = struct.pack('<IiiHHIIiiII', 40, side, side, 1, 8, 1, len(rle), 0, 0, 2, 0) + b'\0\0\xff\0\xff\0\0\0'
    return info, rle

def emf(records):
    def rec(t, data): return struct.pack('<II', t, 8 + len(data)) + data
    body = b''.join(rec(t, p) for t, p in records) + rec(14, struct.pack('<III', 0, 16, 20))
    head = struct.pack('<II4i4iIIIIHHIII2i', 1, 88, 0, 0, 99, 99, 0, 0, 2646, 2646, 0x464D4520, 0x10000,
                       88 + len(body), len(records) + 2, 0, 0, 0, 0, 0, 960, 960) + struct.pack('<2i', 254, 254)
    return head + body

def stretchdibits():
    info, bits = dib()
    fixed = struct.pack('<4i', 0, 0, 1, 1) + struct.pack('<6i', 10, 10, 0, 0, side, side)
    off = 8 + len(fixed) + 24 + 8
    return (81, fixed + struct.pack('<IIIIII', off, len(info), off + len(info), len(bits), 0, 0x00CC0020)
            + struct.pack('<ii', 1, 1) + info + bits + b'\0\0')

open(f'{d}/emf-many-dibs.emf', 'wb').write(emf([stretchdibits()] * 20))

info, bits = dib()
brush = (94, struct.pack('<IIIIII', 1, 0, 32, len(info), 32 + len(info), len(bits)) + info + bits + b'\0\0')
records = [brush, (37, struct.pack('<I', 1)), (37, struct.pack('<I', 0x80000008))]
records += [(43, struct.pack('<4i', i % 90, 0, i % 90 + 10, 99)) for i in range(400)]
open(f'{d}/emf-dib-brush.emf', 'wb').write(emf(records))

def wmf(records, placeable):
    body = b''.join(struct.pack('<IH', 3 + len(p) // 2, f) + p for f, p in records) + struct.pack('<IH', 3, 0)
    head = b''
    if placeable:
        head = struct.pack('<IH4hHI', 0x9AC6CDD7, 0, 0, 0, 100, 100, 96, 0)
        sum_ = 0
        for i in range(0, 20, 2): sum_ ^= head[i] | head[i + 1] << 8
        head += struct.pack('<H', sum_)
    words = (18 + len(body)) // 2
    return head + struct.pack('<HHHIHIH', 1, 9, 0x300, words, 1, 0, 0) + body

def stretchdib(x, y, w, h):
    info, bits = dib()
    return (0x0F43, struct.pack('<IH8h', 0x00CC0020, 0, side, side, 0, 0, h, w, y, x) + info + bits)

open(f'{d}/wmf-drawn-box.wmf', 'wb').write(wmf([stretchdib(0, 0, 300, 200)] * 20, False))
open(f'{d}/wmf-many-dibs.wmf', 'wb').write(wmf([stretchdib(10, 10, 1, 1)] * 20, True))
PY

printf '%-20s %10s %12s %s\n' file seconds peak-MiB status
for f in emf-many-dibs.emf emf-dib-brush.emf wmf-drawn-box.wmf wmf-many-dibs.wmf; do
    /usr/bin/time -o "$dir/$f.time" -f '%e %M' timeout 120 "$cli" --width 300 "$dir/$f" "$dir/$f.bmp" \
        >/dev/null 2>"$dir/$f.err" || true
    read -r secs kib <<<"$(tail -1 "$dir/$f.time")"
    status=$([ -s "$dir/$f.bmp" ] && echo drawn || head -c 60 "$dir/$f.err")
    printf '%-20s %10s %12s %s\n' "$f" "$secs" "$((kib / 1024))" "$status"
    rm -f "$dir/$f.bmp"
done
