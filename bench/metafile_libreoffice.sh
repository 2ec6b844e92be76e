#!/usr/bin/env bash
# Draws the project's metafile fixtures (tests/fixtures/*.emf, *.wmf) with imageresize-cli
# and with LibreOffice Draw at the same size, lays both over white and prints the mean
# difference of each: the absolute difference of every channel of every pixel, averaged
# (0 same, 255 opposite), the share of pixels whose grey difference passes 64, and the
# shift (up to 4 pixels) of LibreOffice's picture that matched best.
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

printf '%-24s %11s %10s %10s  %s\n' fixture size mean-diff 'over 64' shift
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
from PIL import Image, ImageChops, ImageStat

def on_white(im):
    im = im.convert("RGBA")
    ground = Image.new("RGBA", im.size, (255, 255, 255, 255))
    return Image.alpha_composite(ground, im).convert("RGB")

ours = Image.open(sys.argv[1])
w, h = ours.size
a = on_white(ours)
page = on_white(Image.open(sys.argv[2]))
# The picture's box in the middle of the page, where LibreOffice puts it to within a few
# pixels: the shift of up to 4 pixels that matches best is taken, and printed.
x0, y0 = (page.size[0] - w) / 2, (page.size[1] - h) / 2
best = None
for dy in range(-4, 5):
    for dx in range(-4, 5):
        b = page.transform((w, h), Image.AFFINE, (1, 0, x0 + dx, 0, 1, y0 + dy), resample=Image.BILINEAR)
        mean = sum(ImageStat.Stat(ImageChops.difference(a, b)).mean) / 3
        if best is None or mean < best[0]:
            best = (mean, dx, dy, b)
mean, dx, dy, b = best
b.save(sys.argv[4])
far = ImageChops.difference(a, b).convert("L").point(lambda v: 255 if v > 64 else 0)
share = ImageStat.Stat(far).mean[0] / 255
print(f"{sys.argv[3]:<24s} {w:>5d}x{h:<5d} {mean:10.2f} {100 * share:9.1f}%  {dx:+d},{dy:+d}")
PY
done
