#!/usr/bin/env bash
# Installs the Debian packages the project needs: `setup.sh run` for building and
# starting the program, `setup.sh test` for that plus what the tests use, `setup.sh arm64`
# for the `test` set plus the arm64 cross build (scripts/test-arm64.sh).
# Runs apt-get only when something is missing; uses sudo when not root.
set -euo pipefail

mode=${1:-run}
packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-translations-l10n qt6-l10n-tools qt6-tools-dev fonts-ipafont-gothic fonts-dejavu-core fonts-symbola
  libspng-dev libdeflate-dev zlib1g-dev libjpeg62-turbo-dev libturbojpeg0-dev libgif-dev libtiff-dev libcairo2-dev
)
if [ "$mode" = test ] || [ "$mode" = arm64 ]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    xvfb xdotool x11-utils imagemagick python3-pil desktop-file-utils clang-format locales
  )
fi
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
if [ "$mode" = arm64 ]; then
  # The cross compilers, the emulator, and every library above for arm64, installed beside
  # the amd64 ones (multiarch).
  dpkg --print-foreign-architectures | grep -qx arm64 || "${as_root[@]}" dpkg --add-architecture arm64
  packages+=(crossbuild-essential-arm64 qemu-user)
  for p in "${packages[@]}"; do
    if [[ $p == *-dev ]]; then packages+=("$p:arm64"); fi
  done
fi

# The message tests also run under these locales (a Japanese one in each codeset, and one
# without a catalogue of ours); each skips when its locale is not there.
make_locales() {
  [ "$mode" = test ] || [ "$mode" = arm64 ] || return 0
  local wanted=("ja_JP UTF-8 ja_JP.utf8" "ja_JP EUC-JP ja_JP.eucjp" "de_DE UTF-8 de_DE.utf8")
  for w in "${wanted[@]}"; do
    read -r input charmap name <<<"$w"
    locale -a 2>/dev/null | grep -qx "$name" && continue
    echo "Making the locale $input.$charmap"
    "${as_root[@]}" localedef -i "$input" -f "$charmap" "$input.$charmap" || echo "(could not make $input.$charmap)"
  done
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
make_locales
