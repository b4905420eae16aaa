#!/usr/bin/env python3
"""TIFF (and CMYK JPEG) files as Pillow, ImageMagick, tiffcp, tiffset and
libtiff itself write them, each beside the picture the peers agree it shows:
alpha and extra samples, CMYK, and the eight orientations.

    make_tiff_peer_files.py FOLDER PCXTOOL

writes the files into FOLDER and FOLDER/cases.txt, a line a case:
"FAMILY NAME INPUT EXPECTED", EXPECTED a PPM or PGM. It fails where the peers
do not agree with each other on a case, so that a case always says what the
field decodes. PCXTOOL is used only to read a CIELab page as stored, the one
layout the peers turn into colours each their own way: its turned pages are
held against that page turned by Pillow.
"""
import ctypes
import os
import subprocess
import sys

import numpy as np
from PIL import Image, ImageCms, ImageOps

MAGICK = "/usr/bin/convert"
folder, pcxtool = sys.argv[1], sys.argv[2]
cases = []


def at(name):
    return os.path.join(folder, name)


def run(*args):
    subprocess.run(list(args), check=True, capture_output=True)


def magick(name, *options):
    """The picture ImageMagick decodes, laid over white."""
    out = at(name + ".magick.pnm")
    run(MAGICK, at(name), *options, "-background", "white", "-alpha", "remove", "-depth", "8", out)
    return Image.open(out)


def over_white(image):
    """Pillow's picture of an image, laid over white (alpha_composite)."""
    rgba = image.convert("RGBA")
    flat = Image.alpha_composite(Image.new("RGBA", rgba.size, (255, 255, 255, 255)), rgba)
    return flat.convert("L" if image.mode in ("L", "LA", "1") else "RGB")


def case(family, name, expected, *others):
    """A case whose expected picture is `expected` (a PIL image); `others`
    (images) are what other peers decode, which must be the same."""
    want = np.asarray(expected).astype(np.int64)
    for other in others:
        other = np.asarray(other.convert(expected.mode)).astype(np.int64)
        if other.shape != want.shape or not (other == want).all():
            sys.exit(f"the peers do not agree on {name}")
    path = at(name + (".pgm" if expected.mode == "L" else ".ppm"))
    expected.save(path)
    cases.append(f"{family} {name} {at(name)} {path}")


# Ramps of every value against every opacity: red runs 0..255 across, alpha
# 0..255 down, green and blue other orders of the same values.
x = np.arange(256, dtype=np.uint8)
across, down = np.meshgrid(x, x)
other = (across.astype(int) * 7 % 256).astype(np.uint8)
rgba = np.dstack([across, 255 - across, other, down])
Image.fromarray(rgba, "RGBA").save(at("rgba.png"))

# Unassociated alpha (c·a/255 + 255 - a): Pillow's compositing. ImageMagick
# truncates where Pillow rounds (half the samples a level darker), as it
# does for PNG, so it is not asked.
pil_rgba = Image.fromarray(rgba, "RGBA")
pil_rgba.save(at("rgba8-pillow.tif"))
run(MAGICK, at("rgba.png"), "-define", "tiff:alpha=unassociated", "-compress", "lzw", at("rgba8-magick-lzw.tif"))
run(MAGICK, at("rgba.png"), "-define", "tiff:alpha=unassociated", "-interlace", "plane", "-compress", "lzw",
    at("rgba8-magick-planar-lzw.tif"))
run("tiffcp", "-p", "separate", at("rgba8-pillow.tif"), at("rgba8-tiffcp-planar.tif"))
run("tiffcp", "-t", "-w", "16", "-l", "16", "-c", "lzw", at("rgba8-pillow.tif"), at("rgba8-tiffcp-tiled.tif"))
run(MAGICK, at("rgba.png"), "-define", "tiff:alpha=unassociated", "-depth", "16", at("rgba16-magick.tif"))
run(MAGICK, at("rgba.png"), "-define", "tiff:alpha=unassociated", "-depth", "16", "-interlace", "plane",
    at("rgba16-magick-planar.tif"))
for name in ["rgba8-pillow.tif", "rgba8-magick-lzw.tif", "rgba8-magick-planar-lzw.tif", "rgba8-tiffcp-planar.tif",
             "rgba8-tiffcp-tiled.tif", "rgba16-magick.tif", "rgba16-magick-planar.tif"]:
    case("alpha", name, over_white(pil_rgba), over_white(Image.open(at(name))))
la = np.dstack([across, down])
Image.fromarray(la, "LA").save(at("la8-pillow.tif"))
case("alpha", "la8-pillow.tif", over_white(Image.fromarray(la, "LA")),
     over_white(Image.open(at("la8-pillow.tif"))))

# Associated alpha (c + 255 - a): colours no brighter than their alpha,
# stored so and marked associated with tiffset; ImageMagick's decoding, where
# nothing is rounded, is the picture (Pillow divides the alpha out first,
# and loses a level there).
premultiplied = rgba.copy()
premultiplied[..., :3] = np.minimum(rgba[..., :3], rgba[..., 3:4])
Image.fromarray(premultiplied, "RGBA").save(at("premultiplied.png"))
for name, options in [("rgba8-associated.tif", []), ("rgba16-associated.tif", ["-depth", "16"]),
                      ("rgba8-associated-planar.tif", ["-interlace", "plane"])]:
    run(MAGICK, at("premultiplied.png"), "-define", "tiff:alpha=unassociated", *options, at(name))
    run("tiffset", "-s", "338", "1", "1", at(name))
    want = np.minimum(premultiplied[..., :3].astype(int) + 255 - premultiplied[..., 3:4], 255)
    case("alpha", name, Image.fromarray(want.astype(np.uint8), "RGB"), magick(name))
grey_premultiplied = np.dstack([np.minimum(across, down), down])
Image.fromarray(grey_premultiplied, "LA").save(at("la8-associated.tif"))
run("tiffset", "-s", "338", "1", "1", at("la8-associated.tif"))
want = np.minimum(grey_premultiplied[..., 0].astype(int) + 255 - grey_premultiplied[..., 1], 255)
case("alpha", "la8-associated.tif", Image.fromarray(want.astype(np.uint8), "L"), magick("la8-associated.tif"))

# Extra samples that ExtraSamples names as no alpha are passed over, as
# Pillow passes over the X of RGBX (ImageMagick takes the first for alpha).
Image.fromarray(rgba, "RGBA").save(at("rgbx8-unmarked.tif"))
run("tiffset", "-s", "338", "1", "0", at("rgbx8-unmarked.tif"))
case("alpha", "rgbx8-unmarked.tif", Image.fromarray(rgba[..., :3], "RGB"),
     Image.open(at("rgbx8-unmarked.tif")))

# RGB, then a sample marked as no alpha, then unassociated alpha: five samples, as
# libtiff writes them when asked (neither Pillow nor ImageMagick 6 writes it).
tiff = ctypes.CDLL("libtiff.so.6")
tiff.TIFFOpen.restype = ctypes.c_void_p
tiff.TIFFOpen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
tiff.TIFFSetField.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
tiff.TIFFWriteScanline.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint16]
tiff.TIFFClose.argtypes = [ctypes.c_void_p]
out = tiff.TIFFOpen(at("rgb-unmarked-alpha.tif").encode(), b"w")
for tag, value in [(256, 256), (257, 256), (258, 8), (277, 5), (262, 2), (284, 1), (259, 5), (278, 16)]:
    tiff.TIFFSetField(out, ctypes.c_uint32(tag), ctypes.c_int(value))
types = (ctypes.c_uint16 * 2)(0, 2)
tiff.TIFFSetField(out, ctypes.c_uint32(338), ctypes.c_int(2), types)
five = np.dstack([rgba[..., :3], 255 - down, down]).astype(np.uint8)
for y in range(256):
    if tiff.TIFFWriteScanline(out, five[y].tobytes(), y, 0) < 0:
        sys.exit("libtiff did not write the five-sample page")
tiff.TIFFClose(out)
case("alpha", "rgb-unmarked-alpha.tif", over_white(pil_rgba))

# CMYK: cyan runs 0..255 across, black 0..255 down. Pillow and ImageMagick
# agree on (255 - ink)(255 - K)/255, rounded, with or without an ICC profile
# (neither applies it unasked), for every compression.
cmyk = np.dstack([across, 255 - across, other, down]).astype(np.uint8)
pil_cmyk = Image.fromarray(cmyk, "CMYK")
srgb = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
pil_cmyk.save(at("cmyk8-pillow.tif"))
pil_cmyk.save(at("cmyk8-pillow-jpeg.tif"), compression="jpeg", quality=95)
pil_cmyk.save(at("cmyk8-pillow-lzw-icc.tif"), compression="tiff_lzw", icc_profile=srgb)
pil_cmyk.save(at("cmyk8-pillow-jpeg-icc.tif"), compression="jpeg", quality=95, icc_profile=srgb)
run("tiffcp", "-p", "separate", at("cmyk8-pillow.tif"), at("cmyk8-tiffcp-planar.tif"))
run(MAGICK, at("cmyk8-pillow.tif"), "-depth", "16", at("cmyk16-magick.tif"))
pil_cmyk.save(at("cmyk8-pillow.jpg"), quality=95)
run(MAGICK, at("cmyk8-pillow.tif"), "-quality", "95", at("cmyk8-magick.jpg"))
for name in ["cmyk8-pillow.tif", "cmyk8-pillow-jpeg.tif", "cmyk8-pillow-lzw-icc.tif", "cmyk8-pillow-jpeg-icc.tif",
             "cmyk8-tiffcp-planar.tif", "cmyk16-magick.tif", "cmyk8-pillow.jpg", "cmyk8-magick.jpg"]:
    decoded = Image.open(at(name))
    if name != "cmyk16-magick.tif":  # Pillow does not read 16-bit CMYK
        case("cmyk", name, decoded.convert("RGB"), magick(name))
    else:
        case("cmyk", name, pil_cmyk.convert("RGB"), magick(name))

# Orientation 1 to 8, set with tiffset on pages of RGB (LZW), bilevel (G4),
# RGB with alpha and grey with alpha: ImageMagick's -auto-orient and Pillow's
# exif_transpose of the stored picture (Pillow's TIFF reader turns none of
# 5 to 8 itself) agree.
rng = np.random.default_rng(24)
stored = {
    "rgb-lzw": (Image.fromarray(rng.integers(0, 256, (5, 7, 3), dtype=np.uint8), "RGB"),
                {"compression": "tiff_lzw", "dpi": (100, 300)}),
    "bilevel-g4": (Image.fromarray(rng.integers(0, 2, (13, 21)).astype(bool)),
                   {"compression": "group4", "dpi": (204, 98)}),
    "bilevel-g4-tiled": (Image.fromarray(rng.integers(0, 2, (37, 45)).astype(bool)), {}),
    # Opaque or clear only: ImageMagick and Pillow round partial alpha apart.
    "rgba": (Image.fromarray(np.dstack([rng.integers(0, 256, (5, 7, 3)), 255 * rng.integers(0, 2, (5, 7))])
                             .astype(np.uint8), "RGBA"), {}),
    "grey": (Image.fromarray(rng.integers(0, 256, (6, 9), dtype=np.uint8), "L"), {}),
}
for base, (image, options) in stored.items():
    image.save(at(base + ".tif"), **options)
run("tiffcp", "-t", "-w", "16", "-l", "16", "-c", "g4", at("bilevel-g4-tiled.tif"), at("bilevel-g4-tiled-16.tif"))
os.replace(at("bilevel-g4-tiled-16.tif"), at("bilevel-g4-tiled.tif"))
run(MAGICK, at("rgb-lzw.tif"), "-colorspace", "Lab", "-compress", "none", at("lab.tif"))
run(pcxtool, "convert", at("lab.tif"), at("lab-stored.ppm"))
for base in list(stored) + ["lab"]:
    for o in range(1, 9):
        name = f"{base}-{o}.tif"
        with open(at(base + ".tif"), "rb") as source, open(at(name), "wb") as target:
            target.write(source.read())
        run("tiffset", "-s", "274", str(o), at(name))
        plain = Image.open(at("lab-stored.ppm") if base == "lab" else at(base + ".tif"))
        plain.load()
        plain = plain.copy()
        plain.getexif()[0x0112] = o
        turned = over_white(ImageOps.exif_transpose(plain))
        if base.startswith("bilevel"):
            turned = turned.convert("L")
        case("orientation", name, turned, *([] if base == "lab" else [magick(name, "-auto-orient")]))

with open(at("cases.txt"), "w") as listing:
    listing.write("\n".join(cases) + "\n")
