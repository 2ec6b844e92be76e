#!/usr/bin/env bash
# The command-line program end to end: sizes by the height rule, exit codes, messages,
# and nothing written when something fails.
set -u
cli=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # description, then a command that must succeed
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

/usr/bin/python3 - "$work" <<'PY'
import sys
from PIL import Image
d = sys.argv[1]
Image.new("RGB", (800, 600), (10, 120, 200)).save(f"{d}/photo.png")
Image.new("RGBA", (300, 200), (255, 0, 0, 128)).save(f"{d}/half.png")
Image.new("RGB", (3, 1), (0, 0, 0)).save(f"{d}/strip.png")
open(f"{d}/junk.png", "wb").write(b"\x89PNG\r\n\x1a\nnot really")
from PIL import ImageFilter
noise = Image.effect_noise((1600, 1200), 60).filter(ImageFilter.GaussianBlur(2))
grad = Image.linear_gradient("L").resize((1600, 1200))
shot = Image.merge("RGB", (noise, grad, Image.blend(noise, grad, 0.5)))
shot.save(f"{d}/shot.jpg", quality=90)
shot.save(f"{d}/shot-progressive.jpg", quality=90, progressive=True)
PY

check "--info prints width, height and format" test "$("$cli" --info "$work/photo.png")" = "800 600 png"
"$cli" --width 400 "$work/photo.png" "$work/out.bmp"
check "a resize exits 0" test $? -eq 0
check "the output is 400 x 300 BMP" test "$("$cli" --info "$work/out.bmp")" = "400 300 bmp"
"$cli" "$work/half.png" "$work/same.bmp"
check "without --width the picture keeps its own size" test "$("$cli" --info "$work/same.bmp")" = "300 200 bmp"
"$cli" --width 300 "$work/half.png" "$work/h.bmp"
check "the height rule cuts 300 x 200 at width 300 to 199" test "$("$cli" --info "$work/h.bmp")" = "300 199 bmp"

err=$("$cli" --width 3 "$work/strip.png" "$work/zero.bmp" 2>&1 >/dev/null); rc=$?
check "a height of 0 exits 1" test $rc -eq 1
check "... says why" grep -q "no pixels" <<<"$err"
check "... and writes nothing" test ! -e "$work/zero.bmp"
for w in 0 -5; do
  "$cli" --width "$w" "$work/photo.png" "$work/w$w.bmp" 2>/dev/null
  check "width $w exits 1 and writes nothing" test $? -eq 1 -a ! -e "$work/w$w.bmp"
done

err=$("$cli" --info "$work/junk.png" 2>&1); rc=$?
check "an undecodable file exits 1 with one line" test $rc -eq 1 -a "$(wc -l <<<"$err")" -eq 1
err=$("$cli" --info "$work/absent.png" 2>&1); rc=$?
check "a missing file exits 1 naming it" test $rc -eq 1
check "... naming it" grep -q "absent.png" <<<"$err"

echo previous >"$work/keep.bmp"
"$cli" "$work/junk.png" "$work/keep.bmp" 2>/dev/null
check "a failed decode leaves an existing output untouched" test "$(cat "$work/keep.bmp")" = previous
err=$("$cli" "$work/photo.png" "$work/no/such/dir/out.bmp" 2>&1); rc=$?
check "an unwritable output exits 1" test $rc -eq 1
check "... naming the path" grep -q "no/such/dir/out.bmp" <<<"$err"
check "no stray temporary files" test "$(find "$work" -name '.*.XXXXXX' -o -name '.out.bmp.*' | wc -l)" -eq 0

"$cli" --width 2>/dev/null; check "a bad command line exits 2" test $? -eq 2

# --fast decodes a JPEG at a reduced scale: the same size, close to the exact output.
for f in shot shot-progressive; do
  "$cli" --width 200 "$work/$f.jpg" "$work/$f-exact.bmp" && "$cli" --width 200 --fast "$work/$f.jpg" "$work/$f-fast.bmp"
  check "--fast on $f.jpg exits 0" test $? -eq 0
  check "... at the exact output's size" test "$("$cli" --info "$work/$f-fast.bmp")" = "200 150 bmp"
  psnr=$(/usr/bin/compare -metric PSNR "$work/$f-exact.bmp" "$work/$f-fast.bmp" null: 2>&1)
  check "... within 45 dB of it (PSNR $psnr)" /usr/bin/python3 -c "import sys; sys.exit(not float('$psnr') >= 45)"
done
"$cli" --width 400 --fast "$work/photo.png" "$work/fast.bmp"
check "--fast leaves a PNG's output exact" cmp -s "$work/out.bmp" "$work/fast.bmp"

echo "cli: $failures failed"
[ "$failures" -eq 0 ]
