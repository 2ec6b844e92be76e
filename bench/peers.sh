#!/bin/bash
# Times the whole job (decode a photo, resize it to width 1280, write a BMP) for
# imageresize-cli (exact, and --fast) beside Qt's own route, vips, Pillow and ImageMagick,
# on the same files. For --fast it also prints the PSNR of its output against the exact one.
# Runs are interleaved (one of each tool per round, in a rotating order) so the ratios
# to Qt's route are paired within a round; the report gives each tool's median time,
# the median of its per-round ratios to Qt, and its peak resident memory.
#
#   bench/peers.sh [PHOTO_DIR]      (default $IMAGERESIZE_PHOTOS, else /tmp/imageresize-photos)
#   RUNS=15 BUILD=build-bench bench/peers.sh
#   TOOLS="ours fast qt" WIDTH=640 bench/peers.sh   (a subset, qt always included; another width)
#
# Needs: the build's imageresize-cli and qt_route, /usr/bin/time, libvips-tools,
# python3-pil (Debian's /usr/bin/python3) and imagemagick.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-${IMAGERESIZE_PHOTOS:-/tmp/imageresize-photos}}
build=${BUILD:-build-bench}
case $build in /*) ;; *) build=$here/$build ;; esac
runs=${RUNS:-11}
width=${WIDTH:-1280}
cli=$build/cli/imageresize-cli
qt=$build/bench/qt_route
files=${FILES:-"photo-baseline.jpg photo-progressive.jpg photo.png photo-alpha.png"}

tools=${TOOLS:-"ours fast qt vips pillow magick"}
case " $tools " in *" qt "*) ;; *) tools="$tools qt" ;; esac
needs="$cli $qt /usr/bin/time /usr/bin/python3 /usr/bin/compare"
case " $tools " in *" vips "*) needs="$needs /usr/bin/vips" ;; esac
case " $tools " in *" magick "*) needs="$needs /usr/bin/convert" ;; esac
for tool in $needs; do
    [ -x "$tool" ] || { echo "peers.sh: $tool is missing" >&2; exit 1; }
done
/usr/bin/python3 -c 'import PIL' 2>/dev/null || { echo "peers.sh: /usr/bin/python3 has no PIL (apt-get install python3-pil)" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

pillow='import sys
from PIL import Image
im = Image.open(sys.argv[1])
w = int(sys.argv[3])
im.resize((w, im.height * w // im.width), Image.LANCZOS).save(sys.argv[2], "BMP")'

run_tool() {  # tool input output
    case $1 in
        ours) "$cli" --width "$width" "$2" "$3" ;;
        fast) "$cli" --width "$width" --fast "$2" "$3" ;;
        qt) "$qt" "$2" "$3" "$width" ;;
        vips) /usr/bin/vips resize "$2" "$3" "$(/usr/bin/python3 -c "print($width / $(/usr/bin/vipsheader -f width "$2"))")" ;;
        pillow) /usr/bin/python3 -c "$pillow" "$2" "$3" "$width" ;;
        magick) /usr/bin/convert "$2" -filter Lanczos -resize "${width}x" "$3" ;;
    esac
}

# One timed run: elapsed nanoseconds and peak RSS in KiB, appended to the tool's log.
time_tool() {  # tool input
    local t0 t1
    t0=$(date +%s%N)
    /usr/bin/time -f %M -o "$out/rss" bash -c "$(declare -f run_tool); cli='$cli' qt='$qt' width=$width pillow='$pillow' run_tool $1 '$2' '$out/$1.bmp'" \
        >/dev/null 2>"$out/err" || { echo "peers.sh: $1 failed on $2: $(cat "$out/err")" >&2; exit 1; }
    t1=$(date +%s%N)
    echo "$(( (t1 - t0) / 1000 )) $(tail -n1 "$out/rss")" >>"$out/$1.log"
}

printf '%s: %d rounds, width %d, %s\n' "$(date -u +%FT%TZ)" "$runs" "$width" "$(nproc) cores"
for f in $files; do
    input=$dir/$f
    [ -f "$input" ] || { echo "peers.sh: no $input; run bench/get_photos.sh" >&2; exit 1; }
    rm -f "$out"/*.log "$out"/*.bmp
    for t in $tools; do time_tool "$t" "$input"; rm -f "$out/$t.log"; done  # warm the caches
    set -- $tools
    for ((r = 0; r < runs; ++r)); do
        for t in "$@"; do time_tool "$t" "$input"; done
        set -- "${@:2}" "$1"  # rotate who goes first
    done
    echo
    echo "$f ($(stat -c %s "$input") bytes, $("$cli" --info "$input" | awk '{print $1 " x " $2}'))"
    /usr/bin/python3 - "$out" $tools <<'PY'
import statistics, sys
out, tools = sys.argv[1], sys.argv[2:]
logs = {t: [tuple(map(int, l.split())) for l in open(f"{out}/{t}.log")] for t in tools}
qt = [us for us, _ in logs["qt"]]
print(f"  {'tool':8} {'median ms':>10} {'ratio to qt':>12} {'peak RSS MiB':>13}")
for t in tools:
    us = [u for u, _ in logs[t]]
    ratio = statistics.median(a / b for a, b in zip(us, qt))
    rss = max(k for _, k in logs[t]) / 1024
    print(f"  {t:8} {statistics.median(us) / 1000:10.1f} {ratio:11.2f}x {rss:13.1f}")
PY
    if [ -f "$out/ours.bmp" ] && [ -f "$out/fast.bmp" ]; then
        echo "  fast vs ours: PSNR $(/usr/bin/compare -metric PSNR "$out/ours.bmp" "$out/fast.bmp" null: 2>&1) dB"
    fi
done
