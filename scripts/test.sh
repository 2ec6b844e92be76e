#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test twice: once in
# an optimised build and once under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test
jobs=$(nproc)

# Every C++ file as .clang-format has it; the list of those that are not fails the run.
# The files are git's where this is a checkout, else (a source tarball, or no git) the
# sources found in the project's folders.
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$PWD" ]; then
  sources=$(git ls-files '*.cpp' '*.h')
else
  sources=$(find app widgets imaging cli tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
fi
unformatted=$(while read -r f; do clang-format "$f" | cmp -s - "$f" || echo "$f"; done <<<"$sources")
if [ -n "$unformatted" ]; then
  echo "Not formatted (run clang-format -i on them):" $unformatted >&2
  exit 1
fi

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs"
(cd build/release && ctest --output-on-failure -j "$jobs")

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIMAGERESIZE_SANITIZE=ON -DIMAGERESIZE_BENCH=OFF >/dev/null
cmake --build build/sanitize -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/sanitize && ctest --output-on-failure -j "$jobs")
