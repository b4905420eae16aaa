#!/usr/bin/env python3
"""Seeds of the bmp, pnm and png fuzz targets, made by the peers: ImageMagick,
GraphicsMagick, netpbm and Pillow, small pictures of every kind each reads or
writes (BMP of 1 to 32 bits, RLE4 and RLE8, bit fields, top-down, OS/2; PBM,
PGM, PPM and PAM plain and raw, 16-bit; PNG of every colour type and depth,
interlaced). Run: python3 fuzz/picture/make_raster_seeds.py [fuzz/corpus]."""
import io
import os
import struct
import subprocess
import sys
import tempfile

from PIL import Image

OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus")
MAGICK = "/usr/bin/convert"  # ImageMagick's own, not a wrapper on the PATH


def picture(mode, width=13, height=7):
    """A small picture with colours, greys and edges in every row."""
    img = Image.new("RGBA", (width, height))
    for y in range(height):
        for x in range(width):
            img.putpixel((x, y), ((x * 37 + y * 11) % 256, (y * 53) % 256, (x * y * 7) % 256,
                                  255 if (x + y) % 5 else (x * 40) % 256))
    if mode == "RGBA":
        return img
    if mode == "P":
        return img.convert("RGB").quantize(colors=12)
    if mode == "P4":
        return img.convert("RGB").quantize(colors=6)
    if mode == "I;16":
        grey = img.convert("L")
        wide = Image.new("I;16", grey.size)
        wide.putdata([v * 257 for v in grey.getdata()])
        return wide
    return img.convert(mode)


def save(target, name, data):
    folder = os.path.join(OUT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def pillow(mode, fmt, **options):
    out = io.BytesIO()
    picture(mode).save(out, fmt, **options)
    return out.getvalue()


def run(command, data=None):
    return subprocess.run(command, input=data, stdout=subprocess.PIPE, check=True).stdout


def source_png(mode="RGBA"):
    return pillow(mode, "PNG")


def magick(args, out_spec, mode="RGBA", tool=(MAGICK,)):
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "in.png")
        with open(src, "wb") as f:
            f.write(source_png(mode))
        dst = os.path.join(d, "out")
        subprocess.run(list(tool) + [src] + args + [out_spec.replace("OUT", dst)], check=True)
        with open(dst, "rb") as f:
            return f.read()


def ppm(mode="RGB"):
    """A PPM (PBM, PGM) of the picture in mode; palette pictures as RGB."""
    img = picture(mode)
    out = io.BytesIO()
    (img.convert("RGB") if img.mode == "P" else img).save(out, "PPM")
    return out.getvalue()


def rle(values, width, four):
    """RLE8 or RLE4 codes of rows of indices (bottom row first): runs, a
    literal stretch, a delta and the end codes."""
    out = bytearray()
    for y, row in enumerate(values):
        x = 0
        while x < width:
            run = 1
            while x + run < width and row[x + run] == row[x] and run < 255:
                run += 1
            if run >= 3 or width - x < 3:
                v = row[x] if not four else (row[x] << 4) | row[x]
                out += bytes([run, v])
                x += run
            else:
                n = min(width - x, 255)
                chunk = row[x:x + n]
                if four:
                    packed = bytes(((chunk[i] << 4) | (chunk[i + 1] if i + 1 < n else 0)) for i in range(0, n, 2))
                else:
                    packed = bytes(chunk)
                out += bytes([0, n]) + packed + (b"\0" if len(packed) % 2 else b"")
                x += n
        if y == 1:
            out += bytes([0, 2, 1, 1])  # a delta: one right, one up
        else:
            out += bytes([0, 0])
    return bytes(out + bytes([0, 1]))


def bmp_rle(four):
    width, height = 13, 7
    bits = 4 if four else 8
    colours = 16 if four else 40
    values = [[(x * 3 + y) % colours if x % 4 else 1 for x in range(width)] for y in range(height)]
    data = rle(values, width, four)
    palette = b"".join(bytes([i * 5 % 256, i * 11 % 256, i * 17 % 256, 0]) for i in range(colours))
    offset = 14 + 40 + len(palette)
    header = b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 2 if four else 1, len(data), 3780, 3780,
                       colours, 0)
    return header + info + palette + data


def top_down(data):
    """A bottom-up Windows bitmap of stored rows turned into a top-down one."""
    offset, = struct.unpack_from("<I", data, 10)
    width, height = struct.unpack_from("<ii", data, 18)
    bits, = struct.unpack_from("<H", data, 28)
    stride = (width * bits + 31) // 32 * 4
    rows = [data[offset + i * stride: offset + (i + 1) * stride] for i in range(height)]
    out = bytearray(data[:offset]) + b"".join(reversed(rows))
    struct.pack_into("<i", out, 22, -height)
    return bytes(out)


def main():
    # BMP
    for mode, name in (("1", "1bit"), ("L", "grey8"), ("P", "palette8"), ("RGB", "rgb24"), ("RGBA", "rgba32")):
        save("bmp", "pillow-" + name + ".bmp", pillow(mode, "BMP"))
    save("bmp", "pillow-rgb24-top-down.bmp", top_down(pillow("RGB", "BMP")))
    save("bmp", "pillow-palette8-top-down.bmp", top_down(pillow("P", "BMP")))
    for bpp in (1, 4, 8, 24):
        source = {1: "1", 4: "P4", 8: "P", 24: "RGB"}[bpp]
        save("bmp", "netpbm-%dbit.bmp" % bpp, run(["ppmtobmp", "-bpp", str(bpp)], ppm(source)))
    save("bmp", "netpbm-os2-24bit.bmp", run(["ppmtobmp", "-os2", "-bpp", "24"], ppm()))
    save("bmp", "netpbm-os2-4bit.bmp", run(["ppmtobmp", "-os2", "-bpp", "4"], ppm("P4")))
    save("bmp", "imagemagick-rle8.bmp", magick(["-type", "palette", "-compress", "RLE"], "BMP3:OUT", "P"))
    save("bmp", "imagemagick-rgb565.bmp", magick(["-define", "bmp:subtype=RGB565"], "BMP:OUT", "RGB"))
    save("bmp", "imagemagick-argb4444.bmp", magick(["-define", "bmp:subtype=ARGB4444"], "BMP:OUT"))
    save("bmp", "imagemagick-rgb555.bmp", magick(["-define", "bmp:subtype=RGB555"], "BMP:OUT", "RGB"))
    save("bmp", "imagemagick-bitfields32.bmp", magick([], "BMP:OUT"))
    save("bmp", "imagemagick-v3-palette.bmp", magick(["-type", "palette"], "BMP3:OUT", "P"))
    save("bmp", "imagemagick-grey.bmp", magick(["-type", "grayscale"], "BMP3:OUT", "L"))
    save("bmp", "imagemagick-bilevel.bmp", magick(["-type", "bilevel"], "BMP3:OUT", "1"))
    save("bmp", "graphicsmagick-rgb24.bmp", magick([], "BMP:OUT", "RGB", ("gm", "convert")))
    save("bmp", "graphicsmagick-palette.bmp", magick(["-type", "palette"], "BMP:OUT", "P", ("gm", "convert")))
    save("bmp", "crafted-rle8-delta.bmp", bmp_rle(False))
    save("bmp", "crafted-rle4-delta.bmp", bmp_rle(True))

    # PNM
    for mode, ext in (("1", "pbm"), ("L", "pgm"), ("RGB", "ppm")):
        raw = pillow(mode, "PPM")
        save("pnm", "pillow-raw." + ext, raw)
        save("pnm", "netpbm-plain." + ext, run(["pnmtoplainpnm"], raw))
    save("pnm", "netpbm-16bit.pgm", run(["pnmdepth", "65535"], pillow("L", "PPM")))
    save("pnm", "netpbm-16bit.ppm", run(["pnmdepth", "65535"], ppm()))
    save("pnm", "netpbm-15.pgm", run(["pnmdepth", "15"], pillow("L", "PPM")))
    save("pnm", "netpbm-plain-1000.ppm", run(["pnmtoplainpnm"], run(["pnmdepth", "1000"], ppm())))
    save("pnm", "netpbm-rgb.pam", run(["pamtopam"], ppm()))
    save("pnm", "netpbm-blackandwhite.pam", run(["pamtopam"], pillow("1", "PPM")))
    save("pnm", "imagemagick-rgba.pam", magick([], "PAM:OUT"))
    save("pnm", "imagemagick-grey-alpha.pam", magick(["-colorspace", "gray"], "PAM:OUT"))
    save("pnm", "imagemagick-16bit.pam", magick(["-depth", "16"], "PAM:OUT"))
    save("pnm", "graphicsmagick-rgb.ppm", magick([], "PPM:OUT", "RGB", ("gm", "convert")))
    save("pnm", "graphicsmagick-grey.pgm", magick([], "PGM:OUT", "L", ("gm", "convert")))
    save("pnm", "graphicsmagick-bilevel.pbm", magick([], "PBM:OUT", "1", ("gm", "convert")))

    # PNG
    for mode, name in (("1", "grey1"), ("L", "grey8"), ("LA", "grey-alpha8"), ("P", "palette8"), ("RGB", "rgb8"),
                       ("RGBA", "rgba8"), ("I;16", "grey16")):
        save("png", "pillow-" + name + ".png", pillow(mode, "PNG"))
    save("png", "pillow-palette-transparency.png", pillow("P", "PNG", transparency=3))
    save("png", "pillow-grey-transparency.png", pillow("L", "PNG", transparency=40))
    save("png", "imagemagick-rgb16.png", magick([], "PNG48:OUT", "RGB"))
    save("png", "imagemagick-rgba16.png", magick([], "PNG64:OUT"))
    save("png", "imagemagick-rgba-interlaced.png", magick(["-interlace", "PNG"], "PNG32:OUT"))
    save("png", "imagemagick-palette-interlaced.png", magick(["-interlace", "PNG"], "PNG8:OUT", "P"))
    save("png", "imagemagick-grey2.png", magick(["-colorspace", "gray", "-depth", "2"], "PNG:OUT", "L"))
    save("png", "imagemagick-grey4.png", magick(["-colorspace", "gray", "-depth", "4"], "PNG:OUT", "L"))
    save("png", "imagemagick-grey-alpha16.png",
         magick(["-colorspace", "gray", "-depth", "16", "-define", "png:color-type=4"], "PNG:OUT"))
    save("png", "imagemagick-palette4.png", magick(["-colors", "6", "-define", "png:bit-depth=4"], "PNG8:OUT", "P4"))
    save("png", "netpbm-interlaced-rgb.png", run(["pnmtopng", "-interlace"], ppm()))
    save("png", "netpbm-rgb-transparent.png", run(["pnmtopng", "-transparent", "=black"], ppm()))
    save("png", "netpbm-grey16-interlaced.png", run(["pnmtopng", "-interlace"], run(["pnmdepth", "65535"],
                                                                                  pillow("L", "PPM"))))
    save("png", "graphicsmagick-rgb.png", magick([], "PNG:OUT", "RGB", ("gm", "convert")))


if __name__ == "__main__":
    main()
