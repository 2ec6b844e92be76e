#!/usr/bin/env bash
# The window program's end when its window is closed during the load of a big picture:
# from the load's end to the process being gone, and the steps in between.
#
#     bench/quit.sh [BUILD] [DIR] [RUNS]
#
# BUILD is a build folder with bench/quit_bench (default build/release); DIR holds the
# pictures preview.sh makes (default /tmp/imageresize-preview-bench; run it first): the
# 16000 x 16000 PNG (1 GiB of pixels once decoded) and the 4800 x 4600 BMP. RUNS runs each
# (default 5). With strace installed, one more run of the PNG shows how long the kernel
# takes to give back the picture's pages (the longest munmap).
set -euo pipefail
build=${1:-build/release}
dir=${2:-/tmp/imageresize-preview-bench}
runs=${3:-5}
for picture in "$dir/big.png" "$dir/big.bmp"; do
  [[ -s $picture ]] || { echo "no $picture: run bench/preview.sh first" >&2; exit 1; }
  echo "$picture"
  python3 - "$build/bench/quit_bench" "$picture" "$runs" <<'PY'
import re, subprocess, sys, time
bench, picture, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
for _ in range(runs):
    child = subprocess.Popen([bench, picture], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = child.stdout.read().decode()
    child.wait()
    gone = time.monotonic()  # the same clock as the program's steady_clock
    loaded = float(re.search(r"load ended at ([0-9.]+)", out).group(1))
    print("  %s; process gone %.1f ms after the load" % (out.splitlines()[0], (gone - loaded) * 1000))
PY
done
if command -v strace >/dev/null; then
  log=$(mktemp)
  strace -f -T -e trace=munmap -o "$log" "$build/bench/quit_bench" "$dir/big.png" >/dev/null 2>&1
  sort -t'<' -k2 -g "$log" | tail -1 | sed 's/^/  longest munmap (bytes, seconds): /'
  rm -f "$log"
fi
