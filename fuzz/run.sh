#!/usr/bin/env bash
# One fuzzing session for one decoder, start to finish:
#
#   fuzz/run.sh [--cost] FORMAT MINUTES [JOBS]
#
# With --cost the session runs the cost-only target instead (fuzz_cost: no sanitizer, the
# library at -O2, decode plus the window's 300-wide draw, built in build/fuzz-cost) with
# the limits the data rule promises: 1 s and 1 GiB an input. Its corpus and findings are
# kept apart (build/fuzz-runs/cost-FORMAT, tests/crashers/FORMAT_fuzz-cost_KIND_HASH.EXT).
#
# FORMAT is bmp, ico, png, jpeg, gif, tiff, emf or wmf. Builds the libFuzzer target with
# clang (build/fuzz), keeps the target to that decoder (IMAGERESIZE_FUZZ_FORMAT), seeds it
# from that format's files in tests/fixtures, tests/crashers and ../shared/corpus (GIF
# and ICO seeds are made with Pillow, as the folders hold few), and runs JOBS processes
# (default 1) for MINUTES of wall-clock time with the limits the decoders promise: 2 GiB
# of memory and 2 s an input. The corpus it grows stays in build/fuzz-runs/FORMAT/corpus
# for the next session. Every finding (crash, leak, oom, timeout, slow unit) is copied
# to tests/crashers/ as FORMAT_fuzz_KIND_HASH.EXT, and the last line sums the session up.
# Exits 0 when nothing was found, 1 when something was, 2 on a usage or build error.
set -eu

usage() {
  echo "usage: fuzz/run.sh [--cost] FORMAT MINUTES [JOBS]   (FORMAT: bmp ico png jpeg gif tiff emf wmf)" >&2
  exit 2
}
cost=0
if [ "${1:-}" = --cost ]; then
  cost=1
  shift
fi
[ $# -ge 2 ] && [ $# -le 3 ] || usage
format=$1 minutes=$2 jobs=${3:-1}
case $format in
  bmp) patterns=("*.bmp" "*.dib") ext=bmp ;;
  ico) patterns=("*.ico" "*.cur") ext=ico ;;
  png) patterns=("*.png") ext=png ;;
  jpeg) patterns=("*.jpg" "*.jpeg") ext=jpg ;;
  gif) patterns=("*.gif") ext=gif ;;
  tiff) patterns=("*.tif" "*.tiff") ext=tif ;;
  emf) patterns=("*.emf") ext=emf ;;
  wmf) patterns=("*.wmf") ext=wmf ;;
  *) usage ;;
esac
[[ $minutes =~ ^[0-9]+$ && $minutes -gt 0 && $jobs =~ ^[0-9]+$ && $jobs -gt 0 ]] || usage

root=$(cd "$(dirname "$0")/.." && pwd)
corpus_dir=${IMAGERESIZE_CORPUS:-$root/../shared/corpus}
if [ $cost -eq 1 ]; then
  build=$root/build/fuzz-cost target=fuzz_cost option=IMAGERESIZE_FUZZ_COST
  work=$root/build/fuzz-runs/cost-$format tag=fuzz-cost
  limits=(-rss_limit_mb=1024 -timeout=1)
else
  build=$root/build/fuzz target=fuzz_decode option=IMAGERESIZE_FUZZ
  work=$root/build/fuzz-runs/$format tag=fuzz
  limits=(-rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=2 -report_slow_units=2)
fi

# Sessions for several formats may start at once; one builds while the others wait.
build_target() {
  if ! command -v clang++ >/dev/null; then
    echo "fuzz/run.sh: clang is needed (apt-get install clang libclang-rt-14-dev)" >&2
    exit 2
  fi
  mkdir -p "$root/build"
  exec 9>"$build.lock"
  flock 9
  cmake -S "$root" -B "$build" -G Ninja -D$option=ON -DIMAGERESIZE_GUI=OFF -DIMAGERESIZE_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build "$build" --target $target >/dev/null
  flock -u 9
}

# Links every seed of the format into one folder, named by its content so that the same
# file met twice is one seed.
gather_seeds() {
  rm -rf "$work/seeds"
  mkdir -p "$work/seeds" "$work/corpus"
  local folders=("$root/tests/fixtures" "$root/tests/crashers")
  [ -d "$corpus_dir" ] && folders+=("$corpus_dir")
  local args=() p
  for p in "${patterns[@]}"; do args+=(-iname "$p" -o); done
  find "${folders[@]}" -type f \( "${args[@]::${#args[@]}-1}" \) -print0 |
    while IFS= read -r -d '' f; do cp "$f" "$work/seeds/$(sha1sum <"$f" | cut -c1-16).$ext"; done
  case $format in gif | ico) make_seeds ;; esac
}

# A few GIFs and icons to get those decoders past their headers.
make_seeds() {
  /usr/bin/python3 - "$work/seeds" "$format" <<'PY' || echo "fuzz/run.sh: Pillow is missing; no $format seeds made" >&2
import sys
from PIL import Image
out, fmt = sys.argv[1], sys.argv[2]
base = Image.radial_gradient("L").resize((24, 16)).convert("RGB")
if fmt == "gif":
    for colours in (2, 16, 256):
        base.quantize(colours).save(f"{out}/made_{colours}.gif", interlace=False)
    base.quantize(16).save(f"{out}/made_interlaced.gif", interlace=True)
    rgba = base.convert("RGBA")
    rgba.putpixel((0, 0), (0, 0, 0, 0))
    rgba.save(f"{out}/made_transparent.gif")
    frames = [base.quantize(8), base.rotate(90).quantize(8)]
    frames[0].save(f"{out}/made_frames.gif", save_all=True, append_images=frames[1:], duration=50)
else:
    rgba = base.convert("RGBA").resize((32, 32))
    rgba.save(f"{out}/made_png_entries.ico", sizes=[(16, 16), (32, 32)])
    rgba.save(f"{out}/made_bmp_entry.ico", sizes=[(16, 16)], bitmap_format="bmp")
    base.resize((32, 32)).convert("P").save(f"{out}/made_palette.ico", sizes=[(32, 32)], bitmap_format="bmp")
PY
}

run_fuzzer() {
  rm -rf "$work/artifacts"
  mkdir -p "$work/artifacts"
  # Findings are kept by the artifact prefix; fork mode goes on past each one.
  (cd "$work" && IMAGERESIZE_FUZZ_FORMAT=$format LSAN_OPTIONS=suppressions=$root/tests/lsan.supp \
    "$build/fuzz/$target" -fork="$jobs" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
    "${limits[@]}" -max_len=65536 \
    -max_total_time=$((minutes * 60)) -artifact_prefix="$work/artifacts/" \
    corpus seeds >"$work/log.txt" 2>&1) || true
}

# Copies each finding into tests/crashers under a name that says where it came from;
# one that is there already (a seed that still troubles its decoder) is counted, not copied.
found=0
keep_findings() {
  local f kind sum name
  for f in "$work"/artifacts/*; do
    [ -f "$f" ] || continue
    found=$((found + 1))
    sum=$(sha1sum <"$f" | cut -c1-40)
    name=$(sha1sum "$root"/tests/crashers/* | grep "^$sum" | head -1 | sed 's|.*/||')
    if [ -n "$name" ]; then
      echo "finding: already in tests/crashers/ as $name"
      continue
    fi
    kind=${f##*/}
    kind=${kind%-*}
    name=${format}_${tag}_${kind//_/-}_${sum:0:12}.$ext
    cp "$f" "$root/tests/crashers/$name"
    echo "finding: tests/crashers/$name"
  done
}

build_target
gather_seeds
started=$(date +%s)
run_fuzzer
keep_findings
execs=$(grep -oE 'exec/s:? [0-9]+' "$work/log.txt" | tail -1 | grep -o '[0-9]*$' || echo 0)
total=$(grep -oE '#[0-9]+' "$work/log.txt" | tail -1 | tr -d '#' || echo 0)
echo "$tag $format: $(( ($(date +%s) - started) / 60 )) min x $jobs jobs, $total runs ($execs/s at the end)," \
  "corpus $(find "$work/corpus" -type f | wc -l) inputs, $found findings; log in ${work#"$root"/}/log.txt"
[ "$found" -eq 0 ]
