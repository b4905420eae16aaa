#!/usr/bin/env bash
# Times two builds of pcxtool against each other on the conversions that run
# on several threads: PNG output of large pages (compressed in stripes), many
# files at once into PNG (--jobs), every page of a DCX at once, bilevel pages
# into PDF (coded as G4 ahead), and large PPM in and out (read and written
# ahead). The builds take turns, round after round, so that a machine whose
# load changes meanwhile weighs on both alike.
#
#   bench/builds.sh BUILD_A BUILD_B      (folders holding a Release pcxtool)
#
# Environment: ROUNDS (turns of each build, default 5), RUNS (perf stat runs
# a turn, default 5), WORK (scratch folder, default /tmp/pcxbuilds). Prints for
# each case the median over the rounds of each build's mean, and B / A.
set -euo pipefail
cd "$(dirname "$0")/.."
A=$(cd "$1" && pwd)/pcxtool
B=$(cd "$2" && pwd)/pcxtool
DRAW=$(cd "$1" && pwd)/pcxbench_draw
ROUNDS=${ROUNDS:-5}
RUNS=${RUNS:-5}
WORK=${WORK:-/tmp/pcxbuilds}
for t in "$A" "$B" "$DRAW" /usr/bin/ppmtopcx /usr/bin/perf; do
    [ -x "$t" ] || { echo "missing: $t (scripts/setup-packages netpbm linux-perf)" >&2; exit 1; }
done
mkdir -p "$WORK"/in/scans "$WORK"/in/photos "$WORK"/out
cd "$WORK"
[ -f in/photo.ppm ] || "$DRAW" photo 6000 4000 3 in/photo.ppm
[ -f in/screen.ppm ] || "$DRAW" screen 6000 4000 2 in/screen.ppm
[ -f in/photo24.pcx ] || ppmtopcx -24bit in/photo.ppm >in/photo24.pcx 2>/dev/null
[ -f in/screen8.pcx ] || ppmtopcx -8bit in/screen.ppm >in/screen8.pcx 2>/dev/null
for i in $(seq 1 40); do
    [ -f in/scans/p$i.pcx ] || { "$DRAW" scan 2480 3508 $((100 + i)) in/p.pbm && ppmtopcx in/p.pbm >in/scans/p$i.pcx 2>/dev/null; }
done
for i in $(seq 1 24); do
    [ -f in/photos/f$i.pcx ] || { "$DRAW" photo 1500 1000 $((200 + i)) in/f.ppm && ppmtopcx -24bit in/f.ppm >in/photos/f$i.pcx 2>/dev/null; }
done
[ -f in/scans40.dcx ] || "$A" merge in/scans40.dcx in/scans/p*.pcx >/dev/null
rm -f in/p.pbm in/f.ppm

# one NAME ARGS...: the median over the rounds of each build's mean time.
one() {
    local name=$1
    shift
    local a=() b=() t
    for _ in $(seq "$ROUNDS"); do
        for build in A B; do
            rm -rf out/folder && mkdir -p out/folder
            local tool=$A
            [ $build = B ] && tool=$B
            t=$(perf stat -r "$RUNS" "$tool" "$@" 2>&1 >/dev/null | awk '/seconds time elapsed/ {print $1}')
            if [ $build = A ]; then a+=("$t"); else b+=("$t"); fi
        done
    done
    local ma mb
    ma=$(printf '%s\n' "${a[@]}" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
    mb=$(printf '%s\n' "${b[@]}" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
    awk -v n="$name" -v a="$ma" -v b="$mb" 'BEGIN { printf "%-34s A %8.1f ms  B %8.1f ms  B/A %.3f\n", n, a * 1000, b * 1000, b / a }'
}

one "photo 6000x4000 24-bit -> PNG" convert in/photo24.pcx out/a.png
one "photo -> PNG --png-level 9" convert in/photo24.pcx out/a9.png --png-level 9
one "screen 6000x4000 8-bit -> PNG" convert in/screen8.pcx out/b.png
one "40 scans -> PNG, --jobs 8" convert in/scans/*.pcx out/folder/ --format png --jobs 8
one "24 photos -> PNG, --jobs 8" convert in/photos/*.pcx out/folder/ --format png --jobs 8
one "24 photos -> PNG, one at a time" convert in/photos/*.pcx out/folder/ --format png
one "40-page DCX --all -> PBM, --jobs 8" convert in/scans40.dcx --all out/folder/p.pbm --jobs 8
one "40-page DCX -> PDF (G4)" convert in/scans40.dcx out/s.pdf
one "PPM 72 MB -> PCX (read ahead)" convert in/photo.ppm out/p.pcx
one "PCX -> PPM 72 MB (written ahead)" convert in/photo24.pcx out/p.ppm
