"""Builds PCX pages and DCX files byte by byte, for seeds and hand-made fixtures."""
import struct

DCX_MAGIC = 987654321
DIRECTORY_SIZE = 4100


def header(bits_per_plane=8, planes=1, width=8, height=8, bytes_per_line=None, version=5,
           palette16=b"", palette_info=1, hdpi=72, vdpi=72, xmin=0, ymin=0, manufacturer=10,
           encoding=1, xmax=None, ymax=None):
    if bytes_per_line is None:
        bytes_per_line = ((width * bits_per_plane + 7) // 8 + 1) & ~1
    if xmax is None:
        xmax = xmin + width - 1
    if ymax is None:
        ymax = ymin + height - 1
    h = struct.pack("<BBBBhhhhhh", manufacturer, version, encoding, bits_per_plane,
                    xmin, ymin, xmax, ymax, hdpi, vdpi)
    h += palette16[:48].ljust(48, b"\0")
    h += struct.pack("<BBhH", 0, planes, bytes_per_line, palette_info)
    return h.ljust(128, b"\0")


def rle(line):
    """One plane line, runs kept inside it."""
    out = bytearray()
    i = 0
    while i < len(line):
        v = line[i]
        n = 1
        while i + n < len(line) and line[i + n] == v and n < 63:
            n += 1
        if n == 1 and v < 0xC0:
            out.append(v)
        else:
            out += bytes((0xC0 | n, v))
        i += n
    return bytes(out)


def pattern(width_bytes, row, plane=0, seed=0):
    return bytes(((x * (3 + plane) + row * 7 + seed) // (1 + (x + row) % 3)) & 0xFF
                 for x in range(width_bytes))


def page(bits_per_plane=8, planes=1, width=8, height=8, version=5, trailer=None, seed=0, **fields):
    h = header(bits_per_plane, planes, width, height, version=version, **fields)
    bpl = struct.unpack_from("<h", h, 66)[0]
    data = bytearray()
    for row in range(height):
        for plane in range(planes):
            data += rle(pattern(max(bpl, 0), row, plane, seed))
    if trailer is None and bits_per_plane * planes == 8:
        trailer = bytes([12]) + bytes((i * 5 + seed) & 0xFF for i in range(768))
    return h + bytes(data) + (trailer or b"")


def words(*values):
    return b"".join(struct.pack("<I", v & 0xFFFFFFFF) for v in values)


def dcx(pages, directory_size=DIRECTORY_SIZE):
    offsets = []
    at = directory_size
    for p in pages:
        offsets.append(at)
        at += len(p)
    d = words(DCX_MAGIC, *offsets, 0)
    d = d.ljust(directory_size, b"\0")
    return d + b"".join(pages)


def palette16(colours):
    return b"".join(bytes(c) for c in colours)
