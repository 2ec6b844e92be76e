#!/usr/bin/env bash
# The same BMP from two builds of the command-line program (this machine's and a cross
# build's, run through its emulator): every format at several widths, byte for byte, with
# the same exit status.
set -u
host=$1
other=$2
fixtures=$(cd "$(dirname "$0")/fixtures" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Pictures with detail at every scale, from a fixed seed: a photo-like RGB picture, the
# same with a varying alpha, a palette version with its dithering, and a 16-bit grey one.
/usr/bin/python3 - "$work" <<'PY'
import random, sys
from PIL import Image, ImageFilter
d = sys.argv[1]
rng = random.Random(25)
w, h = 900, 600
noise = Image.frombytes("L", (w, h), bytes(rng.randrange(256) for _ in range(w * h))).filter(ImageFilter.GaussianBlur(1))
grad = Image.linear_gradient("L").resize((w, h))
photo = Image.merge("RGB", (noise, grad, Image.blend(noise, grad, 0.5)))
photo.save(f"{d}/photo.jpg", quality=90)
photo.save(f"{d}/photo-progressive.jpg", quality=90, progressive=True)
photo.save(f"{d}/photo.png")
Image.merge("RGBA", (*photo.split(), Image.blend(grad, noise, 0.3))).save(f"{d}/alpha.png")
photo.convert("P").save(f"{d}/palette.gif")
Image.blend(noise, grad, 0.5).convert("I").point(lambda v: v * 257).convert("I;16").save(f"{d}/grey16.tif")
PY

failures=0
runs=0
for input in "$work"/*.* "$fixtures"/*.{jpg,png,tif,gif,emf,wmf}; do
  [ -e "$input" ] || continue
  for args in "" "--width 37" "--width 299" "--width 300" "--width 301" "--width 1500" "--width 300 --fast"; do
    "$host" $args "$input" "$work/host.bmp" 2>/dev/null; a=$?
    "$other" $args "$input" "$work/other.bmp" 2>/dev/null; b=$?
    runs=$((runs + 1))
    if [ $a -ne $b ] || { [ $a -eq 0 ] && ! cmp -s "$work/host.bmp" "$work/other.bmp"; }; then
      echo "FAILED: ${input##*/} ${args:-at its own size}: exit $a and $b, or the BMPs differ"
      failures=$((failures + 1))
    fi
    rm -f "$work/host.bmp" "$work/other.bmp"
  done
done
echo "same pixels: $runs runs, $failures differ"
[ $failures -eq 0 ] && [ $runs -gt 0 ]
