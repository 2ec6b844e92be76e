#!/usr/bin/env bash
# Draws the project's metafile fixtures (tests/fixtures/*.emf, *.wmf) with imageresize-cli
# and with LibreOffice Draw at the same size, lays both over white and prints the mean
# difference of each: the absolute difference of every channel of every pixel, averaged
# (0 same, 255 opposite), and the share of pixels that differ by more than 64 in a channel.
# Where they disagree, look at the two pictures it keeps in DIR: LibreOffice is not always
# the one that is right.
#
#   bench/metafile_libreoffice.sh [CLI] [DIR]   CLI defaults to build/release/cli/imageresize-cli;
#                                               DIR keeps the pictures (default /tmp/imageresize-lo-bench)
#   WIDTH=600 bench/metafile_libreoffice.sh     draws each at that width instead of its own size
#
# Installs libreoffice-draw-nogui when soffice is missing (only this script does); needs python3-pil.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cli=${1:-$here/build/release/cli/imageresize-cli}
dir=${2:-/tmp/imageresize-lo-bench}
mkdir -p "$dir"
if ! command -v soffice >/dev/null; then
    as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        libreoffice-draw-nogui
fi

printf '%-24s %11s %10s %10s\n' fixture size mean-diff 'over 64'
for f in "$here"/tests/fixtures/*.emf "$here"/tests/fixtures/*.wmf; do
    name=$(basename "$f")
    if [ -n "${WIDTH:-}" ]; then
        "$cli" --width "$WIDTH" "$f" "$dir/$name.ours.bmp"
    else
        "$cli" "$f" "$dir/$name.ours.bmp"
    fi
    # LibreOffice puts the picture, at its size at 96 dpi, in the middle of a page, and
    # exports the page: at 96 dpi first, to learn the page, then at our scale.
    rm -rf "$dir/lo" && mkdir -p "$dir/lo"
    soffice -env:UserInstallation="file://$dir/profile" --headless --convert-to png --outdir "$dir/lo" "$f" >/dev/null 2>&1
    read -r scale pw ph < <(/usr/bin/python3 -c '
import sys; from PIL import Image
ours = Image.open(sys.argv[1]).size; page = Image.open(sys.argv[2]).size
own = int(sys.argv[3]); k = ours[0] / own
print(k, round(page[0] * k), round(page[1] * k))' "$dir/$name.ours.bmp" "$dir/lo/${name%.*}.png" \
        "$("$cli" --info "$f" | cut -d' ' -f1)")
    filter="png:draw_png_Export:{\"PixelWidth\":{\"type\":\"long\",\"value\":\"$pw\"},\"PixelHeight\":{\"type\":\"long\",\"value\":\"$ph\"}}"
    rm -rf "$dir/lo" && mkdir -p "$dir/lo"
    soffice -env:UserInstallation="file://$dir/profile" --headless --convert-to "$filter" --outdir "$dir/lo" "$f" \
        >/dev/null 2>&1
    mv "$dir/lo/${name%.*}.png" "$dir/$name.libreoffice-page.png"
    /usr/bin/python3 - "$dir/$name.ours.bmp" "$dir/$name.libreoffice-page.png" "$name" "$dir/$name.libreoffice.png" <<'PY'
import sys
from PIL import Image

def on_white(im):
    im = im.convert("RGBA")
    ground = Image.new("RGBA", im.size, (255, 255, 255, 255))
    return Image.alpha_composite(ground, im).convert("RGB")

ours = Image.open(sys.argv[1])
w, h = ours.size
page = on_white(Image.open(sys.argv[2]))
# The picture's box in the middle of the page, at a fraction of a pixel where it falls so.
x0, y0 = (page.size[0] - w) / 2, (page.size[1] - h) / 2
b = page.transform((w, h), Image.AFFINE, (1, 0, x0, 0, 1, y0), resample=Image.BILINEAR)
b.save(sys.argv[4])
a = on_white(ours)
total = far = 0
pa, pb = a.tobytes(), b.tobytes()
for i in range(0, len(pa), 3):
    d = [abs(pa[i + k] - pb[i + k]) for k in range(3)]
    total += sum(d)
    far += max(d) > 64
pixels = len(pa) // 3
print(f"{sys.argv[3]:<24s} {ours.size[0]:>5d}x{ours.size[1]:<5d} {total / (3 * pixels):10.2f} {100 * far / pixels:9.1f}%")
PY
done
