#!/usr/bin/env bash
# Times pcxtool's JPEG, TIFF and PDF conversions beside ImageMagick, libvips,
# Pillow and img2pdf on the same files, in one run; bench/peers.sh calls it.
#
#   bench/peers-formats.sh [BUILD_DIR]      (default: build-bench, a Release build)
#
# Environment: RUNS (hyperfine runs of the fast tools, default 5), IM_RUNS
# (ImageMagick's runs on the photo, default 3), SLOW_RUNS (ImageMagick's runs
# on the fax, default 1), WORK (scratch folder, default /tmp/pcxpeers; this
# script works in WORK/formats), PAGES (pages of the fax, default 40).
#
# Cases: a 6000 x 4000 photo JPEG -> 24-bit PCX, the photo's 24-bit PCX ->
# JPEG at quality 90 with 4:2:0 chroma (every tool told so), a fax DCX of
# PAGES different 1-bit pages of 1728 x 2200 at 204 x 196 dpi -> multi-page
# CCITT G4 TIFF and -> PDF, and that TIFF -> PDF. The pictures are drawn by our pcxbench_draw; the
# JPEG is made by Pillow, the PCX by netpbm's ppmtopcx, the DCX by a few lines
# of Python around ppmtopcx's pages. Before a case is timed every tool's
# output is checked: PCX pixels against Pillow's decoding of the JPEG (PSNR,
# inf when equal), JPEG by PSNR against the drawn photo, TIFF and PDF page by
# page against the drawn pages (Pillow for TIFF, poppler's pdfimages for PDF),
# with the page count, compression and resolution from tiffinfo and pdfinfo.
# A tool whose output fails its check is named and left out of the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:-build-bench}" && pwd)
RUNS=${RUNS:-5}
IM_RUNS=${IM_RUNS:-3}
SLOW_RUNS=${SLOW_RUNS:-1}
WORK=${WORK:-/tmp/pcxpeers}/formats
PAGES=${PAGES:-40}

PCXTOOL=$BUILD/pcxtool
DRAW=$BUILD/pcxbench_draw
PY=/usr/bin/python3 # Debian's Python, with Pillow
IM=/usr/bin/convert # ImageMagick
for t in "$PCXTOOL" "$DRAW" $PY $IM /usr/bin/vips /usr/bin/img2pdf /usr/bin/ppmtopcx /usr/bin/hyperfine \
    /usr/bin/tiffinfo /usr/bin/tiff2pdf /usr/bin/pdfinfo /usr/bin/pdfimages /usr/bin/qpdf; do
    [ -x "$t" ] || {
        echo "missing: $t (build with cmake --build $BUILD; scripts/setup-packages imagemagick libvips-tools" \
            "python3-pil img2pdf netpbm hyperfine libtiff-tools poppler-utils qpdf)" >&2
        exit 1
    }
done

mkdir -p "$WORK"/{in,out,json,imagemagick}
cd "$WORK"
REPORT=$WORK/report.txt
: >"$REPORT"
say() { echo "$@" | tee -a "$REPORT"; }

# Debian's ImageMagick policy allows 256 MiB, too little for the fax, and
# forbids PDF: ours lifts the limits, and ImageMagick writes PDF through its
# PDFA coder (the same writer), which the policy leaves alone.
export MAGICK_CONFIGURE_PATH=$WORK/imagemagick
cat >"$MAGICK_CONFIGURE_PATH/policy.xml" <<'EOF'
<policymap>
  <policy domain="resource" name="memory" value="16GiB"/>
  <policy domain="resource" name="map" value="16GiB"/>
  <policy domain="resource" name="area" value="16GP"/>
  <policy domain="resource" name="disk" value="64GiB"/>
  <policy domain="resource" name="width" value="1MP"/>
  <policy domain="resource" name="height" value="1MP"/>
</policymap>
EOF

# ---------------------------------------------------------------- corpus

say "=== corpus in $WORK/in"
[ -f in/photo.ppm ] || $DRAW photo 6000 4000 3 in/photo.ppm
[ -f in/photo.jpg ] || $PY -c 'from PIL import Image
Image.open("in/photo.ppm").save("in/photo.jpg", quality=90, dpi=(300, 300))'
[ -f in/photo24.pcx ] || ppmtopcx -24bit in/photo.ppm >in/photo24.pcx 2>/dev/null
for ((i = 1; i <= PAGES; ++i)); do
    [ -f in/fax$i.pcx ] || { $DRAW scan 1728 2200 $((200 + i)) in/fax$i.pbm &&
        ppmtopcx in/fax$i.pbm >in/fax$i.pcx 2>/dev/null; }
done
# ppmtopcx writes no resolution; the fax's 204 x 196 dpi go into every header
# (bytes 12..15) as the DCX is put together.
[ -f in/fax.dcx ] || $PY - in/fax.dcx $(for ((i = 1; i <= PAGES; ++i)); do echo in/fax$i.pcx; done) <<'EOF'
import struct, sys
pages = []
for p in sys.argv[2:]:
    page = bytearray(open(p, "rb").read())
    page[12:16] = struct.pack("<HH", 204, 196)
    pages.append(bytes(page))
offsets, offset = [], 4100
for page in pages:
    offsets.append(offset)
    offset += len(page)
directory = struct.pack("<I", 987654321) + b"".join(struct.pack("<I", o) for o in offsets) + b"\0\0\0\0"
with open(sys.argv[1], "wb") as f:
    f.write(directory.ljust(4100, b"\0"))
    for page in pages:
        f.write(page)
EOF
for f in in/photo.jpg in/photo24.pcx in/fax.dcx; do
    say "$(printf '    %-14s %9.1f MB' "$(basename "$f")" "$(stat -c %s "$f" | awk '{print $1 / 1e6}')")"
done

# ---------------------------------------------------------------- helpers

# check KIND REF FILE...: prints "FILE<TAB>ok<TAB>what" or "FILE<TAB>bad<TAB>why" for each FILE.
#   pcx REF.jpg   the PCX's pixels against Pillow's decoding of the JPEG (PSNR >= 40 dB)
#   jpg REF.ppm   the JPEG against the picture (PSNR >= 30 dB), its size and chroma sampling
#   tiff PAGES    every page CCITT G4 at 204 x 196 dpi with the pixels of in/faxN.pbm
#   pdf PAGES     every page a 204 x 196 dpi page size holding the pixels of in/faxN.pbm
check() {
    $PY - "$@" <<'EOF'
import math, os, re, subprocess, sys, tempfile
from PIL import Image, JpegImagePlugin
kind, ref, files = sys.argv[1], sys.argv[2], sys.argv[3:]

def psnr(a, b):
    if a.size != b.size:
        return -1.0
    x, y = a.convert("RGB").tobytes(), b.convert("RGB").tobytes()
    if x == y:
        return math.inf
    # Mean squared error through the histogram of differences, a band at a time.
    from PIL import ImageChops
    diff = ImageChops.difference(a.convert("RGB"), b.convert("RGB"))
    h = diff.histogram()
    se = sum(h[b * 256 + v] * v * v for b in range(3) for v in range(256))
    mse = se / (3 * a.size[0] * a.size[1])
    return 10 * math.log10(255 * 255 / mse)

def fax_page(i):
    return Image.open("in/fax%d.pbm" % i).convert("L").tobytes()

def page_differs(got, i):
    want = fax_page(i)
    if got == want:
        return None
    if got == bytes(255 - v for v in want):
        return "page %d has its black and white swapped" % i
    return "page %d differs" % i

def tiff(path, pages):
    info = subprocess.run(["tiffinfo", path], capture_output=True, text=True).stdout
    dirs = info.count("Image Width:")
    if dirs != pages:
        return "%d pages, not %d" % (dirs, pages)
    if info.count("CCITT Group 4") != pages:
        return "not every page CCITT G4"
    res = re.findall(r"Resolution: ([0-9.]+), ([0-9.]+) (pixels/inch|pixels/cm)", info)
    for x, y, unit in res:
        f = 2.54 if unit == "pixels/cm" else 1
        if round(float(x) * f) != 204 or round(float(y) * f) != 196:
            return "resolution %s x %s %s" % (x, y, unit)
    if len(res) != pages:
        return "a page without its resolution"
    im = Image.open(path)
    for i in range(pages):
        im.seek(i)
        why = page_differs(im.convert("L").tobytes(), i + 1)
        if why:
            return why
    return None

def pdf(path, pages):
    info = subprocess.run(["pdfinfo", "-f", "1", "-l", str(pages), path], capture_output=True, text=True).stdout
    m = re.search(r"^Pages:\s+(\d+)", info, re.M)
    if not m or int(m.group(1)) != pages:
        return "%s pages, not %d" % (m.group(1) if m else "no", pages)
    for w, h in re.findall(r"Page\s+\d+ size:\s+([0-9.]+) x ([0-9.]+) pts", info):
        if abs(float(w) - 1728 * 72 / 204) > 0.5 or abs(float(h) - 2200 * 72 / 196) > 0.5:
            return "page size %s x %s pt, not 609.9 x 808.2 (204 x 196 dpi)" % (w, h)
    listing = subprocess.run(["pdfimages", "-list", path], capture_output=True, text=True).stdout
    encodings = sorted({line.split()[8] for line in listing.splitlines()[2:] if len(line.split()) > 8})
    with tempfile.TemporaryDirectory() as d:
        subprocess.run(["pdfimages", path, d + "/p"], check=True)
        names = sorted(os.listdir(d))
        if len(names) != pages:
            return "%d pictures, not %d" % (len(names), pages)
        for i, name in enumerate(names):
            why = page_differs(Image.open(os.path.join(d, name)).convert("L").tobytes(), i + 1)
            if why:
                return why
    return "ok:" + ",".join(encodings)

for f in files:
    try:
        if not os.path.exists(f) or os.path.getsize(f) == 0:
            print(f + "\tbad\tno output")
        elif kind == "pcx":
            p = psnr(Image.open(f), Image.open(ref))
            print(f + ("\tok\t" if p >= 40 else "\tbad\t") + ("equal to Pillow's decoding" if p == math.inf else "PSNR %.1f dB against Pillow's decoding" % p))
        elif kind == "jpg":
            im = Image.open(f)
            p = psnr(im, Image.open(ref))
            sampling = {0: "4:4:4", 1: "4:2:2", 2: "4:2:0"}.get(JpegImagePlugin.get_sampling(im), "?")
            print(f + ("\tok\t" if p >= 30 and sampling == "4:2:0" else "\tbad\t") +
                  "PSNR %.1f dB, %s, %.2f MB" % (p, sampling, os.path.getsize(f) / 1e6))
        elif kind == "tiff":
            why = tiff(f, int(ref))
            print(f + ("\tbad\t" + why if why else "\tok\tevery page G4 at 204 x 196 dpi, pixels equal") +
                  ", %.2f MB" % (os.path.getsize(f) / 1e6))
        elif kind == "pdf":
            why = pdf(f, int(ref))
            print(f + ("\tok\tpages of 204 x 196 dpi, pixels equal, " + why[3:] if why.startswith("ok:") else "\tbad\t" + why) +
                  ", %.2f MB" % (os.path.getsize(f) / 1e6))
    except Exception as e:
        print(f + "\tbad\t" + str(e).replace("\n", " ")[:120])
EOF
}

# A case: every tool's output made once and checked, then the tools that
# passed timed side by side. Reads the caller's TOOLS (pairs of name and
# command line writing OUT.<name>.<ext>) and SLOW (names that run $SLOW_RUNS
# or $IM_RUNS times).
LOADS=$WORK/loads.txt
: >"$LOADS"
run_case() { # CASE TITLE KIND REF EXT SLOWRUNS
    local case=$1 title=$2 kind=$3 ref=$4 ext=$5 slowruns=$6
    say ""
    say "=== $case: $title"
    local fast=() slow=() files=() names=()
    for ((i = 0; i < ${#TOOLS[@]}; i += 2)); do
        local name=${TOOLS[i]} cmd=${TOOLS[i + 1]}
        local file=out/$case.$(tr ' /()' '____' <<<"$name").$ext
        rm -f "$file"
        sh -c "${cmd//OUT/$file}" >/dev/null 2>&1 || true
        names+=("$name")
        files+=("$file")
    done
    local results
    results=$(check "$kind" "$ref" "${files[@]}")
    for i in "${!files[@]}"; do
        local line status what name=${names[$i]} cmd=${TOOLS[$((2 * i + 1))]}
        line=$(grep -F "${files[$i]}	" <<<"$results" | head -1)
        status=$(cut -f2 <<<"$line")
        what=$(cut -f3 <<<"$line")
        say "$(printf '  %-34s %s: %s' "$name" "${status:-bad}" "$what")"
        [ -s "${files[$i]}" ] || continue
        # A tool whose output failed its check is still timed, under a name
        # that says so, and left out of the ratios.
        [ "$status" = ok ] || name="$name (check failed)"
        local timed=${cmd//OUT/out/t.$case.$i.$ext}
        if [[ " $SLOW " == *" ${name%% *} "* ]]; then slow+=(-n "$name" "$timed"); else fast+=(-n "$name" "$timed"); fi
    done
    local load
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    hyperfine --style none --warmup 1 --runs "$RUNS" --export-json "json/$case.json" "${fast[@]}" \
        >/dev/null 2>&1 || say "  (hyperfine failed for $case)"
    local jsons=("json/$case.json")
    if [ ${#slow[@]} -gt 0 ]; then
        hyperfine --style none --runs "$slowruns" --export-json "json/$case.slow.json" "${slow[@]}" \
            >/dev/null 2>&1 || say "  (hyperfine failed for $case, slow tools)"
        jsons+=("json/$case.slow.json")
    fi
    load="$load / $(cut -d' ' -f1-3 /proc/loadavg)"
    printf '%s\t%s\t%s\n' "$case" "$title" "$load" >>"$LOADS"
    $PY - "$title" "$load" "${jsons[@]}" <<'EOF' | tee -a "$REPORT"
import json, sys
title, load = sys.argv[1], sys.argv[2]
rows = []
for path in sys.argv[3:]:
    try:
        rows += [(r["command"], r["median"], len(r["times"])) for r in json.load(open(path))["results"]]
    except (OSError, ValueError, KeyError):
        pass
ours = min((t for n, t, _ in rows if n.startswith("pcxtool")), default=None)
print(f"  {'tool':<34}{'median':>11}{'runs':>6}{'vs pcxtool':>12}")
for name, t, runs in rows:
    ratio = "" if ours is None or name.startswith("pcxtool") else f"{t / ours:9.2f} x"
    print(f"  {name:<34}{t * 1000:9.1f} ms{runs:>6}{ratio:>12}")
print(f"  load average (1, 5, 15 min) before / after: {load}")
EOF
    rm -f out/t."$case".*
}

# ---------------------------------------------------------------- cases

SLOW="imagemagick"
PIL='/usr/bin/python3 -c'
TOOLS=(
    pcxtool "$PCXTOOL convert in/photo.jpg OUT"
    imagemagick "$IM in/photo.jpg OUT"
    pillow "$PIL 'import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])' in/photo.jpg OUT"
    "vips (magicksave)" "vips magicksave in/photo.jpg OUT"
)
run_case jpeg2pcx "6000 x 4000 photo JPEG (quality 90) -> 24-bit PCX" pcx in/photo.jpg pcx "$IM_RUNS"

TOOLS=(
    pcxtool "$PCXTOOL convert in/photo24.pcx OUT --quality 90"
    imagemagick "$IM in/photo24.pcx -quality 90 -sampling-factor 2x2 OUT"
    pillow "$PIL 'import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2], quality=90)' in/photo24.pcx OUT"
    "vips (magickload)" "vips copy in/photo24.pcx 'OUT[Q=90,subsample-mode=on]'"
)
run_case pcx2jpeg "6000 x 4000 24-bit photo PCX -> JPEG (quality 90, 4:2:0)" jpg in/photo.ppm jpg "$IM_RUNS"

PIL_TIFF='import sys; from PIL import Image, ImageSequence
im = Image.open(sys.argv[1]); pages = [p.copy() for p in ImageSequence.Iterator(im)]
pages[0].save(sys.argv[2], save_all=True, append_images=pages[1:], compression="group4", dpi=pages[0].info["dpi"])'
TOOLS=(
    pcxtool "$PCXTOOL convert in/fax.dcx OUT"
    imagemagick "$IM in/fax.dcx -compress Group4 OUT"
    pillow "$PIL '$PIL_TIFF' in/fax.dcx OUT"
    "vips (magickload)" "vips colourspace 'in/fax.dcx[n=-1]' 'OUT[compression=ccittfax4,bitdepth=1]' b-w"
)
run_case dcx2tiff "fax DCX, $PAGES pages of 1728 x 2200 at 204 x 196 dpi -> CCITT G4 TIFF" tiff "$PAGES" tiff "$SLOW_RUNS"

# Pillow writes one resolution for both axes: its fax pages come out too
# short (776 pt instead of 808), which the check reports.
cp out/dcx2tiff.pcxtool.tiff in/fax.tiff 2>/dev/null || "$PCXTOOL" convert in/fax.dcx in/fax.tiff >/dev/null
PIL_PDF='import sys; from PIL import Image, ImageSequence
im = Image.open(sys.argv[1]); pages = [p.copy() for p in ImageSequence.Iterator(im)]
pages[0].save(sys.argv[2], save_all=True, append_images=pages[1:], resolution=pages[0].info["dpi"][0])'
TOOLS=(
    pcxtool "$PCXTOOL convert in/fax.dcx OUT"
    imagemagick "$IM in/fax.dcx -compress Group4 PDFA:OUT"
    pillow "$PIL '$PIL_PDF' in/fax.dcx OUT"
    img2pdf "img2pdf in/fax.dcx -o OUT"
)
run_case dcx2pdf "fax DCX, $PAGES pages of 1728 x 2200 at 204 x 196 dpi -> PDF" pdf "$PAGES" pdf "$SLOW_RUNS"
qpdf --check out/dcx2pdf.pcxtool.pdf >/dev/null 2>&1 || say "  qpdf --check fails on pcxtool's PDF"

# The same fax as a G4 TIFF (pcxtool's, one strip a page) -> PDF: img2pdf,
# libtiff's tiff2pdf and pcxtool copy the G4 strips into the PDF.
TOOLS=(
    pcxtool "$PCXTOOL convert in/fax.tiff OUT"
    imagemagick "$IM in/fax.tiff -compress Group4 PDFA:OUT"
    pillow "$PIL '$PIL_PDF' in/fax.tiff OUT"
    img2pdf "img2pdf in/fax.tiff -o OUT"
    tiff2pdf "tiff2pdf -o OUT in/fax.tiff"
)
run_case tiff2pdf "the fax as a G4 TIFF -> PDF" pdf "$PAGES" pdf "$IM_RUNS"

# ---------------------------------------------------------------- summary

say ""
say "=== summary: medians; the ratio is the fastest peer's time over ours (above 1: we are faster)"
$PY - "$LOADS" <<'EOF' | tee -a "$REPORT"
import json, sys
print(f"  {'case':<10}{'pcxtool':>10}  {'peers':<100}{'fastest peer':<28}{'ratio':>7}  load average")
for line in open(sys.argv[1]):
    case, title, load = line.rstrip("\n").split("\t")
    rows = []
    for suffix in ("", ".slow"):
        try:
            rows += [(r["command"], r["median"]) for r in json.load(open(f"json/{case}{suffix}.json"))["results"]]
        except (OSError, ValueError, KeyError):
            pass
    ours = [t for n, t in rows if n.startswith("pcxtool")]
    peers = [(n, t) for n, t in rows if not n.startswith("pcxtool") and "check failed" not in n]
    others = ", ".join(f"{n} {t * 1000:.0f}" for n, t in rows if not n.startswith("pcxtool"))
    if not ours or not peers:
        print(f"  {case:<10}{'-':>10}  {others:<100}")
        continue
    best = min(peers, key=lambda p: p[1])
    print(f"  {case:<10}{ours[0] * 1000:8.0f} ms  {others:<100}{best[0] + f' {best[1] * 1000:.0f} ms':<28}"
          f"{best[1] / ours[0]:6.2f}x  {load}")
EOF
say ""
say "report: $REPORT"
