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
# One picture per format for --info against the decoded size; the JPEG and TIFF stand on
# their side (orientation 6), so the upright size swaps the stored one.
base = Image.new("RGB", (120, 80), (200, 30, 30))
exif = Image.Exif()
exif[274] = 6
base.save(f"{d}/turned.jpg", exif=exif)
base.save(f"{d}/turned.tif", tiffinfo={274: 6})
base.save(f"{d}/plain.gif")
base.save(f"{d}/plain.ico", sizes=[(16, 16), (48, 48), (32, 32)])
base.save(f"{d}/plain.bmp")
base.save(f"{d}/plain.tif")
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
# --info reads the header only; what it tells must be what a conversion decodes.
for f in turned.jpg turned.tif plain.gif plain.ico plain.bmp plain.tif photo.png; do
  told=$("$cli" --info "$work/$f" | cut -d' ' -f1,2)
  "$cli" "$work/$f" "$work/decoded.bmp"
  decoded=$("$cli" --info "$work/decoded.bmp" | cut -d' ' -f1,2)
  check "--info on $f tells the decoded size ($told)" test "$told" = "$decoded"
done
check "an orientation-6 JPEG is told upright" test "$("$cli" --info "$work/turned.jpg")" = "80 120 jpeg"

# Standard input and output.
check "--info - reads standard input" test "$("$cli" --info - <"$work/photo.png")" = "800 600 png"
check "--info - reads a pipe" test "$(cat "$work/photo.png" | "$cli" --info -)" = "800 600 png"
cat "$work/photo.png" | "$cli" --width 400 - "$work/from-stdin.bmp"
check "- as input converts a pipe" test "$("$cli" --info "$work/from-stdin.bmp")" = "400 300 bmp"
"$cli" --width 400 "$work/photo.png" - >"$work/redirected.bmp"
check "- as output writes a redirected file" test "$("$cli" --info "$work/redirected.bmp")" = "400 300 bmp"
check "- both ways through pipes" test "$(cat "$work/photo.png" | "$cli" --width 10 - - | "$cli" --info -)" = "10 7 bmp"
if [ -L /dev/stdout ]; then
  "$cli" "$work/half.png" /dev/stdout >"$work/devstdout.bmp"
  check "/dev/stdout as output stays a link" test -L /dev/stdout
  check "... and its file gets the BMP" test "$("$cli" --info "$work/devstdout.bmp")" = "300 200 bmp"
fi

err=$(timeout 10 "$cli" --info /dev/zero 2>&1); rc=$?
check "--info on an endless stream of no picture stops, exiting 1" test $rc -eq 1
check "... saying it is no picture" grep -q "/dev/zero: " <<<"$err"

# Folders, named as such.
mkdir "$work/folder"
err=$("$cli" --info "$work/folder" 2>&1); rc=$?
check "a folder as input exits 1" test $rc -eq 1
check "... and is named a folder" grep -q "folder: is a folder" <<<"$err"
err=$("$cli" "$work/photo.png" "$work/folder" 2>&1); rc=$?
check "a folder as output exits 1 saying so" test $rc -eq 1 -a -d "$work/folder"
check "... and is named a folder" grep -q "folder: is a folder" <<<"$err"

# Another picture format's name for the output is refused before anything is read.
for out in small.png small.JPG small.jpeg small.gif small.tif small.tiff small.ico small.emf small.wmf; do
  err=$("$cli" "$work/photo.png" "$work/$out" 2>&1); rc=$?
  check "an output named $out exits 2, writing nothing" test $rc -eq 2 -a ! -e "$work/$out"
  check "... saying it writes BMP files only" grep -q "writes BMP files only" <<<"$err"
done

# Exit 2 says what was wrong, then the usage.
while IFS='|' read -r args reason; do
  # shellcheck disable=SC2086
  err=$("$cli" $args 2>&1); rc=$?
  check "'$args' exits 2" test $rc -eq 2
  check "... saying '$reason'" grep -qF -- "$reason" <<<"$err"
  check "... and the usage" grep -q "^usage:" <<<"$err"
done <<'ROWS'
--width|--width needs a number
--width ten a.png b.bmp|--width needs a whole number, not ten
--bogus a.png b.bmp|unknown option --bogus
a.png|an input and an output file are needed
a.png b.bmp c.bmp|one name too many: c.bmp
--info|--info needs an input file
--info --width 5 a.png|--info takes no --width
-o|-o needs a template for the output names
-o out/%s.bmp|-o needs at least one input file
--info -o out/%s.bmp a.png|--info takes no -o
-o - a.png|-o cannot be standard output
-o out/%d.bmp a.png|use %s for the input's name and %% for %
-o out/%s.bmp -|-o reads files, not standard input
-w|--width needs a number
--width=x a.png b.bmp|--width needs a whole number, not x
ROWS

# A name that is not UTF-8 is read and written under exactly its bytes.
latin=$(printf 'lat\xe9')
cp "$work/photo.png" "$work/$latin.png"
"$cli" --width 100 "$work/$latin.png" "$work/$latin.bmp"
check "a name that is not UTF-8 is read and written" test -f "$work/$latin.bmp"
written=$(cd "$work" && printf '%s\n' lat*.bmp | od -An -tx1 | tr -d ' \n')
check "... under its own bytes" test "$written" = "6c6174e92e626d700a"
check "... and holds the picture" test "$("$cli" --info "$work/$latin.bmp")" = "100 75 bmp"

# The width and output options in their usual spellings give the same file.
"$cli" --width 40 "$work/photo.png" "$work/spelt.bmp"
for args in "-w 40" "-w40" "--width=40"; do
  rm -f "$work/spelling.bmp"
  # shellcheck disable=SC2086
  "$cli" $args "$work/photo.png" "$work/spelling.bmp"
  check "'$args' is --width 40" cmp -s "$work/spelt.bmp" "$work/spelling.bmp"
done
mkdir "$work/spell"
for args in "-o $work/spell/%s.bmp" "-o$work/spell/%s.bmp" "--output=$work/spell/%s.bmp" "--output $work/spell/%s.bmp"; do
  rm -f "$work/spell/photo.bmp"
  # shellcheck disable=SC2086
  "$cli" -w 40 $args "$work/photo.png"
  check "'$args' names the output by the template" cmp -s "$work/spelt.bmp" "$work/spell/photo.bmp"
done
cp "$work/photo.png" "$work/-dash.png"
(cd "$work" && "$cli" -w 40 -- -dash.png dash.bmp)
check "-- ends the options" cmp -s "$work/spelt.bmp" "$work/dash.bmp"

# The two-name form refuses to write over the file it reads, however the name is spelt.
cp "$work/plain.bmp" "$work/self.bmp"
ln "$work/self.bmp" "$work/self-hard.bmp"
ln -s self.bmp "$work/self-link.bmp"
for out in "$work/self.bmp" "$work/./self.bmp" "$work/self-hard.bmp" "$work/self-link.bmp"; do
  err=$("$cli" --width 10 "$work/self.bmp" "$out" 2>&1); rc=$?
  check "IN and OUT the same file ($out) exits 1" test $rc -eq 1
  check "... saying so" grep -q "are the same file; nothing written" <<<"$err"
  check "... and the picture is untouched" cmp -s "$work/plain.bmp" "$work/self.bmp"
done
"$cli" -w 10 - "$work/from-self.bmp" <"$work/self.bmp"
check "standard input to another file is no clash" test "$("$cli" --info "$work/from-self.bmp")" = "10 6 bmp"
"$cli" --width 10 - - <"$work/self.bmp" 1<>"$work/self.bmp" 2>/dev/null
check "standard input and output on the same file are refused" cmp -s "$work/plain.bmp" "$work/self.bmp"

# Batch: each output is what the one-file form writes for its input.
mkdir "$work/batch"
err=$("$cli" --width 120 -o "$work/batch/%s.bmp" "$work/photo.png" "$work/half.png" "$work/shot.jpg" \
  "$work/plain.gif" "$work/turned.tif" 2>&1); rc=$?
check "a batch exits 0" test $rc -eq 0
check "... and off a terminal writes nothing on stderr" test -z "$err"
for f in photo.png half.png shot.jpg plain.gif turned.tif; do
  "$cli" --width 120 "$work/$f" "$work/one.bmp"
  check "... $f is as the one-file form writes it" cmp -s "$work/one.bmp" "$work/batch/${f%.*}.bmp"
done
mkdir "$work/fastbatch"
"$cli" --width 120 --fast -o "$work/fastbatch/%s-%%.bmp" "$work/shot.jpg"
"$cli" --width 120 --fast "$work/shot.jpg" "$work/one.bmp"
check "--fast in a batch is the one-file --fast, %% a %" cmp -s "$work/one.bmp" "$work/fastbatch/shot-%.bmp"

# One failing file is one line; the others are written; the exit status is 1.
mkdir "$work/mixed"
err=$("$cli" -w 50 -o "$work/mixed/%s.bmp" "$work/photo.png" "$work/junk.png" "$work/absent.gif" "$work/half.png" 2>&1)
rc=$?
check "a batch with failing files exits 1" test $rc -eq 1
check "... with one line for each failure" test "$(wc -l <<<"$err")" -eq 2
check "... naming the damaged one" grep -q "junk.png: " <<<"$err"
check "... and the missing one" grep -q "absent.gif: " <<<"$err"
check "... the good ones written" test -f "$work/mixed/photo.bmp" -a -f "$work/mixed/half.bmp"
check "... the failed ones not" test ! -e "$work/mixed/junk.bmp" -a ! -e "$work/mixed/absent.bmp"

# On a terminal, a progress line tells done/total.
mkdir "$work/tty"
out=$(script -qec "'$cli' -w 50 -o '$work/tty/%s.bmp' '$work/photo.png' '$work/half.png' '$work/junk.png'" /dev/null)
rc=$?
check "on a terminal the batch still exits 1 for a failure" test $rc -eq 1
check "... shows the progress to 3/3" grep -q "3/3 done" <<<"$out"
check "... and the failure" grep -q "junk.png: " <<<"$out"

# Outputs that would lose data are refused before anything runs: nothing is written, no
# input is touched. Each row: the inputs (in $work/r) and the template, then the reason.
while IFS='|' read -r inputs template reason; do
  rm -rf "$work/r" && mkdir -p "$work/r/sub" "$work/r/other"
  for f in $inputs; do cp "$work/plain.bmp" "$work/r/$f"; done
  ln -s ../photo.png "$work/r/sub/link.bmp"
  before=$(cd "$work/r" && find . -type f -o -type l | sort | xargs md5sum 2>/dev/null)
  # shellcheck disable=SC2086
  err=$(cd "$work/r" && "$cli" -w 10 -o "$template" $inputs 2>&1); rc=$?
  after=$(cd "$work/r" && find . -type f -o -type l | sort | xargs md5sum 2>/dev/null)
  check "batch '-o $template $inputs' is refused with exit 1" test $rc -eq 1
  check "... saying '$reason'" grep -qF -- "$reason" <<<"$err"
  check "... and writes nothing" test "$before" = "$after"
done <<'ROWS'
a.bmp b.bmp photo.png|%s.bmp|a.bmp is one of the inputs
photo.png b.bmp|sub/../%s.bmp|sub/../b.bmp is one of the inputs
photo.png sub/photo.bmp|sub/%s.bmp|sub/photo.bmp is one of the inputs
photo.png c.bmp|sub/link.bmp|sub/link.bmp is one of the inputs
photo.png other/photo.gif|out/%s.bmp|its folder out does not exist
photo.png c.bmp|c.bmp/%s.bmp|its folder c.bmp is not a folder
photo.png other/photo.gif|other/%s.bmp|other/photo.bmp would be written for both photo.png and other/photo.gif
photo.png c.bmp|one.bmp|one.bmp would be written for both photo.png and c.bmp
ROWS

# A baseline JPEG streams its rows into the draw; the progressive one of the same picture and
# quality (the same coefficients, so the same pixels) is decoded whole. Both routes must write
# the same bytes, in each form of the command.
mkdir -p "$work/routes"
for w in 1599 800 37 1; do
  "$cli" -w $w "$work/shot.jpg" "$work/routes/streamed.bmp" 2>/dev/null; a=$?
  "$cli" -w $w "$work/shot-progressive.jpg" "$work/routes/whole.bmp" 2>/dev/null; b=$?
  check "width $w: the streamed and the whole route end alike ($a, $b)" test $a -eq $b
  [ $a -eq 0 ] && check "... and write the same BMP" cmp -s "$work/routes/streamed.bmp" "$work/routes/whole.bmp"
  "$cli" -w $w - - <"$work/shot.jpg" >"$work/routes/piped.bmp" 2>/dev/null
  [ $a -eq 0 ] && check "... as does the streamed route from a pipe to a pipe" \
    cmp -s "$work/routes/piped.bmp" "$work/routes/whole.bmp"
  rm -f "$work/routes/"*.bmp
done
(cd "$work" && "$cli" -w 300 -o "routes/%s.bmp" shot.jpg shot-progressive.jpg)
check "in a batch the two routes write the same BMP" cmp -s "$work/routes/shot.bmp" "$work/routes/shot-progressive.bmp"

echo "cli: $failures failed"
[ "$failures" -eq 0 ]
