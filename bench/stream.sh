#!/bin/bash
# The whole job on pictures too big to hold twice: a 236 MP baseline JPEG (17700 x 13334,
# quality 90) and a 207 MP RGB PNG (19200 x 10800), each drawn to width 1280 and written as
# BMP by imageresize-cli (this build, and an older one when BASE names it) and by Qt's route
# (bench/qt_route). Prints each tool's median wall time, its ratio to Qt's median, and its
# peak resident memory (/usr/bin/time). Targets: the JPEG at most 300 MiB and 0.6 x Qt's
# time; the PNG at most 300 MiB.
#
#   bench/stream.sh                          (BUILD=build-bench, RUNS=3, DIR=/tmp/s22-bench)
#   BUILD=build/release BASE=/work/base/build/cli/imageresize-cli bench/stream.sh
#
# The pictures are made once in DIR (a few minutes; about 1.5 GB of memory while Pillow
# enlarges them) from the wallpapers of Debian's plasma-workspace-wallpapers. Needs
# /usr/bin/time and python3-pil.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build-bench}
case $build in /*) ;; *) build=$here/$build ;; esac
dir=${DIR:-/tmp/s22-bench}
runs=${RUNS:-3}
width=${WIDTH:-1280}
cli=$build/cli/imageresize-cli
qt=$build/bench/qt_route
wallpaper=${WALLPAPER:-/usr/share/wallpapers/Volna/contents/images/5120x2880.jpg}
for tool in "$cli" "$qt" /usr/bin/time /usr/bin/python3; do
    [ -x "$tool" ] || { echo "stream.sh: $tool is missing" >&2; exit 1; }
done
[ -f "$wallpaper" ] || { echo "stream.sh: no $wallpaper (apt-get install plasma-workspace-wallpapers)" >&2; exit 1; }
mkdir -p "$dir"

make_picture() {  # output width height
    [ -s "$1" ] && return
    /usr/bin/python3 - "$wallpaper" "$1" "$2" "$3" <<'PY'
import sys
from PIL import Image
Image.MAX_IMAGE_PIXELS = None
source, out, w, h = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
big = Image.open(source).convert("RGB").resize((w, h), Image.BICUBIC)
if out.endswith(".jpg"):
    big.save(out + ".part", "JPEG", quality=90)
else:
    big.save(out + ".part", "PNG", compress_level=6)
PY
    mv "$1.part" "$1"
}
make_picture "$dir/big-baseline.jpg" 17700 13334
make_picture "$dir/big.png" 19200 10800

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
tools="ours qt"
[ -n "${BASE:-}" ] && tools="ours base qt"

run_tool() {  # tool input output
    case $1 in
        ours) "$cli" --width "$width" "$2" "$3" ;;
        base) "$BASE" --width "$width" "$2" "$3" ;;
        qt) "$qt" "$2" "$3" "$width" ;;
    esac
}

printf '%s: %d rounds, width %d, %s cores\n' "$(date -u +%FT%TZ)" "$runs" "$width" "$(nproc)"
for f in big-baseline.jpg big.png; do
    input=$dir/$f
    rm -f "$out"/*.log
    for ((r = 0; r < runs; ++r)); do
        for t in $tools; do
            /usr/bin/time -f '%e %M' -o "$out/time" bash -c "$(declare -f run_tool); cli='$cli' qt='$qt' \
                BASE='${BASE:-}' width=$width run_tool $t '$input' '$out/$t.bmp'" >/dev/null 2>"$out/err" ||
                { echo "stream.sh: $t failed on $f: $(cat "$out/err")" >&2; exit 1; }
            tail -n1 "$out/time" >>"$out/$t.log"
        done
    done
    if [ -n "${BASE:-}" ] && ! cmp -s "$out/ours.bmp" "$out/base.bmp"; then
        echo "stream.sh: this build and $BASE wrote different BMPs for $f" >&2
        exit 1
    fi
    echo
    echo "$f ($(stat -c %s "$input") bytes, $("$cli" --info "$input" | awk '{print $1 " x " $2}'))"
    /usr/bin/python3 - "$out" $tools <<'PY'
import statistics, sys
out, tools = sys.argv[1], sys.argv[2:]
runs = {t: [tuple(map(float, line.split())) for line in open(f"{out}/{t}.log")] for t in tools}
qt = statistics.median(s for s, _ in runs["qt"])
for t in tools:
    seconds = statistics.median(s for s, _ in runs[t])
    peak = max(kib for _, kib in runs[t]) / 1024
    print(f"  {t:5s} {seconds:7.2f} s  {seconds / qt:5.2f} x qt  {peak:7.0f} MiB peak")
PY
done
