#!/usr/bin/env bash
# The filter keeps no writable global data: in the Windows objects of the
# filter (a static archive of them) every writable section (.data, .bss,
# thread-local .tls) is empty. Fails naming each object and section that is not.
# Usage: check_no_writable_data.sh OBJDUMP ARCHIVE
set -uo pipefail
objdump=${1:?objdump program}
archive=${2:?archive of the filter objects}
[ -f "$archive" ] || { echo "FAIL: $archive not built"; exit 1; }
if ! out=$("$objdump" -h "$archive" 2>&1); then
  echo "FAIL: $objdump -h $archive: $out"
  exit 1
fi
objects=$(awk '/file format/ {n++} END {print n + 0}' <<<"$out")
[ "$objects" -gt 0 ] || { echo "FAIL: no objects in $archive"; exit 1; }
bad=$(awk '/file format/ {object = $1; sub(/:$/, "", object)}
           $2 ~ /^\.(data|bss|tls)/ && $3 !~ /^0+$/ {print object " " $2 " (" hexBytes($3) ")"}
           function hexBytes(h) {return "0x" h " bytes"}' <<<"$out")
if [ -n "$bad" ]; then
  echo "writable data in the filter's objects:"
  echo "$bad" | sed 's/^/FAIL: /'
  exit 1
fi
echo "$objects objects, no writable data"
