#!/usr/bin/env bash
# The Debian package as a user meets it. Each case makes the package with
# CPack from the build, in WORK of its own.
# Usage: deb.sh CASE BUILD_DIR WORK_DIR
#   contents  apt finds every dependency (a simulated install); the libraries,
#             their modules, pkg-config files and CMake package lie in the
#             multiarch folder (/usr/lib/x86_64-linux-gnu); the package is
#             unpacked into a scratch root, where its pcxtool runs with no
#             library path set and loads every library and module from there,
#             and its Python package, a C program through its pkg-config
#             files and a CMake project through its CMake package do too
#   lintian   lintian reports no error and no warning (what is intended is
#             overridden in cmake/debian/lintian-overrides.in, and every
#             override is used)
#   strip     every binary of the package is stripped
#   purge     installed for real (root only, and only where no pcxflt is
#             installed): the Python package is byte-compiled and imports
#             from anywhere; after a purge no file of the package's is left
#             and the import fails
set -uo pipefail
case_name=${1:?case} build=${2:?build folder} work=${3:?work folder}
source=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }
command -v dpkg-shlibdeps >/dev/null || skip "dpkg-shlibdeps (dpkg-dev) is not installed"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null) || skip "dpkg-architecture (dpkg-dev) is not installed"

rm -rf "$work" && mkdir -p "$work"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb=$(ls "$work"/*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "no .deb made"
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
python=no
grep -q '^\./usr/lib/python3/dist-packages/pcxflt/__init__\.py$' <<<"$contents" && python=yes
# Runs with nothing of the build in any search path a program could take,
# and an interpreter that writes byte code as it does on a user's machine.
run() { env -u LD_LIBRARY_PATH -u PCX_FILTER -u PYTHONPATH -u PYTHONDONTWRITEBYTECODE "$@"; }

case $case_name in
contents)
  depends=$(dpkg-deb --field "$deb" Depends)
  echo "$(basename "$deb"): Depends: $depends"
  for dependency in libc6 libstdc++6 libpng16-16; do
    grep -q "$dependency" <<<"$depends" || fail "the package does not depend on $dependency"
  done
  # apt resolves every dependency from the distribution's packages.
  simulated=$(apt-get -s install "$deb" 2>&1) || { echo "$simulated"; fail "apt-get -s install $deb"; }
  grep -q '^Inst pcxflt ' <<<"$simulated" || { echo "$simulated"; fail "apt would not install the package"; }

  libdir=usr/lib/$multiarch
  for f in ./usr/bin/pcxtool ./$libdir/libpcxflt.so.1 ./$libdir/libpcxhost.so.1 ./$libdir/libpcxpicture.so.1 \
      ./$libdir/libimgkernel.so.1 \
      ./$libdir/libpcxdoc.so.1 ./$libdir/libpcxflt.so ./usr/include/pcxflt.h ./$libdir/pkgconfig/pcxflt.pc \
      ./$libdir/pkgconfig/pcxdoc.pc ./$libdir/cmake/pcxflt/pcxfltConfig.cmake ./$libdir/cmake/pcxflt/pcxfltTargets.cmake \
      ./usr/share/man/man1/pcxtool.1.gz ./usr/share/bash-completion/completions/pcxtool \
      ./usr/share/zsh/vendor-completions/_pcxtool ./usr/share/doc/pcxflt/copyright ./$libdir/pcxflt/pcxtiff.so \
      ./$libdir/pcxflt/pcxjpeg.so ./$libdir/pcxflt/pcxwebp.so ./$libdir/pcxflt/pcxgif.so ./$libdir/pcxflt/pcxpdf.so; do
    grep -qxF "$f" <<<"$contents" || fail "the package lacks $f"
  done
  # Nothing of the library folder's lies in /usr/lib itself; the Python package does.
  outside=$(grep -E '^\./usr/lib/' <<<"$contents" | grep -vE "^\./usr/lib/(\$|$multiarch/|python3/)" | tr '\n' ' ')
  [ -z "$outside" ] || fail "outside the multiarch folder: $outside"

  root=$work/root
  dpkg -x "$deb" "$root" || fail "dpkg -x"
  tool=$root/usr/bin/pcxtool
  env -u LD_LIBRARY_PATH -u PCX_FILTER "$tool" chart "$work/charts.dcx" || fail "the package's pcxtool chart"
  info=$(cd / && LD_DEBUG=files env -u LD_LIBRARY_PATH -u PCX_FILTER "$tool" info "$work/charts.dcx" 2>"$work/trace") ||
    fail "the package's pcxtool info"
  echo "$info"
  [ "$(grep -c ' of 4 ' <<<"$info")" -eq 4 ] || fail "pcxtool info: $info"
  for lib in libpcxhost.so.1 libpcxpicture.so.1 libimgkernel.so.1 libpcxflt.so.1; do
    path=$(grep -oE "calling init: [^ ]*/$lib\$" "$work/trace" | awk '{print $3}' | head -1)
    [ "$(realpath "$path")" = "$(realpath "$root/$libdir/$lib")" ] || fail "$lib loaded from '$path'"
  done
  # PDF written without the PDF module, and read through the package's.
  trace=$(cd / && LD_DEBUG=files env -u LD_LIBRARY_PATH -u PCX_FILTER "$tool" convert "$work/charts.dcx" \
    "$work/charts.pdf" 2>&1 >/dev/null) || fail "the package's pcxtool convert to PDF"
  ! grep -qE 'calling init: [^ ]*/(pcxpdf\.so|libqpdf[^ ]*)$' <<<"$trace" || fail "writing a PDF loads the PDF module or qpdf"
  trace=$(cd / && LD_DEBUG=files env -u LD_LIBRARY_PATH -u PCX_FILTER "$tool" info "$work/charts.pdf" \
    2>&1 >/dev/null) || fail "the package's pcxtool info of a PDF"
  module=$(grep -oE 'calling init: [^ ]*/pcxpdf\.so' <<<"$trace" | awk '{print $3}' | head -1)
  [ "$(realpath "${module:-/none}")" = "$(realpath "$root/$libdir/pcxflt/pcxpdf.so")" ] ||
    fail "the PDF module loaded from '$module'"
  # The other formats through the package's modules, each of its own.
  for format in tiff:tiff jpeg:jpg webp:webp gif:gif; do
    family=${format%%:*} extension=${format#*:}
    env -u LD_LIBRARY_PATH -u PCX_FILTER "$tool" convert "$work/charts.dcx" "$work/page.$extension" --page 4 ||
      fail "the package's pcxtool convert to $extension"
    trace=$(cd / && LD_DEBUG=files env -u LD_LIBRARY_PATH -u PCX_FILTER "$tool" info "$work/page.$extension" \
      2>&1 >/dev/null) || fail "the package's pcxtool info of a $family file"
    modules=$(grep -oE 'calling init: [^ ]*/pcx[a-z]+\.so$' <<<"$trace" | awk '{print $3}')
    [ "$(realpath "${modules:-/none}")" = "$(realpath "$root/$libdir/pcxflt/pcx$family.so")" ] ||
      fail "reading a $family file loads the modules '$modules'"
  done
  # Without the PDF module, the message names the one place it belongs.
  bare=$work/bare
  cp -a "$root" "$bare" && rm "$bare/$libdir/pcxflt/pcxpdf.so"
  message=$(cd / && run "$bare/usr/bin/pcxtool" info "$work/charts.pdf" 2>&1) && fail "a PDF read without the PDF module"
  [[ $message == *"PDF module $bare/$libdir/pcxflt/pcxpdf.so, which is missing."* ]] ||
    fail "without the PDF module: $message"
  # Typed by name, from a folder of its own, as after installing the package.
  mkdir -p "$work/byname"
  (cd "$work/byname" && export PATH=$root/usr/bin:$PATH &&
    env -u LD_LIBRARY_PATH -u PCX_FILTER pcxtool convert "$work/charts.dcx" charts.tiff &&
    env -u LD_LIBRARY_PATH -u PCX_FILTER pcxtool convert charts.tiff charts.pdf &&
    [ "$(env -u LD_LIBRARY_PATH -u PCX_FILTER pcxtool info charts.pdf | grep -c ' of 4 ')" -eq 4 ]) ||
    fail "the package's pcxtool typed by name from another folder"

  # The Python package finds libpcxdoc, and that the filter, in the multiarch folder.
  if [ "$python" = yes ]; then
    (cd "$work/byname" && run PYTHONPATH="$root/usr/lib/python3/dist-packages" ROOT="$root" CHARTS="$work/charts.dcx" \
      /usr/bin/python3 - <<'PY') || fail "the package's Python package"
import os
import pcxflt

root = os.path.realpath(os.environ["ROOT"])
assert os.path.realpath(pcxflt.__file__).startswith(root), pcxflt.__file__
charts = pcxflt.open(os.environ["CHARTS"])
assert len(charts) == 4
assert charts[3].read().shape == (480, 640, 3)
with open("/proc/self/maps") as maps:
    loaded = {os.path.realpath(line.split()[-1]) for line in maps if ".so" in line}
for name in ("libpcxdoc.so", "libpcxflt.so", "libpcxhost.so", "libimgkernel.so"):
    where = [path for path in loaded if os.path.basename(path).startswith(name)]
    assert where and all(path.startswith(root + "/usr/lib/") for path in where), (name, where)
print("python: the package's pcxflt reads the charts through the package's libraries")
PY
  fi
  # A C program through the package's pkg-config file, with its library folder
  # as RUNPATH, and a CMake project through its CMake package.
  export PKG_CONFIG_PATH=$root/$libdir/pkgconfig
  [ "$(realpath "$(pkg-config --variable=libdir pcxdoc)")" = "$(realpath "$root/$libdir")" ] ||
    fail "pkg-config names the library folder $(pkg-config --variable=libdir pcxdoc)"
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra -Werror $(pkg-config --cflags pcxflt) "$source/tests/install/outside/dcxpages.c" \
    -o "$work/dcxpages-c" $(pkg-config --libs pcxflt) -Wl,-rpath,"$(pkg-config --variable=libdir pcxflt)" ||
    fail "a C program through the package's pcxflt.pc"
  cmake -S "$source/tests/install/outside/cmake" -B "$work/outside" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" \
    >"$work/outside.log" 2>&1 || { cat "$work/outside.log"; fail "find_package(pcxflt) in the package"; }
  cmake --build "$work/outside" >>"$work/outside.log" 2>&1 || { cat "$work/outside.log"; fail "the CMake project"; }
  c_report=$(cd / && run "$work/dcxpages-c" "$work/charts.dcx") || fail "the C program"
  cmake_report=$(cd / && run "$work/outside/dcxpages" "$work/charts.dcx") || fail "the CMake project's program"
  [ "$(grep -c '^page [1-4] of 4: ' <<<"$c_report")" -eq 4 ] || fail "the C program: $c_report"
  [ "$c_report" = "$cmake_report" ] || fail "the C and the C++ host disagree: $c_report / $cmake_report"
  echo "the package's libraries, modules, Python package, pkg-config files and CMake package work from $root"
  ;;

lintian)
  command -v lintian >/dev/null || skip "lintian is not installed"
  # With its notes (-I), so that an override of a tag lintian no longer
  # reports shows as unused.
  findings=$(lintian --allow-root -I "$deb" 2>&1)
  reported=$(grep -E '^[EW]: |-override' <<<"$findings")
  echo "lintian: ${reported:-no error, no warning, every override used} ($(grep -c '^I: ' <<<"$findings") notes)"
  [ -z "$reported" ] || fail "lintian reports warnings, errors or overrides it does not use"
  ;;

strip)
  root=$work/root
  dpkg -x "$deb" "$root" || fail "dpkg -x"
  checked=0
  while IFS= read -r file; do
    head -c 4 "$file" | grep -q 'ELF' || continue
    ! readelf -S "$file" | grep -E '\] \.(symtab|debug_)' >/dev/null || fail "${file#"$root"} is not stripped"
    checked=$((checked + 1))
  done < <(find "$root" -type f)
  [ "$checked" -ge 10 ] || fail "only $checked binaries in the package"
  echo "$checked binaries of the package, every one stripped"
  ;;

purge)
  [ "$(id -u)" -eq 0 ] || skip "installing the package needs root"
  [ "$python" = yes ] || skip "the package holds no Python package"
  # One such test on the machine at a time, whichever build it comes from:
  # two would install and purge the one system package under each other.
  exec 9>/var/lock/pcxflt-package-test.lock
  flock -w 600 9 || fail "another run holds the package test's lock"
  if dpkg-query -W -f='${Status}' pcxflt 2>/dev/null | grep 'installed' >/dev/null; then
    skip "a pcxflt package is installed already; it is left alone"
  fi
  apt=(run apt-get -o DPkg::Lock::Timeout=300 -y -qq)
  site=/usr/lib/python3/dist-packages/pcxflt
  [ ! -e "$site" ] || skip "$site exists already; it is left alone"
  # Whatever happens, the machine ends as it began: the package purged, and
  # what a purge left of it removed.
  restore() {
    dpkg-query -W pcxflt >/dev/null 2>&1 && "${apt[@]}" purge pcxflt >/dev/null 2>&1
    [ -d "$site" ] && ! dpkg -S "$site" >/dev/null 2>&1 && rm -rf "$site"
    return 0
  }
  trap restore EXIT
  "${apt[@]}" install "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install $deb"; }
  compiled=$(find "$site/__pycache__" -name '__init__.cpython-*.pyc' 2>/dev/null)
  [ -n "$compiled" ] || fail "the Python package was not byte-compiled on install"
  mkdir -p "$work/elsewhere"
  imported=$(cd "$work/elsewhere" && run /usr/bin/python3 -c 'import pcxflt; print(pcxflt.__file__)') ||
    fail "import pcxflt after installing the package"
  [ "$imported" = "$site/__init__.py" ] || fail "import pcxflt found $imported"
  # A run of the interpreter that writes byte code of its own.
  (cd "$work/elsewhere" && run /usr/bin/python3 -c 'import pcxflt.pillow') || fail "import pcxflt.pillow"
  files=$(dpkg -L pcxflt) || fail "dpkg -L pcxflt"
  folders=$(find "$site" /usr/lib/"$multiarch"/pcxflt /usr/lib/"$multiarch"/cmake/pcxflt /usr/share/doc/pcxflt \
    /usr/include/pcxhost /usr/include/imgkernel -depth 2>/dev/null)
  "${apt[@]}" purge pcxflt >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge pcxflt"; }
  # What is left: any file, and any folder that no other package holds.
  left=$( (echo "$files"; echo "$folders") | sort -u | while IFS= read -r path; do
    [ -n "$path" ] && [ -e "$path" ] || continue
    if [ ! -d "$path" ] || ! dpkg -S "$path" >/dev/null 2>&1; then echo "$path"; fi
  done)
  [ -z "$left" ] || fail "left after the purge: $(tr '\n' ' ' <<<"$left")"
  ! (cd "$work/elsewhere" && run /usr/bin/python3 -c 'import pcxflt' 2>/dev/null) || fail "import pcxflt works after the purge"
  echo "installed: byte-compiled, imported from anywhere; purged: nothing left, the import fails"
  ;;

*) fail "no case $case_name" ;;
esac
