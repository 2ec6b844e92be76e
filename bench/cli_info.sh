#!/usr/bin/env bash
# Times `imageresize-cli --info` on 30000 x 20000 pictures of every raster format that
# can hold that size, an 8000 x 8000 PNG turned by its eXIf chunk (and the metafile fixtures): --info reads the header only, so each
# run should take a few milliseconds whatever the picture's size. Target: well under
# 50 ms a run. Prints the median and the slowest of RUNS runs, and the peak RSS of one.
#
#   bench/cli_info.sh [CLI] [DIR]     CLI defaults to build/release/cli/imageresize-cli;
#                                     DIR keeps the made pictures between runs
#                                     (default /tmp/imageresize-info-bench)
# Needs Pillow (python3-pil) and about 4 GB of disk in DIR for the BMP and TIFF.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cli=${1:-$here/build/release/cli/imageresize-cli}
dir=${2:-/tmp/imageresize-info-bench}
runs=${RUNS:-21}
mkdir -p "$dir"

/usr/bin/python3 - "$dir" <<'PY'
import os, sys
from PIL import Image
Image.MAX_IMAGE_PIXELS = None
d = sys.argv[1]
w, h = 30000, 20000
jobs = [
    ("big.png", dict(format="PNG", compress_level=1)),
    ("big-baseline.jpg", dict(format="JPEG", quality=80)),
    ("big-progressive.jpg", dict(format="JPEG", quality=80, progressive=True)),
    ("big.bmp", dict(format="BMP")),
    ("big-lzw.tif", dict(format="TIFF", compression="tiff_lzw")),  # libtiff puts the directory last
    ("big.gif", dict(format="GIF")),
]
picture = None
for name, options in jobs:
    path = os.path.join(d, name)
    if os.path.exists(path):
        continue
    if picture is None:
        # A gradient, so that the files are not all trivially small.
        row = Image.linear_gradient("L").resize((w, 1))
        picture = Image.merge("RGB", [row.resize((w, h))] * 3)
    image = picture.convert("P") if options["format"] == "GIF" else picture
    image.save(path + ".part", **options)
    os.rename(path + ".part", path)

# An 8000 x 8000 PNG of one colour (about 200 KB) whose eXIf chunk turns it (Orientation 6):
# --info reads that chunk instead of decoding the picture.
path = os.path.join(d, "big-exif.png")
if not os.path.exists(path):
    exif = Image.Exif()
    exif[0x0112] = 6
    Image.new("RGB", (8000, 8000), (90, 140, 200)).save(path + ".part", format="PNG", exif=exif.tobytes())
    os.rename(path + ".part", path)
PY

median_ms() {  # the median and the slowest of $runs runs of: $cli --info FILE
  local file=$1 t0 t1 times=()
  for _ in $(seq "$runs"); do
    t0=$EPOCHREALTIME
    "$cli" --info "$file" >/dev/null
    t1=$EPOCHREALTIME
    times+=("$(echo "($t1 - $t0) * 1000" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -g |
    awk '{a[NR]=$1} END {printf "%.1f ms median, %.1f ms slowest", a[int((NR+1)/2)], a[NR]}'
}

printf '%-22s %12s  %-16s %s\n' file size "--info says" "time (of $runs runs), peak RSS"
for file in "$dir"/big*.* "$here"/tests/fixtures/emf_shapes.emf "$here"/tests/fixtures/wmf_shapes.wmf; do
  said=$("$cli" --info "$file")
  rss=$( { /usr/bin/time -f %M "$cli" --info "$file" >/dev/null; } 2>&1 )
  printf '%-22s %12s  %-16s %s, %s KiB\n' "$(basename "$file")" "$(stat -c %s "$file")" "$said" \
    "$(median_ms "$file")" "$rss"
done
