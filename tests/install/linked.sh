#!/usr/bin/env bash
# Only the format modules link the format libraries: every other binary of
# the build (programs, tests, libraries, the Python module) starts without
# them, and each module links its own family's and no other's, and the
# shared picture library rather than a copy of it: it defines none of the
# picture library's code and shows its C entry alone. The fuzz
# targets' replay programs (fuzz_*) are left out: each is a format module's
# reader built into a program of its own.
# Usage: linked.sh BUILD_DIR [ELF...]  (the ELFs beside the build folder's
# programs and libraries)
set -uo pipefail
build=${1:?build folder}
shift
fail() { echo "FAIL: $*"; exit 1; }
needed() { readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
declare -A own=([tiff]='libtiff' [jpeg]='libjpeg libexif' [webp]='libwebp libwebpdemux' [gif]='libgif' [pdf]='libqpdf')
every='^(libtiff|libjpeg|libexif|libwebp|libwebpdemux|libgif|libqpdf)\.so'

checked=0
while IFS= read -r elf; do
  [ -n "$elf" ] || continue
  head -c 4 "$elf" | grep -q 'ELF' || continue
  [[ $(basename "$elf") == fuzz_* ]] && continue
  bad=$(needed "$elf" | grep -E "$every" | tr '\n' ' ')
  [ -z "$bad" ] || fail "$(basename "$elf") links $bad"
  checked=$((checked + 1))
done < <(find "$build" -maxdepth 1 -type f -perm -u+x; printf '%s\n' "$@")
[ "$checked" -gt 0 ] || fail "no binary found in $build"

for family in "${!own[@]}"; do
  module=$build/pcxflt/pcx$family.so
  [ -f "$module" ] || fail "pcx$family.so was not built"
  links=$(needed "$module")
  for library in ${own[$family]}; do
    grep -qE "^$library\\.so" <<<"$links" || fail "pcx$family.so does not link $library"
  done
  others=$(grep -E "$every" <<<"$links" | grep -vE "^($(tr ' ' '|' <<<"${own[$family]}"))\\.so" | tr '\n' ' ')
  [ -z "$others" ] || fail "pcx$family.so links $others"
  grep -qxF libpcxpicture.so.1 <<<"$links" || fail "pcx$family.so does not link libpcxpicture.so.1"
  copied=$(nm -C --defined-only "$module" | grep -E ' pcxhost::(Picture::(allocate|growRows|colorAt)|displayName|sniffFormat|openPageReader|detail::checkPictureSize)\(' |
    head -3)
  [ -z "$copied" ] || fail "pcx$family.so holds a copy of the picture library: $copied"
  exported=$(nm -D --defined-only "$module" | awk '{print $3}' | tr '\n' ' ')
  [ "$exported" = "pcxFormatModule " ] || fail "pcx$family.so shows $exported"
done
echo "$checked binaries link no format library; each module its own family's and the shared picture library"
