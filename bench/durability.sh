#!/usr/bin/env bash
# What flushing a finished file to the disk costs: pcxtool of two builds side
# by side (say, one that flushes and one from before), on the cases where a
# file is put in place: add to a 200-page DCX file through a copy, delete a
# page of it, and convert 200 PCX files to PNG into a folder (new files, and
# over the files of the run before).
#
#   bench/durability.sh BEFORE_BUILD_DIR AFTER_BUILD_DIR
#
# Environment: RUNS (hyperfine runs, default 15), WORK (scratch folder on the
# disk to measure, default /tmp/pcxdurability). Medians; hyperfine runs the
# two builds in turn, so that a change of load falls on both alike. The load
# average is printed before and after: flushes wait on the disk, which other
# programs share.
set -euo pipefail
BEFORE=$(cd "$1" && pwd)/pcxtool
AFTER=$(cd "$2" && pwd)/pcxtool
DRAW=$(cd "$2" && pwd)/pcxbench_draw
RUNS=${RUNS:-15}
WORK=${WORK:-/tmp/pcxdurability}
PY=/usr/bin/python3
mkdir -p "$WORK"
cd "$WORK"

# 8 different scanned A4 pages at 300 dpi, a DCX file of 200 of them, and 200
# single-page PCX files.
for i in 1 2 3 4 5 6 7 8; do [ -f "s$i.pbm" ] || "$DRAW" scan 2480 3508 "$i" "s$i.pbm"; done
if [ ! -f book200.dcx ]; then
  "$AFTER" convert s1.pbm s2.pbm s3.pbm s4.pbm s5.pbm s6.pbm s7.pbm s8.pbm book200.dcx >/dev/null
  for _ in $(seq 24); do
    "$AFTER" add --in-place book200.dcx s1.pbm s2.pbm s3.pbm s4.pbm s5.pbm s6.pbm s7.pbm s8.pbm >/dev/null
  done
fi
[ -f page.png ] || "$AFTER" convert s1.pbm page.png >/dev/null
if [ ! -d pcx ]; then
  mkdir -p many
  for i in $(seq 200); do cp "s$(((i - 1) % 8 + 1)).pbm" "many/p$i.pbm"; done
  "$AFTER" convert many/*.pbm pcx/ --format pcx >/dev/null
  rm -rf many
fi
pcx=$(echo pcx/*.pcx)

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
compare() {
  local name=$1 prepare=$2 args=$3
  hyperfine -N -w 2 -r "$RUNS" --prepare "$prepare" --export-json "$WORK/result.json" \
    -n before "$BEFORE $args" -n after "$AFTER $args" >/dev/null 2>&1
  "$PY" - "$name" "$WORK/result.json" <<'EOF'
import json, statistics, sys
name, results = sys.argv[1], {r["command"]: r["times"] for r in json.load(open(sys.argv[2]))["results"]}
before, after = statistics.median(results["before"]), statistics.median(results["after"])
print(f"| {name} | {before * 1000:.1f} ms | {after * 1000:.1f} ms | {after / before:.2f} × |")
EOF
}
echo "| case | before | after | after / before |"
echo "|---|---|---|---|"
compare "add a page to the 200-page DCX (80 MB)" 'sh -c "cp book200.dcx w.dcx; sync"' "add w.dcx page.png"
compare "delete page 100 of the 200-page DCX" 'sh -c "cp book200.dcx w.dcx; sync"' "delete w.dcx 100"
compare "convert 200 PCX files to new PNG files" 'sh -c "rm -rf out; sync"' "convert $pcx out/"
compare "convert 200 PCX files to PNG over the old ones" 'sync' "convert $pcx out/"
compare "the same with --jobs 8" 'sync' "convert $pcx out/ --jobs 8"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
