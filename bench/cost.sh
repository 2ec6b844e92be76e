#!/usr/bin/env bash
# Opens each crafted cost fixture (bench/cost_fixtures.py) and each small costly file of
# ../shared/findings with the CLI at width 300, as the window shows a picture, and prints
# its outcome, the wall time and the peak resident memory. Target: each is refused or
# written within 50 ms and 64 MiB, or costs what its pixels honestly cost.
#
#   bench/cost.sh [CLI] [DIR]     CLI defaults to build/release/cli/imageresize-cli; DIR
#                                 keeps the fixtures (default /tmp/imageresize-cost-bench)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cli=${1:-$here/build/release/cli/imageresize-cli}
dir=${2:-/tmp/imageresize-cost-bench}
mkdir -p "$dir/out"
/usr/bin/python3 "$here/bench/cost_fixtures.py" "$dir" >/dev/null
files=("$dir"/*.*)
[ -d "$here/../shared/findings" ] && files+=("$here"/../shared/findings/*.{jpg,gif,tif,emf,wmf})
printf '%-44s %-9s %8s %9s  %s\n' file outcome seconds "peak MiB" message
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  log=$(mktemp)
  set +e
  /usr/bin/time -f '%e %M' -o "$log.time" timeout 120 "$cli" --width 300 "$f" "$dir/out/picture.bmp" >"$log" 2>&1
  rc=$?
  set -e
  read -r seconds kib < <(tail -n 1 "$log.time") || true
  case $rc in 0) outcome=written ;; 124) outcome=timeout ;; *) outcome=refused ;; esac
  printf '%-44s %-9s %8s %9d  %s\n' "$(basename "$f")" "$outcome" "$seconds" "$((${kib:-0} / 1024))" \
    "$(tr '\n' ' ' <"$log" | cut -c1-90)"
  rm -f "$log" "$log.time"
done
