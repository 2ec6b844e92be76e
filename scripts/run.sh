#!/usr/bin/env bash
# Installs what the program needs, builds it and starts the window.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh run
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DIMAGERESIZE_TESTS=OFF -DIMAGERESIZE_BENCH=OFF >/dev/null
cmake --build build/run --target imageresize imageresize-cli
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display here: the window needs X11 or Wayland. The command-line program is build/run/cli/imageresize-cli." >&2
  exit 1
fi
exec build/run/app/imageresize "$@"
