#!/usr/bin/env bash
# The Debian package as a user meets it: CPack makes it from the build, apt
# finds every dependency (a simulated install), its contents are listed, it
# is unpacked into a scratch root and its pcxtool runs there with no library
# path set; lintian, when installed, must report no error.
# Usage: deb.sh BUILD_DIR WORK_DIR
set -uo pipefail
build=${1:?build folder} work=${2:?work folder}
fail() { echo "FAIL: $*"; exit 1; }
command -v dpkg-shlibdeps >/dev/null || { echo "SKIP: dpkg-shlibdeps (dpkg-dev) is not installed"; exit 77; }

rm -rf "$work" && mkdir -p "$work"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb=$(ls "$work"/*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "no .deb made"

depends=$(dpkg-deb --field "$deb" Depends)
echo "$(basename "$deb"): Depends: $depends"
for dependency in libc6 libstdc++6 libpng16-16; do
  grep -q "$dependency" <<<"$depends" || fail "the package does not depend on $dependency"
done
# apt resolves every dependency from the distribution's packages.
simulated=$(apt-get -s install "$deb" 2>&1) || { echo "$simulated"; fail "apt-get -s install $deb"; }
grep -q '^Inst pcxflt ' <<<"$simulated" || { echo "$simulated"; fail "apt would not install the package"; }

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for f in ./usr/bin/pcxtool ./usr/lib/libpcxflt.so.1 ./usr/lib/libpcxhost.so.1 ./usr/lib/libimgkernel.so.1 \
    ./usr/include/pcxflt.h ./usr/lib/pkgconfig/pcxflt.pc ./usr/lib/cmake/pcxflt/pcxfltConfig.cmake \
    ./usr/share/man/man1/pcxtool.1.gz ./usr/share/bash-completion/completions/pcxtool \
    ./usr/share/zsh/vendor-completions/_pcxtool ./usr/share/doc/pcxflt/copyright ./usr/lib/pcxflt/pcxtiff.so \
    ./usr/lib/pcxflt/pcxjpeg.so ./usr/lib/pcxflt/pcxwebp.so ./usr/lib/pcxflt/pcxgif.so ./usr/lib/pcxflt/pcxpdf.so; do
  grep -qxF "$f" <<<"$contents" || fail "the package lacks $f"
done

root=$work/root
dpkg -x "$deb" "$root" || fail "dpkg -x"
tool=$root/usr/bin/pcxtool
env -u LD_LIBRARY_PATH -u PCX_FILTER "$tool" chart "$work/charts.dcx" || fail "the package's pcxtool chart"
info=$(cd / && LD_DEBUG=files env -u LD_LIBRARY_PATH -u PCX_FILTER "$tool" info "$work/charts.dcx" 2>"$work/trace") ||
  fail "the package's pcxtool info"
echo "$info"
[ "$(grep -c ' of 4 ' <<<"$info")" -eq 4 ] || fail "pcxtool info: $info"
for lib in libpcxhost.so.1 libimgkernel.so.1 libpcxflt.so.1; do
  path=$(grep -oE "calling init: [^ ]*/$lib\$" "$work/trace" | awk '{print $3}' | head -1)
  [ "$(realpath "$path")" = "$(realpath "$root/usr/lib/$lib")" ] || fail "$lib loaded from '$path'"
done
# PDF written without the PDF module, and read through the package's.
trace=$(cd / && LD_DEBUG=files env -u LD_LIBRARY_PATH -u PCX_FILTER "$tool" convert "$work/charts.dcx" \
  "$work/charts.pdf" 2>&1 >/dev/null) || fail "the package's pcxtool convert to PDF"
! grep -qE 'calling init: [^ ]*/(pcxpdf\.so|libqpdf[^ ]*)$' <<<"$trace" || fail "writing a PDF loads the PDF module or qpdf"
trace=$(cd / && LD_DEBUG=files env -u LD_LIBRARY_PATH -u PCX_FILTER "$tool" info "$work/charts.pdf" \
  2>&1 >/dev/null) || fail "the package's pcxtool info of a PDF"
module=$(grep -oE 'calling init: [^ ]*/pcxpdf\.so' <<<"$trace" | awk '{print $3}' | head -1)
[ "$(realpath "${module:-/none}")" = "$(realpath "$root/usr/lib/pcxflt/pcxpdf.so")" ] ||
  fail "the PDF module loaded from '$module'"
# The other formats through the package's modules, each of its own.
for format in tiff:tiff jpeg:jpg webp:webp gif:gif; do
  family=${format%%:*} extension=${format#*:}
  env -u LD_LIBRARY_PATH -u PCX_FILTER "$tool" convert "$work/charts.dcx" "$work/page.$extension" --page 4 ||
    fail "the package's pcxtool convert to $extension"
  trace=$(cd / && LD_DEBUG=files env -u LD_LIBRARY_PATH -u PCX_FILTER "$tool" info "$work/page.$extension" \
    2>&1 >/dev/null) || fail "the package's pcxtool info of a $family file"
  modules=$(grep -oE 'calling init: [^ ]*/pcx[a-z]+\.so$' <<<"$trace" | awk '{print $3}')
  [ "$(realpath "${modules:-/none}")" = "$(realpath "$root/usr/lib/pcxflt/pcx$family.so")" ] ||
    fail "reading a $family file loads the modules '$modules'"
done
# Typed by name, from a folder of its own, as after installing the package.
mkdir -p "$work/byname"
(cd "$work/byname" && export PATH=$root/usr/bin:$PATH &&
  env -u LD_LIBRARY_PATH -u PCX_FILTER pcxtool convert "$work/charts.dcx" charts.tiff &&
  env -u LD_LIBRARY_PATH -u PCX_FILTER pcxtool convert charts.tiff charts.pdf &&
  [ "$(env -u LD_LIBRARY_PATH -u PCX_FILTER pcxtool info charts.pdf | grep -c ' of 4 ')" -eq 4 ]) ||
  fail "the package's pcxtool typed by name from another folder"

if command -v lintian >/dev/null; then
  findings=$(lintian --allow-root "$deb" 2>&1)
  echo "lintian:"
  echo "${findings:-  (nothing)}"
  ! grep -q '^E: ' <<<"$findings" || fail "lintian reports errors"
else
  echo "lintian is not installed"
fi
