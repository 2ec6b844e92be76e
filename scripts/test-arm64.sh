#!/usr/bin/env bash
# The portability check: cross-builds the program and its tests for arm64 Linux from
# Debian's multiarch packages and runs every test under qemu-user, the script tests
# through it too, and checks that the arm64 command-line program writes the same bytes
# as this machine's. The optimised build only: the sanitizers' leak checker cannot run
# under qemu-user (it needs ptrace).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh arm64
jobs=$(nproc)

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs" --target imageresize-cli
cmake -S . -B build/arm64 -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DIMAGERESIZE_HOST_CLI="$PWD/build/release/cli/imageresize-cli" >/dev/null
cmake --build build/arm64 -j "$jobs"
(cd build/arm64 && ctest --output-on-failure -j "$jobs")
