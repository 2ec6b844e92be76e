#!/usr/bin/python3
# Scores our resampler against Pillow's Lanczos (Image.LANCZOS) on the same inputs and
# sizes, in dB of PSNR over 8-bit channels (premultiplied where the picture has alpha,
# so colour under transparent pixels does not count). The inputs: a zone plate (rings
# whose frequency grows to the sampling limit at the edge, the standard aliasing test)
# and the benchmark photos (bench/get_photos.sh).
#
#     bench/quality.py [CLI] [PHOTO_DIR]
#
# CLI defaults to build/release/cli/imageresize-cli, PHOTO_DIR to $IMAGERESIZE_PHOTOS or
# /tmp/imageresize-photos. Needs python3-pil and python3-numpy.
import math
import os
import subprocess
import sys
import tempfile

import numpy
from PIL import Image

cli = sys.argv[1] if len(sys.argv) > 1 else "build/release/cli/imageresize-cli"
photos = sys.argv[2] if len(sys.argv) > 2 else os.environ.get("IMAGERESIZE_PHOTOS", "/tmp/imageresize-photos")


def zone_plate(width, height):
    # Local frequency r / side cycles a pixel: the sampling limit (0.5) at the nearest edge.
    side = min(width, height)
    y, x = numpy.mgrid[0:height, 0:width].astype(numpy.float64)
    r2 = (x + 0.5 - width / 2) ** 2 + (y + 0.5 - height / 2) ** 2
    v = numpy.rint(127.5 + 127.5 * numpy.cos(math.pi * r2 / side)).astype(numpy.uint8)
    return Image.fromarray(numpy.dstack([v, v, v]), "RGB")


def premultiplied(image):
    a = numpy.asarray(image.convert("RGBA"), dtype=numpy.float64)
    a[..., :3] *= a[..., 3:4] / 255.0
    return a


def psnr(ours, reference, alpha):
    x, y = premultiplied(ours), premultiplied(reference)
    channels = 4 if alpha else 3
    mse = numpy.mean((x[..., :channels] - y[..., :channels]) ** 2)
    return float("inf") if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)


def score(name, path, width):
    source = Image.open(path)
    alpha = source.mode in ("RGBA", "LA", "PA") or "transparency" in source.info
    source = source.convert("RGBA" if alpha else "RGB")
    height = source.height * width // source.width
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.bmp")
        subprocess.run([cli, "--width", str(width), path, out], check=True)
        ours = Image.open(out)
        ours.load()
    reference = source.resize((width, height), Image.LANCZOS)
    print(f"{name:24s} {source.width:5d} x {source.height:<5d} -> {width:5d}  {psnr(ours, reference, alpha):6.2f} dB")


with tempfile.TemporaryDirectory() as tmp:
    plates = [(2048, 2048, [512]), (5120, 2880, [1280, 320])]
    for w, h, widths in plates:
        path = os.path.join(tmp, f"zone-{w}x{h}.png")
        zone_plate(w, h).save(path)
        for width in widths:
            score(f"zone plate", path, width)
    for photo in ("photo.png", "photo-alpha.png"):
        path = os.path.join(photos, photo)
        if not os.path.exists(path):
            print(f"{photo}: not found in {photos}; run bench/get_photos.sh")
            continue
        for width in (1280, 320):
            score(photo, path, width)
