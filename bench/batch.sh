#!/bin/bash
# Times a batch: 200 wallpaper-size JPEGs resized to width 320, by one `imageresize-cli -o`
# call against GNU parallel running the one-file form once a file, both on the same cores.
# Runs are interleaved (the two alternate, each round the other first) and the report
# gives each one's median and the median of the per-round ratios. Before timing, the two
# outputs are compared file by file: they must be the same bytes.
#
#   bench/batch.sh [DIR]           (the JPEGs; default /tmp/imageresize-batch, made once)
#   CORES=6 RUNS=7 BUILD=build/release bench/batch.sh
#
# The JPEGs are made from Debian's plasma-workspace-wallpapers (each picture at least 2560
# wide, re-encoded at a few qualities so that no two files are the same) and never
# committed. Needs: parallel, imagemagick, util-linux's taskset.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-/tmp/imageresize-batch}
build=${BUILD:-build/release}
case $build in /*) ;; *) build=$here/$build ;; esac
cli=$build/cli/imageresize-cli
runs=${RUNS:-7}
cores=${CORES:-$(nproc)}
count=200
width=320
for tool in "$cli" /usr/bin/parallel /usr/bin/convert /usr/bin/taskset; do
    [ -x "$tool" ] || { echo "batch.sh: $tool is missing" >&2; exit 1; }
done
cpus=0-$((cores - 1))

if [ "$(find "$dir" -name '*.jpg' 2>/dev/null | wc -l)" -ne $count ]; then
    mkdir -p "$dir"
    mapfile -t sources < <(find /usr/share/wallpapers -path '*/contents/images*' \( -name '*.jpg' -o -name '*.png' \) |
        sort | while read -r f; do
            [ "$(identify -format %w "$f" 2>/dev/null)" -ge 2560 ] 2>/dev/null && echo "$f"
        done | xargs md5sum | sort -u -k1,1 | awk '{print $2}')
    [ ${#sources[@]} -gt 0 ] || { echo "batch.sh: no wallpapers (apt-get install plasma-workspace-wallpapers)" >&2; exit 1; }
    for ((i = 0; i < count; ++i)); do
        printf '%s %s/%03d.jpg %d\n' "${sources[i % ${#sources[@]}]}" "$dir" "$i" $((80 + i / ${#sources[@]} % 15))
    done | parallel -j "$cores" --colsep ' ' /usr/bin/convert '{1}' -quality '{3}' '{2}'
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
mkdir "$out/ours" "$out/parallel"
ours() { taskset -c "$cpus" "$cli" -w $width -o "$out/ours/%s.bmp" "$dir"/*.jpg; }
theirs() { taskset -c "$cpus" parallel -j "$cores" "$cli" -w $width {} "$out/parallel/{/.}.bmp" ::: "$dir"/*.jpg; }
ours && theirs
for f in "$out"/ours/*.bmp; do
    cmp -s "$f" "$out/parallel/${f##*/}" || { echo "batch.sh: ${f##*/} differs between the two" >&2; exit 1; }
done
[ "$(find "$out/ours" -name "*.bmp" | wc -l)" -eq $count ] || { echo "batch.sh: not every file was written" >&2; exit 1; }

elapsed() {  # command: prints its wall time in ms
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || { echo "batch.sh: $1 failed" >&2; exit 1; }
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000000))
}
printf '%s: %d rounds, %d JPEGs (%s) to width %d on cores %s\n' "$(date -u +%FT%TZ)" "$runs" $count \
    "$("$cli" --info "$dir/000.jpg" | awk '{print $1 " x " $2}') and others" $width "$cpus"
for ((r = 0; r < runs; ++r)); do
    if ((r % 2)); then b=$(elapsed theirs); a=$(elapsed ours); else a=$(elapsed ours); b=$(elapsed theirs); fi
    echo "$a $b"
done | /usr/bin/python3 -c '
import statistics, sys
rows = [tuple(map(int, l.split())) for l in sys.stdin]
a, b = zip(*rows)
print(f"imageresize-cli -o        median {statistics.median(a)} ms  (min {min(a)}, max {max(a)})")
print(f"parallel + one-file form  median {statistics.median(b)} ms  (min {min(b)}, max {max(b)})")
print(f"time ratio (ours / parallel), median of rounds: {statistics.median(x / y for x, y in rows):.3f}")'
