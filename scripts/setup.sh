#!/usr/bin/env bash
# Installs the Debian packages the project needs: `setup.sh run` for building and
# starting the program, `setup.sh test` for that plus what the tests use.
# Runs apt-get only when something is missing; uses sudo when not root.
set -euo pipefail

mode=${1:-run}
packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-translations-l10n qt6-l10n-tools qt6-tools-dev fonts-ipafont-gothic fonts-dejavu-core
  libspng-dev libjpeg62-turbo-dev libturbojpeg0-dev libgif-dev libtiff-dev libcairo2-dev
)
if [ "$mode" = test ]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    xvfb xdotool x11-utils imagemagick python3-pil desktop-file-utils clang-format
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
"${as_root[@]}" apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
