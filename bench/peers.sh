#!/usr/bin/env bash
# Times pcxtool beside the PCX tools people use today (netpbm, ImageMagick,
# GraphicsMagick, Pillow, and libvips for PNG output) on the same large
# pages, in one run, with `cp` of our output file as the machine's floor.
#
#   bench/peers.sh [BUILD_DIR]      (default: build-bench, a Release build)
#
# Environment: RUNS (hyperfine runs of the fast tools, default 5), IM_RUNS
# (ImageMagick's runs on single pages, default 3), SLOW_RUNS (runs of the
# multi-page ImageMagick and GraphicsMagick cases, default 1), WORK (scratch folder, default
# /tmp/pcxpeers), BIG=0 skips the 20000 x 20000 memory check, JOBS (threads
# for the all-pages conversion, default: the processors, at most 8).
#
# The pictures are drawn by our pcxbench_draw with fixed seeds; every PCX and
# DCX file of the corpus is made by the other tools (netpbm's ppmtopcx, and
# ImageMagick for the 8-bit photo), the DCX container by a few lines of Python
# around netpbm's pages. Before a case is timed, the outputs of all tools are
# compared pixel by pixel (through Pillow); a tool whose pixels differ is
# reported as such and left out of the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$(cd "${1:-build-bench}" && pwd)
RUNS=${RUNS:-5}
SLOW_RUNS=${SLOW_RUNS:-1}
IM_RUNS=${IM_RUNS:-3}
WORK=${WORK:-/tmp/pcxpeers}
BIG=${BIG:-1}
JOBS=${JOBS:-$(n=$(nproc); echo $((n > 8 ? 8 : n)))}

PCXTOOL=$BUILD/pcxtool
DRAW=$BUILD/pcxbench_draw
PY=/usr/bin/python3      # Debian's Python, with Pillow
IM=/usr/bin/convert      # ImageMagick (not a wrapper earlier on PATH)
# Debian's ImageMagick policy allows 256 MiB and 128 megapixels, too little for
# a multi-page DCX file; our own policy lifts those limits for its runs.
export MAGICK_CONFIGURE_PATH=$WORK/imagemagick
mkdir -p "$MAGICK_CONFIGURE_PATH"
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
GM="/usr/bin/gm convert"
VIPS=/usr/bin/vips
for t in "$PCXTOOL" "$DRAW" $PY $IM /usr/bin/gm /usr/bin/pcxtoppm /usr/bin/ppmtopcx /usr/bin/pnmtopng $VIPS /usr/bin/hyperfine /usr/bin/time; do
    [ -x "$t" ] || { echo "missing: $t (build with cmake --build $BUILD; scripts/setup-packages imagemagick graphicsmagick netpbm python3-pil libvips-tools hyperfine time)" >&2; exit 1; }
done
$PY -c 'import PIL' 2>/dev/null || { echo "missing: Pillow for $PY (python3-pil)" >&2; exit 1; }

mkdir -p "$WORK"/{in,out,json}
cd "$WORK"
REPORT=$WORK/report.txt
: >"$REPORT"
say() { echo "$@" | tee -a "$REPORT"; }

# ---------------------------------------------------------------- helpers

# Pillow one-liners, run as the peer "pillow".
# Palette pages go to PPM as RGB (Pillow writes no palette PPM), as a user would ask.
PIL_CONVERT='import sys; from PIL import Image
im = Image.open(sys.argv[1])
im = im if im.mode in ("1", "L", "RGB") or sys.argv[2].endswith(".pcx") else im.convert("RGB")
im.save(sys.argv[2])'
PIL_SAVE='import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])'
PIL_PAGE='import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.seek(int(sys.argv[2]) - 1); im.save(sys.argv[3])'
PIL_ALL='import sys; from PIL import Image
im = Image.open(sys.argv[1])
for i in range(im.n_frames):
    im.seek(i); im.save("%s/p-%d.pbm" % (sys.argv[2], i + 1))'

# same REF FILE...: every FILE holds REF's pixels (compared as RGB through
# Pillow; PCX files are read with pcxtoppm). Prints the files that differ.
same() {
    $PY - "$@" <<'EOF'
import subprocess, sys, tempfile, os
from PIL import Image
def pixels(path):
    if path.endswith(".pcx"):
        with tempfile.NamedTemporaryFile(suffix=".ppm", delete=False) as t:
            subprocess.run(["pcxtoppm", path], stdout=t, stderr=subprocess.DEVNULL, check=True)
        try:
            return Image.open(t.name).convert("RGB").tobytes()
        finally:
            os.unlink(t.name)
    return Image.open(path).convert("RGB").tobytes()
ref = pixels(sys.argv[1])
for f in sys.argv[2:]:
    try:
        ok = os.path.exists(f) and pixels(f) == ref
    except Exception:
        ok = False
    if not ok:
        print(f)
EOF
}

# depth FILE.pcx: bits per pixel of the page (bits per plane x planes).
depth() { $PY -c 'import sys; h = open(sys.argv[1], "rb").read(128); print(h[3] * h[65])' "$1"; }

# peak NAME COMMAND: the peak resident memory of one run in MiB, kept for the table.
PEAKS=$WORK/peaks.txt
: >"$PEAKS"
peak() {
    local name=$1 cmd=$2 kb
    /usr/bin/time -o "$WORK/peak.txt" -f '%M' sh -c "$cmd" >/dev/null 2>&1 || true
    kb=$(tail -1 "$WORK/peak.txt")
    printf '%s\t%s\n' "$name" "$(awk -v k="$kb" 'BEGIN { printf "%.1f", k / 1024 }')" >>"$PEAKS"
}

# time_case JSON RUNS PREPARE NAME COMMAND [NAME COMMAND...]: hyperfine into json/JSON.json.
time_case() {
    local case=$1 runs=$2 prepare=$3
    shift 3
    local args=()
    while [ $# -gt 0 ]; do
        args+=(-n "$1" "$2")
        shift 2
    done
    local extra=()
    [ -n "$prepare" ] && extra=(--prepare "$prepare")
    hyperfine --style none --warmup $((runs > 1 ? 1 : 0)) --runs "$runs" "${extra[@]}" \
        --export-json "json/$case.json" "${args[@]}" >/dev/null 2>&1 ||
        { say "  (hyperfine failed for $case)"; return 0; }
}

# The size of each tool's output file where it matters (PNG), kept for the table.
SIZES=$WORK/sizes.txt
: >"$SIZES"
size_of() { printf '%s\t%s\n' "$1" "$(stat -c %s "$2" 2>/dev/null || echo 0)" >>"$SIZES"; }

# table CASE TITLE JSON...: each tool's median, its ratio to pcxtool, its peak
# memory and (where recorded) the size of its file.
table() {
    local case=$1 title=$2
    shift 2
    $PY - "$case" "$title" "$PEAKS" "$SIZES" "$@" <<'EOF' | tee -a "$REPORT"
import json, os, sys
case, title = sys.argv[1], sys.argv[2]
peak = dict(line.rstrip("\n").split("\t") for line in open(sys.argv[3]) if "\t" in line)
size = dict(line.rstrip("\n").split("\t") for line in open(sys.argv[4]) if "\t" in line)
rows = []
for path in sys.argv[5:]:
    try:
        results = json.load(open(path))["results"]
    except (OSError, ValueError, KeyError):
        continue
    for r in results:
        rows.append((r["command"], r["median"], len(r["times"])))
ours = {n: t for n, t, _ in rows if n.startswith("pcxtool")}
base = min(ours.values()) if ours else None
print(f"\n{title}")
sized = any(k.startswith(case + ":") for k in size)
print(f"  {'tool':<34}{'median':>11}{'runs':>6}{'vs pcxtool':>12}{'peak MiB':>10}" + (f"{'file MB':>10}" if sized else ""))
for name, t, runs in rows:
    ratio = "" if base is None or name.startswith("pcxtool") else f"{t / base:9.1f} x"
    mem = peak.get(case + ":" + name, "")
    bytes_ = size.get(case + ":" + name)
    extra = f"{int(bytes_) / 1e6:10.3f}" if bytes_ else ""
    print(f"  {name:<34}{t * 1000:9.1f} ms{runs:>6}{ratio:>12}{mem:>10}{extra}")
EOF
}

# checked CASE REF NAME OUTPUT [NAME OUTPUT...]: the names whose OUTPUT matches REF.
checked() {
    local case=$1 ref=$2
    shift 2
    local files=() names=()
    while [ $# -gt 0 ]; do
        names+=("$1")
        files+=("$2")
        shift 2
    done
    local bad
    bad=$(same "$ref" "${files[@]}")
    for i in "${!files[@]}"; do
        if grep -qxF "${files[$i]}" <<<"$bad"; then
            say "  $case: ${names[$i]} does not give the same pixels (or failed); its time is left out" >&2
        else
            echo "${names[$i]}"
        fi
    done
}

# ---------------------------------------------------------------- corpus

say "=== corpus in $WORK/in (pictures by pcxbench_draw, PCX/DCX files by the other tools)"
t0=$(date +%s)
[ -f in/photo.ppm ] || $DRAW photo 6000 4000 3 in/photo.ppm
[ -f in/screen.ppm ] || $DRAW screen 6000 4000 2 in/screen.ppm
[ -f in/poster.ppm ] || $DRAW poster 6000 4000 4 in/poster.ppm
[ -f in/scan.pbm ] || $DRAW scan 2480 3508 1 in/scan.pbm
[ -f in/photo24.pcx ] || ppmtopcx -24bit in/photo.ppm >in/photo24.pcx 2>/dev/null
[ -f in/photo8.pcx ] || $IM in/photo.ppm -dither None -colors 256 -type Palette in/photo8.pcx
[ -f in/photo8.ppm ] || pcxtoppm in/photo8.pcx >in/photo8.ppm 2>/dev/null
[ -f in/screen8.pcx ] || ppmtopcx -8bit in/screen.ppm >in/screen8.pcx 2>/dev/null
[ -f in/planes4.pcx ] || ppmtopcx in/poster.ppm >in/planes4.pcx 2>/dev/null
[ -f in/packed4.pcx ] || ppmtopcx -packed in/poster.ppm >in/packed4.pcx 2>/dev/null
[ -f in/scan1.pcx ] || ppmtopcx in/scan.pbm >in/scan1.pcx 2>/dev/null
# Eight different scanned pages, and DCX files of 50, 200 and 800 of them.
for i in 1 2 3 4 5 6 7 8; do
    [ -f in/page$i.pcx ] || { $DRAW scan 2480 3508 $((100 + i)) in/page$i.pbm && ppmtopcx in/page$i.pbm >in/page$i.pcx 2>/dev/null; }
done
for n in 50 200 800; do
    [ -f in/pages$n.dcx ] || $PY - $n in/pages$n.dcx in/page{1..8}.pcx <<'EOF'
import struct, sys
count, out, pages = int(sys.argv[1]), sys.argv[2], [open(p, "rb").read() for p in sys.argv[3:]]
offsets, offset = [], 4100
for i in range(count):
    offsets.append(offset)
    offset += len(pages[i % len(pages)])
directory = struct.pack("<I", 987654321) + b"".join(struct.pack("<I", o) for o in offsets) + b"\0\0\0\0"
with open(out, "wb") as f:
    f.write(directory.ljust(4100, b"\0"))
    for i in range(count):
        f.write(pages[i % len(pages)])
EOF
done
say "  made in $(( $(date +%s) - t0 )) s:"
for f in in/*.pcx in/*.dcx; do
    say "$(printf '    %-18s %9.1f MB' "$(basename "$f")" "$(stat -c %s "$f" | awk '{print $1 / 1e6}')")"
done

# ---------------------------------------------------------------- PCX -> PNM

# Peak memory and times of one case's tools, then its table. Reads the
# caller's fast and slow lists (pairs of label and command line).
measure_case() {  # CASE TITLE OUTPUT-PREFIX
    local case=$1 title=$2 o=$3
    for ((i = 0; i < ${#fast[@]}; i += 2)); do peak "$case:${fast[i]}" "${fast[i + 1]}"; done
    for ((i = 0; i < ${#slow[@]}; i += 2)); do peak "$case:${slow[i]}" "${slow[i + 1]}"; done
    time_case "$case" "$RUNS" "" "${fast[@]}"
    local files=("json/$case.json")
    if [ ${#slow[@]} -gt 0 ]; then
        time_case "$case.slow" "$IM_RUNS" "" "${slow[@]}"
        files+=("json/$case.slow.json")
    fi
    table "$case" "$title" "${files[@]}"
    rm -f "$o".t.*
}

decode_case() {  # CASE TITLE INPUT.pcx REFERENCE EXT
    local case=$1 title=$2 in=$3 ref=$4 ext=$5
    say ""
    say "=== $case: $title"
    local o=out/$case
    rm -f "$o".*
    "$PCXTOOL" convert "$in" "$o.ours.$ext" >/dev/null
    pcxtoppm "$in" >"$o.netpbm.ppm" 2>/dev/null || true
    $IM "$in" "$o.im.$ext" 2>/dev/null || true
    $GM "$in" "$o.gm.$ext" 2>/dev/null || true
    $PY -c "$PIL_CONVERT" "$in" "$o.pil.$ext" 2>/dev/null || true
    local ok
    ok=$(checked "$case" "$ref" pcxtool "$o.ours.$ext" pcxtoppm "$o.netpbm.ppm" imagemagick "$o.im.$ext" \
        graphicsmagick "$o.gm.$ext" pillow "$o.pil.$ext")
    local fast=() slow=()
    for name in $ok; do
        case $name in
            pcxtool) fast+=("pcxtool" "$PCXTOOL convert $in $o.t.ours.$ext") ;;
            pcxtoppm) fast+=("pcxtoppm" "pcxtoppm $in > $o.t.netpbm.ppm") ;;
            pillow) fast+=("pillow" "$PY -c '$PIL_CONVERT' $in $o.t.pil.$ext") ;;
            graphicsmagick) fast+=("graphicsmagick" "$GM $in $o.t.gm.$ext") ;;
            imagemagick) slow+=("imagemagick" "$IM $in $o.t.im.$ext") ;;
        esac
    done
    # The floor: copying the finished output file, in the same run.
    fast+=("cp of our output (floor)" "cp $o.ours.$ext $o.t.cp.$ext")
    measure_case "$case" "$title" "$o"
}

decode_case photo24 "6000 x 4000 photo, 24 bits (3 planes) -> PPM" in/photo24.pcx in/photo.ppm ppm
decode_case photo8 "6000 x 4000 photo, 8 bits -> PPM" in/photo8.pcx in/photo8.ppm ppm
decode_case screen8 "6000 x 4000 screenshot, 8 bits -> PPM" in/screen8.pcx in/screen.ppm ppm
decode_case planes4 "6000 x 4000 poster, 4 planes of 1 bit -> PPM" in/planes4.pcx in/poster.ppm ppm
decode_case packed4 "6000 x 4000 poster, one plane of 4 bits -> PPM" in/packed4.pcx in/poster.ppm ppm
decode_case scan1 "2480 x 3508 scanned page, 1 bit -> PBM (pcxtoppm writes PPM)" in/scan1.pcx in/scan.pbm pbm

# ---------------------------------------------------------------- PCX -> PNG

# Every tool writes PNG at its own default compression; the file sizes are
# part of the result. netpbm is pcxtoppm piped into pnmtopng; libvips reads
# PCX through its ImageMagick loader. pcxtool also runs with --png-level 9.
png_case() {  # CASE TITLE INPUT.pcx REFERENCE
    local case=$1 title=$2 in=$3 ref=$4
    say ""
    say "=== $case: $title"
    local o=out/$case
    rm -f "$o".*
    "$PCXTOOL" convert "$in" "$o.ours.png" >/dev/null
    "$PCXTOOL" convert "$in" "$o.ours9.png" --png-level 9 >/dev/null
    sh -c "pcxtoppm $in 2>/dev/null | pnmtopng > $o.netpbm.png 2>/dev/null" || true
    $IM "$in" "$o.im.png" 2>/dev/null || true
    $GM "$in" "$o.gm.png" 2>/dev/null || true
    $VIPS copy "$in" "$o.vips.png" 2>/dev/null || true
    $PY -c "$PIL_SAVE" "$in" "$o.pil.png" 2>/dev/null || true
    local ok fast=() slow=()
    ok=$(checked "$case" "$ref" pcxtool "$o.ours.png" pcxtool9 "$o.ours9.png" pnmtopng "$o.netpbm.png" \
        imagemagick "$o.im.png" graphicsmagick "$o.gm.png" vips "$o.vips.png" pillow "$o.pil.png")
    for name in $ok; do
        case $name in
            pcxtool) fast+=("pcxtool" "$PCXTOOL convert $in $o.t.ours.png"); size_of "$case:pcxtool" "$o.ours.png" ;;
            pcxtool9) fast+=("pcxtool --png-level 9" "$PCXTOOL convert $in $o.t.ours9.png --png-level 9")
                size_of "$case:pcxtool --png-level 9" "$o.ours9.png" ;;
            pnmtopng) fast+=("pcxtoppm | pnmtopng" "pcxtoppm $in 2>/dev/null | pnmtopng > $o.t.netpbm.png 2>/dev/null")
                size_of "$case:pcxtoppm | pnmtopng" "$o.netpbm.png" ;;
            pillow) fast+=("pillow" "$PY -c '$PIL_SAVE' $in $o.t.pil.png"); size_of "$case:pillow" "$o.pil.png" ;;
            graphicsmagick) fast+=("graphicsmagick" "$GM $in $o.t.gm.png"); size_of "$case:graphicsmagick" "$o.gm.png" ;;
            vips) fast+=("vips" "$VIPS copy $in $o.t.vips.png"); size_of "$case:vips" "$o.vips.png" ;;
            imagemagick) slow+=("imagemagick" "$IM $in $o.t.im.png"); size_of "$case:imagemagick" "$o.im.png" ;;
        esac
    done
    fast+=("cp of our output (floor)" "cp $o.ours.png $o.t.cp.png")
    measure_case "$case" "$title" "$o"
}

png_case png24 "6000 x 4000 photo, 24 bits -> PNG" in/photo24.pcx in/photo.ppm
png_case png8 "6000 x 4000 screenshot, 8 bits -> PNG" in/screen8.pcx in/screen.ppm
png_case png4 "6000 x 4000 poster, one plane of 4 bits -> PNG" in/packed4.pcx in/poster.ppm
png_case png1 "2480 x 3508 scanned page, 1 bit -> PNG" in/scan1.pcx in/scan.pbm

# ---------------------------------------------------------------- PNM -> PCX

encode_case() {  # CASE TITLE INPUT DEPTH [ppmtopcx option]
    local case=$1 title=$2 in=$3 want=$4 npopt=${5:-}
    say ""
    say "=== $case: $title"
    local o=out/$case
    rm -f "$o".*
    "$PCXTOOL" convert "$in" "$o.ours.pcx" >/dev/null
    ppmtopcx $npopt "$in" >"$o.netpbm.pcx" 2>/dev/null || true
    $IM "$in" "$o.im.pcx" 2>/dev/null || true
    $GM "$in" "$o.gm.pcx" 2>/dev/null || true
    $PY -c "$PIL_CONVERT" "$in" "$o.pil.pcx" 2>/dev/null || true
    local ok fast=() slow=()
    ok=$(checked "$case" "$in" pcxtool "$o.ours.pcx" ppmtopcx "$o.netpbm.pcx" imagemagick "$o.im.pcx" \
        graphicsmagick "$o.gm.pcx" pillow "$o.pil.pcx")
    for name in $ok; do
        local file
        case $name in
            pcxtool) file=$o.ours.pcx ;; ppmtopcx) file=$o.netpbm.pcx ;; imagemagick) file=$o.im.pcx ;;
            graphicsmagick) file=$o.gm.pcx ;; pillow) file=$o.pil.pcx ;;
        esac
        local d
        d=$(depth "$file")
        local label=$name
        [ "$d" = "$want" ] || label="$name ($d-bit)"
        case $name in
            pcxtool) fast+=("$label" "$PCXTOOL convert $in $o.t.ours.pcx") ;;
            ppmtopcx) fast+=("$label" "ppmtopcx $npopt $in > $o.t.netpbm.pcx 2>/dev/null") ;;
            pillow) fast+=("$label" "$PY -c '$PIL_CONVERT' $in $o.t.pil.pcx") ;;
            graphicsmagick) fast+=("$label" "$GM $in $o.t.gm.pcx") ;;
            imagemagick) slow+=("$label" "$IM $in $o.t.im.pcx") ;;
        esac
    done
    fast+=("cp of our output (floor)" "cp $o.ours.pcx $o.t.cp.pcx")
    measure_case "$case" "$title (a tool marked with another depth writes a different page)" "$o"
}

encode_case enc24 "6000 x 4000 PPM -> 24-bit PCX" in/photo.ppm 24 -24bit
encode_case enc1 "2480 x 3508 PBM -> 1-bit PCX" in/scan.pbm 1

# ---------------------------------------------------------------- DCX

say ""
say "=== DCX files of scanned 1-bit pages (2480 x 3508): 50, 200 and 800 pages"
o=out/dcx
rm -rf "$o" && mkdir -p "$o"
# Page extraction: pcxtool and Pillow on the 200-page file; ImageMagick and
# GraphicsMagick, which read every page before the one asked for, on the
# 50-page file (page 25, and 50) with $SLOW_RUNS run(s).
for page in 100 200; do
    case=page$page
    ref=in/page$(( (page - 1) % 8 + 1 )).pbm
    "$PCXTOOL" convert in/pages200.dcx --page $page "$o/$case.ours.pbm" >/dev/null
    $PY -c "$PIL_PAGE" in/pages200.dcx $page "$o/$case.pil.pbm"
    small=$(( page / 4 ))
    $IM "in/pages50.dcx[$((small - 1))]" "$o/$case.im.pbm" 2>/dev/null || true
    ok=$(checked "$case" "$ref" pcxtool "$o/$case.ours.pbm" pillow "$o/$case.pil.pbm")
    ok50=$(checked "$case" "in/page$(( (small - 1) % 8 + 1 )).pbm" imagemagick "$o/$case.im.pbm")
    fast=()
    for name in $ok; do
        case $name in
            pcxtool) fast+=("pcxtool (200 pages)" "$PCXTOOL convert in/pages200.dcx --page $page $o/t.pbm") ;;
            pillow) fast+=("pillow (200 pages)" "$PY -c '$PIL_PAGE' in/pages200.dcx $page $o/t.pbm") ;;
        esac
    done
    fast+=("pcxtool (50 pages, page $small)" "$PCXTOOL convert in/pages50.dcx --page $small $o/t.pbm")
    slow=()
    [ -n "$ok50" ] && slow+=("imagemagick (50 pages, page $small)" "$IM 'in/pages50.dcx[$((small - 1))]' $o/t.pbm")
    slow+=("graphicsmagick (50 pages, page $small)" "$GM 'in/pages50.dcx[$((small - 1))]' $o/t.pbm")
    for ((i = 0; i < ${#fast[@]}; i += 2)); do peak "$case:${fast[i]}" "${fast[i + 1]}"; done
    for ((i = 0; i < ${#slow[@]}; i += 2)); do peak "$case:${slow[i]}" "${slow[i + 1]}"; done
    time_case "$case" "$RUNS" "" "${fast[@]}"
    time_case "$case.slow" "$SLOW_RUNS" "" "${slow[@]}"
    table "$case" "extract page $page -> PBM" "json/$case.json" "json/$case.slow.json"
done

# Insertion before page 1 and deletion of page 100: pcxtool --in-place edits
# the file where it lies (before each run, outside the timing, the file's
# directory and length are put back, as an edit in place changes no other
# byte: a fresh copy of 320 MB would leave the run waiting on its writeback);
# without it pcxtool writes a new copy of the file that takes the old one's
# place, shown for 200 pages. Only ImageMagick writes DCX among the peers, and
# it rewrites the whole file.
restore() { echo "dd if=in/pages$1.dcx of=$o/work$1.dcx bs=4100 count=1 conv=notrunc status=none && truncate -s $(stat -L -c %s in/pages$1.dcx) $o/work$1.dcx"; }
for n in 50 200 800; do cp in/pages$n.dcx "$o/work$n.dcx"; done
new=in/page8.pcx
for n in 50 200 800; do
    cp in/pages$n.dcx "$o/check$n.dcx"
    "$PCXTOOL" add "$o/check$n.dcx" $new --insert 1 --in-place >/dev/null
done
$PY -c "$PIL_PAGE" "$o/check200.dcx" 1 "$o/ins1.pbm"
$PY -c "$PIL_PAGE" "$o/check200.dcx" 2 "$o/ins2.pbm"
$IM $new in/pages50.dcx "$o/im_insert.dcx" 2>/dev/null || true
$PY -c "$PIL_PAGE" "$o/im_insert.dcx" 1 "$o/im_ins1.pbm" 2>/dev/null || true
bad=$(same in/page8.pbm "$o/ins1.pbm" "$o/im_ins1.pbm"; same in/page1.pbm "$o/ins2.pbm")
[ -z "$bad" ] || say "  insertion check: $bad differ"
fast=()
for n in 50 200 800; do
    fast+=("pcxtool --in-place (${n} pages)" "$PCXTOOL add $o/work$n.dcx $new --insert 1 --in-place")
done
peak "insert:pcxtool --in-place (200 pages)" "cp in/pages200.dcx $o/work200.dcx && $PCXTOOL add $o/work200.dcx $new --insert 1 --in-place"
peak "insert:imagemagick (50 pages)" "$IM $new in/pages50.dcx $o/t.dcx"
for n in 50 200 800; do
    time_case "insert$n" "$RUNS" "$(restore $n)" "${fast[@]:$(( (n == 50 ? 0 : n == 200 ? 2 : 4) )):2}"
done
time_case insert.copy "$RUNS" "cp in/pages200.dcx $o/work200.dcx" "pcxtool, new copy (200 pages)" \
    "$PCXTOOL add $o/work200.dcx $new --insert 1"
time_case insert.slow "$SLOW_RUNS" "" "imagemagick (50 pages)" "$IM $new in/pages50.dcx $o/t.dcx"
table insert "insert a page before page 1" json/insert50.json json/insert200.json json/insert800.json \
    json/insert.copy.json json/insert.slow.json

cp in/pages200.dcx "$o/del.dcx"
"$PCXTOOL" delete "$o/del.dcx" 100 --in-place >/dev/null
$PY -c "$PIL_PAGE" "$o/del.dcx" 100 "$o/del100.pbm"
bad=$(same in/page5.pbm "$o/del100.pbm")  # the old page 101
[ -z "$bad" ] || say "  deletion check: page 100 after deleting is not the old page 101"
for n in 50 200 800; do
    p=$(( n < 100 ? 25 : 100 ))
    time_case "delete$n" "$RUNS" "$(restore $n)" "pcxtool --in-place (${n} pages, page $p)" \
        "$PCXTOOL delete $o/work$n.dcx $p --in-place"
done
peak "delete:imagemagick (50 pages, page 25)" "$IM in/pages50.dcx -delete 24 $o/t.dcx"
peak "delete:pcxtool --in-place (200 pages, page 100)" "cp in/pages200.dcx $o/work200.dcx && $PCXTOOL delete $o/work200.dcx 100 --in-place"
time_case delete.copy "$RUNS" "cp in/pages200.dcx $o/work200.dcx" "pcxtool, new copy (200 pages, page 100)" \
    "$PCXTOOL delete $o/work200.dcx 100"
time_case delete.slow "$SLOW_RUNS" "" "imagemagick (50 pages, page 25)" "$IM in/pages50.dcx -delete 24 $o/t.dcx"
table delete "delete page 100 (25 of the 50-page file)" json/delete50.json json/delete200.json \
    json/delete800.json json/delete.copy.json json/delete.slow.json

# Every page of the 200-page file to PBM files.
mkdir -p "$o/all.ours" "$o/all.pil" "$o/all.jobs"
"$PCXTOOL" convert in/pages200.dcx --all "$o/all.ours/p.pbm" >/dev/null
"$PCXTOOL" convert in/pages200.dcx --all --jobs "$JOBS" "$o/all.jobs/p.pbm" >/dev/null
$PY -c "$PIL_ALL" in/pages200.dcx "$o/all.pil"
bad=$(same in/page3.pbm "$o/all.ours/p-003.pbm" "$o/all.ours/p-195.pbm" "$o/all.jobs/p-195.pbm" \
    "$o/all.pil/p-3.pbm" "$o/all.pil/p-195.pbm")
[ -z "$bad" ] || say "  all pages check: $bad differ"
peak "all:pcxtool" "$PCXTOOL convert in/pages200.dcx --all $o/all.ours/p.pbm"
peak "all:pcxtool --jobs $JOBS" "$PCXTOOL convert in/pages200.dcx --all --jobs $JOBS $o/all.jobs/p.pbm"
peak "all:pillow" "$PY -c '$PIL_ALL' in/pages200.dcx $o/all.pil"
time_case all "$RUNS" "" "pcxtool" "$PCXTOOL convert in/pages200.dcx --all $o/all.ours/p.pbm" \
    "pcxtool --jobs $JOBS" "$PCXTOOL convert in/pages200.dcx --all --jobs $JOBS $o/all.jobs/p.pbm" \
    "pillow" "$PY -c '$PIL_ALL' in/pages200.dcx $o/all.pil"
table all "every page of the 200-page file -> 200 PBM files" json/all.json

# ---------------------------------------------------------------- memory of a 20000 x 20000 page

if [ "$BIG" != 0 ]; then
    say ""
    say "=== peak memory of pcxtool on 20000 x 20000 pages"
    [ -f in/big.ppm ] || $DRAW photo 20000 20000 9 in/big.ppm
    [ -f in/big24.pcx ] || ppmtopcx -24bit in/big.ppm >in/big24.pcx 2>/dev/null
    [ -f in/bigscan.pbm ] || $DRAW scan 20000 20000 9 in/bigscan.pbm
    [ -f in/bigscan.pcx ] || ppmtopcx in/bigscan.pbm >in/bigscan.pcx 2>/dev/null
    for c in "big24.pcx big.ppm" "big.ppm big24.pcx" "bigscan.pcx bigscan.pbm" "bigscan.pbm bigscan.pcx"; do
        set -- $c
        kb=$( { /usr/bin/time -f '%M %e' "$PCXTOOL" convert "in/$1" "out/t.${2##*.}" >/dev/null; } 2>&1 | tail -1)
        same_px=""
        [ "${2##*.}" != pcx ] && cmp -s "out/t.${2##*.}" "in/$2" && same_px=", output identical to the drawn picture"
        say "$(printf '  %-12s -> %-4s  peak %7.1f MiB, %6.2f s%s' "$1" "${2##*.}" "$(echo $kb | awk '{print $1 / 1024}')" "$(echo $kb | awk '{print $2}')" "$same_px")"
        rm -f "out/t.${2##*.}"
    done
fi

# JPEG, TIFF and PDF beside ImageMagick, libvips, Pillow and img2pdf.
say ""
WORK=$WORK RUNS=$RUNS IM_RUNS=$IM_RUNS SLOW_RUNS=$SLOW_RUNS "$ROOT/bench/peers-formats.sh" "$BUILD" ||
    say "  bench/peers-formats.sh failed"

say ""
say "report: $REPORT"
