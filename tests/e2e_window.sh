#!/bin/bash
# Drives the real window program on a virtual X display: load a picture through
# the open dialog, type a width, check what the panel shows on a screenshot, then
# save and check the file.
# Usage: e2e_window.sh path/to/imageresize      (exit 77: skipped)
# E2E_SCREENSHOT=file.png keeps the last screenshot.
set -u
program=$(readlink -f "${1:?usage: e2e_window.sh path/to/imageresize}")

convert=/usr/bin/convert  # ImageMagick's own, not a look-alike earlier on PATH
for tool in Xvfb xdotool xprop import $convert /usr/bin/python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed (apt-get install xvfb xdotool x11-utils imagemagick python3-pil)"
        exit 77
    fi
done

work=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    [ -f "$work/shot.png" ] && cp "$work/shot.png" "${TMPDIR:-/tmp}/e2e_window_failed.png" &&
        echo "screenshot kept in ${TMPDIR:-/tmp}/e2e_window_failed.png"
    exit 1
}

# Xvfb picks a free display number itself and writes it to the file, so two runs at
# once never race for the same one.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 600); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start ($(cat "$work/xvfb.log"))"
display=":$(head -1 "$work/display")"
export DISPLAY=$display
# A loaded machine can take seconds before the server answers; the window is started only once it does.
answered=no
for _ in $(seq 300); do xdotool getmouselocation >/dev/null 2>&1 && answered=yes && break; sleep 0.1; done
[ $answered = yes ] || fail "Xvfb on $display did not answer within 30 s ($(cat "$work/xvfb.log"))"

# The picture: 100 x 50, left half red, right half blue, in a folder of its own so
# that the save lands in $work, the parent of the folder the dialog moves into.
mkdir "$work/start" "$work/pictures"
$convert -size 50x50 xc:'#ff0000' -size 50x50 xc:'#0000ff' +append -type TrueColor "BMP3:$work/pictures/pic.bmp" ||
    fail "could not make the test picture"
(cd "$work/start" && unset QT_QPA_PLATFORM && exec "$program") >"$work/app.log" 2>&1 &
app_pid=$!

main=""
for _ in $(seq 100); do
    main=$(xdotool search --onlyvisible --name 'GDI\+  ' 2>/dev/null | head -1)
    [ -n "$main" ] && break
    sleep 0.1
done
[ -n "$main" ] || fail "the window did not appear ($(cat "$work/app.log"))"
eval "$(xdotool getwindowgeometry --shell "$main")"
wx=$X wy=$Y

# The icon built into the program, in every size it was drawn at.
icons=$(xprop -id "$main" -notype _NET_WM_ICON 2>/dev/null | grep -o 'Icon ([0-9]* x [0-9]*)' | sort -u | tr '\n' ' ')
for size in 16 32 48 64; do
    case "$icons" in *"Icon ($size x $size)"*) ;; *) fail "the window's _NET_WM_ICON lacks ${size}x$size (has: ${icons:-none})" ;; esac
done
sleep 0.5

# Pixel colour at screen (x, y) of the latest screenshot, as RRGGBB.
shoot() { import -window root "$work/shot.png"; }
pixel() { $convert "$work/shot.png" -format "%[hex:p{$1,$2}]" info: | cut -c1-6; }
# Colour class with some tolerance: red, blue, white or other.
kind() {
    local hex r g b
    hex=$(pixel "$1" "$2")
    r=$((16#${hex:0:2})) g=$((16#${hex:2:2})) b=$((16#${hex:4:2}))
    if [ $r -gt 200 ] && [ $g -lt 60 ] && [ $b -lt 60 ]; then echo red
    elif [ $b -gt 200 ] && [ $r -lt 60 ] && [ $g -lt 60 ]; then echo blue
    elif [ $r -gt 240 ] && [ $g -gt 240 ] && [ $b -gt 240 ]; then echo white
    else echo "other($hex)"; fi
}
expect() {  # expect x y kind, x and y relative to the panel's top-left corner
    local got
    got=$(kind $((wx + 5 + $1)) $((wy + 35 + $2)))
    [ "$got" = "$3" ] || fail "panel pixel ($1, $2) is $got, expected $3 ($4)"
}
# Takes screenshots until the panel pixel shows the kind (a busy machine repaints late).
await() {
    local got
    for _ in $(seq 50); do
        shoot
        got=$(kind $((wx + 5 + $1)) $((wy + 35 + $2)))
        [ "$got" = "$3" ] && return 0
        sleep 0.1
    done
    fail "panel pixel ($1, $2) is $got, expected $3 ($4)"
}

shoot
expect 50 50 white "empty panel at start"

# Load: the button, then the dialog's name box.
xdotool mousemove $((wx + 20)) $((wy + 15)) click 1
dialog=""
for _ in $(seq 100); do
    for w in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do
        [ "$w" = "$main" ] && continue
        eval "$(xdotool getwindowgeometry --shell "$w")"
        if [ "$WIDTH" -gt 300 ] && [ "$HEIGHT" -gt 200 ]; then dialog=$w; break; fi
    done
    [ -n "$dialog" ] && break
    sleep 0.1
done
[ -n "$dialog" ] || fail "the open dialog did not appear"
xdotool windowfocus --sync "$dialog"
sleep 0.3
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 10 "$work/pictures/pic.bmp"
sleep 0.3
xdotool key Return
for _ in $(seq 100); do
    xdotool search --onlyvisible --name '.' 2>/dev/null | grep -qx "$dialog" || break
    sleep 0.1
done
await 10 10 red "picture drawn at the top-left, 1:1"
expect 75 10 blue "right half of the picture"
expect 25 45 red "bottom rows of the picture"
expect 150 10 white "right of the 100-pixel-wide picture"
expect 25 70 white "below the 50-pixel-high picture"

# Type a width of 200 into the first spin edit: the picture doubles.
xdotool mousemove $((wx + 200)) $((wy + 19)) click 1
sleep 0.2
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 50 200
await 50 80 red "left half at width 200"
expect 150 80 blue "right half at width 200"
expect 250 50 white "right of the 200-pixel-wide picture"
expect 50 130 white "below the 100-pixel-high picture"

[ -n "${E2E_SCREENSHOT:-}" ] && cp "$work/shot.png" "$E2E_SCREENSHOT"

# Save: the file lands in the parent of the picture's folder, at the shown size.
xdotool mousemove $((wx + 120)) $((wy + 17)) click 1
for _ in $(seq 50); do [ -s "$work/Save.bmp" ] && break; sleep 0.1; done
[ -s "$work/Save.bmp" ] || fail "no Save.bmp in the parent of the picture's folder ($(ls -a "$work"))"
saved=$(/usr/bin/python3 -c "
import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert('RGBA')
print(im.size[0], im.size[1], im.getpixel((50, 50)), im.getpixel((150, 50)))" "$work/Save.bmp") ||
    fail "Pillow could not read Save.bmp"
[ "$saved" = "200 100 (255, 0, 0, 255) (0, 0, 255, 255)" ] || fail "Save.bmp reads as: $saved"

echo "PASS: showed its icon, loaded through the dialog, followed the typed width and saved it"
