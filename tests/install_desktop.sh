#!/usr/bin/env bash
# The installed desktop entry starts the installed program: Exec is the bare name in a
# bin folder every session searches, else the full path, quoted where it must be.
#     install_desktop.sh BUILD WORK CMAKE
set -uo pipefail
build=$1 work=$2 cmake=$3
rm -rf "$work" && mkdir -p "$work"
failed=0
# prefix | DESTDIR | the Exec line expected
check() {
  local prefix=$1 destdir=$2 expected=$3
  if ! DESTDIR=$destdir "$cmake" --install "$build" --prefix "$prefix" >/dev/null; then
    echo "install into $prefix failed"; failed=1; return
  fi
  local entry=$destdir$prefix/share/applications/imageresize.desktop
  local got; got=$(grep '^Exec=' "$entry")
  if [[ $got != "$expected" ]]; then echo "prefix $prefix: $got, expected $expected"; failed=1; fi
  if command -v desktop-file-validate >/dev/null && ! desktop-file-validate "$entry"; then failed=1; fi
}
check /usr "$work/staged" 'Exec=imageresize'
check /usr/local "$work/staged" 'Exec=imageresize'
check "$work/home/.local" "" "Exec=$work/home/.local/bin/imageresize"
check "$work/my apps" "" "Exec=\"$work/my apps/bin/imageresize\""
check "$work/a\$b\"c" "" "Exec=\"$work/a\\\\\$b\\\\\"c/bin/imageresize\""
exit $failed
