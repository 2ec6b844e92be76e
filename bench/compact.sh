#!/bin/bash
# Open-and-paint cost of pictures whose samples are far smaller than BGRA: the CLI
# decodes each and draws it 300 wide (the window's open and first paint do the same
# work), and the report gives wall time and peak resident memory, the median of RUNS.
#
#   bench/compact.sh [DIR]        (the pictures; default /tmp/imageresize-compact, made once)
#   RUNS=5 BUILD=build/release bench/compact.sh
#
# The pictures: an all-white 32768 x 32768 CCITT G4 TIFF (about 75 KB), a 12000 x 8000
# 256-colour GIF (a noise tile repeated) and a 32768 x 16384 1-bit PNG. Targets: each at
# most 1 s and 256 MiB; the GIF's picture holds 96 MB. Needs python3-pil.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-/tmp/imageresize-compact}
build=${BUILD:-build/release}
case $build in /*) ;; *) build=$here/$build ;; esac
cli=$build/cli/imageresize-cli
runs=${RUNS:-5}
for tool in "$cli" /usr/bin/time /usr/bin/python3; do
    [ -x "$tool" ] || { echo "compact.sh: $tool is missing" >&2; exit 1; }
done
mkdir -p "$dir"
/usr/bin/python3 - "$dir" <<'PY'
import os, sys
from PIL import Image
d = sys.argv[1]
if not os.path.exists(f"{d}/white-g4.tif"):
    Image.new("1", (32768, 32768), 1).save(f"{d}/white-g4.tif", compression="group4")
if not os.path.exists(f"{d}/palette.gif"):
    tile = Image.effect_noise((250, 160), 80).convert("L")
    big = Image.new("L", (12000, 8000))
    for y in range(0, 8000, 160):
        for x in range(0, 12000, 250):
            big.paste(tile, (x, y))
    im = big.convert("P")
    im.putpalette([v for i in range(256) for v in ((i * 37) % 256, (i * 91) % 256, 255 - i)])
    im.save(f"{d}/palette.gif")
if not os.path.exists(f"{d}/scan-1bit.png"):
    im = Image.new("1", (32768, 16384), 1)
    im.paste(0, (1000, 1000, 31000, 1100))
    im.save(f"{d}/scan-1bit.png", optimize=False)
PY
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
printf '%s: median of %d runs, drawn 300 wide\n' "$(date -u +%FT%TZ)" "$runs"
for f in white-g4.tif palette.gif scan-1bit.png; do
    for ((r = 0; r < runs; ++r)); do
        /usr/bin/time -f '%e %M' -o "$out/t" "$cli" --width 300 "$dir/$f" "$out/o.bmp" >/dev/null 2>"$out/err" ||
            { echo "compact.sh: $f failed: $(cat "$out/err")" >&2; exit 1; }
        cat "$out/t"
    done | sort -n | awk -v f="$f" -v size="$(stat -c %s "$dir/$f")" '
        { t[NR] = $1; m[NR] = $2 }
        END { mid = int((NR + 1) / 2); printf "%-14s %10d bytes  %.2f s  %6.1f MiB peak\n", f, size, t[mid], m[mid] / 1024 }'
done
