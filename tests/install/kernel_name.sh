#!/usr/bin/env bash
# The filter built for a host whose kernel library has another name records
# that name as DT_NEEDED, and the kernel stand-in is built under it; the
# default build records our stand-in's name. A scratch configure in WORK,
# building only the filter and the kernel.
# Usage: kernel_name.sh SOURCE_DIR DEFAULT_BUILD_DIR WORK_DIR
set -uo pipefail
source=${1:?source} build=${2:?build} work=${3:?work}
fail() { echo "FAIL: $*"; exit 1; }
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
soname() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }

grep -qx 'libimgkernel.so.1' <<<"$(needed "$build/libpcxflt.so")" ||
  fail "the default filter needs $(needed "$build/libpcxflt.so" | tr '\n' ' ')"

name=libhostkernel.so.3
rm -rf "$work" && mkdir -p "$work"
cmake -S "$source" -B "$work" -G Ninja -DPCX_KERNEL_LIBRARY=$name >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configure with PCX_KERNEL_LIBRARY=$name"; }
cmake --build "$work" -j 2 --target pcxflt imgkernel >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "build with PCX_KERNEL_LIBRARY=$name"; }
libs=$(needed "$work/libpcxflt.so")
echo "libpcxflt.so built for $name needs: $(echo $libs)"
grep -qx "$name" <<<"$libs" || fail "the filter does not need $name"
! grep -q imgkernel <<<"$libs" || fail "the filter still needs our stand-in by its own name"
[ "$(soname "$work/$name")" = "$name" ] || fail "the stand-in is not built as $name"
