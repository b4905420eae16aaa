#!/usr/bin/env bash
# The installed artefacts as a user meets them: `cmake --install` into a fresh
# prefix, then Python imports pcxflt from there (Pillow plugin included) and a
# C program builds against the installed pcxdoc.h and libpcxdoc (through
# pkg-config), both converting a G4 TIFF into DCX, with nothing
# of the build folder in their paths; both must load the filter and the
# library from the prefix.
# Usage: installed.sh BUILD-DIR PYTHON LIBDIR-BELOW-PREFIX
set -euo pipefail
build=$1 python=$2 libdir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
site=$(cd "$prefix" && echo lib/python3*/*-packages)
for f in "$libdir/libpcxdoc.so.1" "$libdir/libpcxflt.so.1" "$libdir/libimgkernel.so.1" include/pcxdoc.h \
         "$libdir/pkgconfig/pcxdoc.pc" \
         "$site/pcxflt/__init__.py" "$site/pcxflt/pillow.py"; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
if readelf -d "$prefix/$site"/pcxflt/_pcxflt*.so "$prefix/$libdir/libpcxdoc.so.1" | grep -F "$build"; then
  echo "an installed binary still looks into the build folder"; exit 1
fi

cd "$work"
# The version pcxtool prints, which the package and the C library give too.
version=$("$prefix/bin/pcxtool" --version | awk '{print $NF}')
env -u PCX_FILTER PYTHONPATH="$prefix/$site" PREFIX="$prefix" VERSION="$version" "$python" - <<'PY'
import os
import numpy as np
import pcxflt, pcxflt.pillow
from PIL import Image

prefix = os.environ["PREFIX"]
assert pcxflt.__file__.startswith(prefix), pcxflt.__file__
assert pcxflt.__version__ == os.environ["VERSION"], (pcxflt.__version__, os.environ["VERSION"])
rgb = np.random.default_rng(1).integers(0, 256, (30, 40, 3), dtype=np.uint8)
Image.fromarray(rgb).save("pillow.dcx", save_all=True, append_images=[Image.fromarray(rgb).convert("L")])
with Image.open("pillow.dcx") as im:
    assert im.n_frames == 2
    assert (np.asarray(im) == rgb).all()
assert (pcxflt.open("pillow.dcx")[0].read() == rgb).all()
# A fax of three G4 pages, which the C program below converts.
fax = [Image.fromarray(rgb[:, :, 0] > 128 - 40 * i).convert("1") for i in range(3)]
fax[0].save("fax.tiff", save_all=True, append_images=fax[1:], compression="group4")
pcxflt.convert("fax.tiff", "fax-python.dcx")
assert all(((rgb[:, :, 0] > 128 - 40 * p.index) == (p.read("rgb")[:, :, 0] == 255)).all()
           for p in pcxflt.open("fax-python.dcx"))
# The library and the filter in this process are the installed ones.
with open("/proc/self/maps") as maps:
    loaded = {line.split()[-1] for line in maps if ".so" in line}
for name in ("libpcxdoc.so", "libpcxflt.so", "libimgkernel.so", "libpcxhost.so"):
    where = [path for path in loaded if os.path.basename(path).startswith(name)]
    assert where and all(path.startswith(prefix) for path in where), (name, where)
print("python: the installed package reads and writes DCX")
PY

cat >"$work/pages.c" <<'C'
#include <pcxdoc.h>
#include <stdio.h>
/* Prints the pages of IN; converts it into OUT when given, and prints those. */
static int pages(const char* path) {
    pcxdoc* doc = NULL;
    if (pcxdoc_open(path, NULL, &doc) != PCXDOC_OK) {
        fprintf(stderr, "%s\n", pcxdoc_last_error());
        return 1;
    }
    for (int32_t page = 1; page <= pcxdoc_page_count(doc); ++page) {
        pcxdoc_page_info info;
        if (pcxdoc_describe(doc, page, &info) != PCXDOC_OK) return 1;
        printf("%d: %dx%d %d\n", (int)page, (int)info.width, (int)info.height, (int)info.depth);
    }
    pcxdoc_close(doc);
    return 0;
}
int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    printf("%s\n", pcxdoc_version());
    if (pages(argv[1]) != 0) return 1;
    if (argc == 3) {
        if (pcxdoc_convert(argv[1], argv[2], NULL) != PCXDOC_OK) {
            fprintf(stderr, "%s\n", pcxdoc_last_error());
            return 1;
        }
        return pages(argv[2]);
    }
    return 0;
}
C
flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs pcxdoc)
cc -std=c11 -Wall -Wextra -Werror "$work/pages.c" -o "$work/pages" $flags -Wl,-rpath,"$prefix/$libdir"
out=$(env -u PCX_FILTER "$work/pages" pillow.dcx)
[ "$out" = "$version"$'\n1: 40x30 24\n2: 40x30 8' ] || { echo "the C program printed: $out"; exit 1; }
out=$(env -u PCX_FILTER "$work/pages" fax.tiff fax.dcx)
fax=$'1: 40x30 1\n2: 40x30 1\n3: 40x30 1'
[ "$out" = "$version"$'\n'"$fax"$'\n'"$fax" ] || { echo "the C program printed for the fax: $out"; exit 1; }
cmp fax.dcx fax-python.dcx || { echo "C and Python converted the fax into different files"; exit 1; }
echo "C: the installed pcxdoc reads the pages, and opens a TIFF and converts it into DCX"
