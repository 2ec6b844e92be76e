#!/bin/sh
# Puts the benchmark photos in one folder (the first argument, else $IMAGERESIZE_PHOTOS,
# else /tmp/imageresize-photos). They come from Debian's plasma-workspace-wallpapers:
# "Volna" is a 5120 x 2880 progressive JPEG of a beach; we add a baseline copy of it
# (lossless, same pixels) and a PNG of it, and take "Patak" as a PNG with an alpha channel.
set -eu
dir=${1:-${IMAGERESIZE_PHOTOS:-/tmp/imageresize-photos}}
walls=/usr/share/wallpapers
volna=$walls/Volna/contents/images/5120x2880.jpg
patak=$walls/Patak/contents/images/5120x2880.png
if [ ! -f "$volna" ] || [ ! -f "$patak" ]; then
    echo "get_photos.sh: install the wallpapers first: apt-get install plasma-workspace-wallpapers" >&2
    exit 1
fi
mkdir -p "$dir"
cp "$volna" "$dir/photo-progressive.jpg"
jpegtran -copy all -optimize -outfile "$dir/photo-baseline.jpg" "$volna"
[ -f "$dir/photo.png" ] || /usr/bin/convert "$volna" -strip "PNG24:$dir/photo.png"
cp "$patak" "$dir/photo-alpha.png"
ls -l "$dir"
