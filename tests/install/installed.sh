#!/usr/bin/env bash
# The installed artefacts as a user meets them. WORK holds the prefix that
# `setup` installs and then moves, so that nothing can lean on the build
# folder or on the prefix the build was configured for.
# Usage: installed.sh CASE BUILD_DIR WORK_DIR SOURCE_DIR
#   setup      cmake --install into WORK/staging, moved to WORK/prefix
#   pcxtool    the installed pcxtool runs, finds the installed filter and
#              libraries (LD_DEBUG), and every RUNPATH is relative
#   modules    every format module is installed; pcxtool reads TIFF, JPEG,
#              WebP and GIF files of ImageMagick's through the prefix's module
#              of the format and no other, on the prefix's one picture
#              library, keeps a G4 TIFF's data in a PDF, loads no module
#              nor its library where it meets none, and refuses a module of
#              another build
#   pkgconfig  an outside C program built with pkg-config reads a DCX file
#   cmake      an outside CMake project with find_package(pcxflt) does the
#              same through the host library, with the same result
#   bypath     pcxtool typed by name from PATH, in a folder of its own,
#              converts to and from every format; a library planted in the
#              current folder (beside a file named pcxtool) is never opened
#   rpath      a C program of pcxdoc built with pkg-config and
#              -Wl,-rpath,$(pkg-config --variable=libdir pcxdoc) runs from
#              another folder with no library path set
#   strip      cmake --install --strip installs every binary stripped (and
#              the plain install of setup does not)
#   man        man -l shows the page without warnings, with every command
#   completion bash completion offers every command and option of the help
#   commands   every command and option of the command table is in the help, the
#              man page and the bash and zsh completions
set -uo pipefail
case_name=${1:?case} build=${2:?build folder} work=${3:?work folder} source=${4:?source folder}
prefix=$work/prefix
tool=$prefix/bin/pcxtool
fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

# Runs with the build folder out of every search path a program could take.
run() { env -u LD_LIBRARY_PATH -u PCX_FILTER "$@"; }

charts() {  # a DCX file of four pages, made by the installed pcxtool
  local file=$work/$case_name/charts.dcx
  rm -rf "$work/$case_name" && mkdir -p "$work/$case_name"
  run "$tool" chart "$file" --width 97 --height 61 >/dev/null || fail "pcxtool chart failed"
  echo "$file"
}

case $case_name in
setup)
  rm -rf "$work" && mkdir -p "$work"
  cmake --install "$build" --prefix "$work/staging" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
  mv "$work/staging" "$prefix"
  for f in bin/pcxtool lib/libpcxflt.so.1 lib/libimgkernel.so.1 lib/libpcxhost.so.1 lib/libpcxpicture.so.1 lib/libpcxflt.so \
      include/pcxflt.h include/imgkernel/kernel.h include/pcxhost/Host.h lib/pkgconfig/pcxflt.pc \
      lib/pkgconfig/pcxhost.pc lib/cmake/pcxflt/pcxfltConfig.cmake share/man/man1/pcxtool.1.gz \
      share/bash-completion/completions/pcxtool share/zsh/site-functions/_pcxtool share/doc/pcxflt/LICENSE \
      share/doc/pcxflt/THIRD-PARTY-LICENSES.md lib/pcxflt/pcxtiff.so lib/pcxflt/pcxjpeg.so lib/pcxflt/pcxwebp.so \
      lib/pcxflt/pcxgif.so lib/pcxflt/pcxpdf.so; do
    [ -e "$prefix/$f" ] || fail "$f not installed"
  done
  echo "installed into $work/staging, moved to $prefix"
  ;;

pcxtool)
  file=$(charts)
  version=$(run "$tool" --version) || fail "pcxtool --version"
  [[ $version == "pcxtool (pcxflt) "[0-9]* ]] || fail "pcxtool --version says '$version'"
  # Every library of ours comes from the moved prefix; the filter is the installed one.
  trace=$(cd / && LD_DEBUG=files run "$tool" info "$file" 2>&1 >/dev/null) || fail "pcxtool info failed"
  loaded=$(grep -oE 'calling init: [^ ]+' <<<"$trace" | awk '{print $3}')
  for lib in libpcxhost.so.1 libpcxpicture.so.1 libimgkernel.so.1 libpcxflt.so.1; do
    path=$(grep -E "/$lib\$" <<<"$loaded" | head -1)
    [ -n "$path" ] || fail "$lib was not loaded: $loaded"
    [ "$(realpath "$path")" = "$(realpath "$prefix/lib/$lib")" ] || fail "$lib loaded from $path"
  done
  ! grep -qF "$build/" <<<"$trace" || fail "the build folder appears in the loader's trace"
  # A run that meets no PDF does not load qpdf.
  ! grep -q "libqpdf" <<<"$loaded" || fail "pcxtool info of a DCX file loads qpdf"
  # RUNPATHs are relative to each binary's own folder.
  bash "$source/tests/install/runpaths.sh" --origin-only "$prefix"/bin/pcxtool "$prefix"/lib/*.so.*.* \
    "$prefix"/lib/pcxflt/*.so >/dev/null || fail "$(bash "$source/tests/install/runpaths.sh" --origin-only \
    "$prefix"/bin/pcxtool "$prefix"/lib/*.so.*.* "$prefix"/lib/pcxflt/*.so)"
  info=$(run "$tool" info "$file") || fail "pcxtool info"
  [ "$(grep -c ' of 4 ' <<<"$info")" -eq 4 ] || fail "pcxtool info: $info"
  run "$tool" convert "$file" "$work/pcxtool/page.png" --page 4 || fail "pcxtool convert"
  # PDF is written without the PDF module and without qpdf; it is read
  # through the installed module, from the moved prefix.
  pdf=$work/pcxtool/charts.pdf
  trace=$(cd / && LD_DEBUG=files run "$tool" convert "$file" "$pdf" 2>&1 >/dev/null) || fail "pcxtool convert to PDF"
  ! grep -qE 'calling init: [^ ]+/(pcxpdf\.so|libqpdf[^ ]*)$' <<<"$trace" || fail "writing a PDF loads the PDF module or qpdf"
  trace=$(cd / && LD_DEBUG=files run "$tool" info "$pdf" 2>&1 >/dev/null) || fail "pcxtool info of the PDF it wrote"
  module=$(grep -oE 'calling init: [^ ]+/pcxpdf\.so' <<<"$trace" | awk '{print $3}' | head -1)
  [ "$(realpath "${module:-/none}")" = "$(realpath "$prefix/lib/pcxflt/pcxpdf.so")" ] ||
    fail "the PDF module was loaded from '${module}'"
  [ "$(run "$tool" info "$pdf" | grep -c ' of 4 ')" -eq 4 ] || fail "pcxtool info of the PDF it wrote"
  # Without the module, reading a PDF fails with the reason and the rest goes on working.
  bare=$work/pcxtool/bare
  cp -a "$prefix" "$bare" && rm "$bare/lib/pcxflt/pcxpdf.so"
  planted=$work/pcxtool/planted && mkdir -p "$planted/pcxflt" && cp "$prefix/lib/pcxflt/pcxpdf.so" "$planted/pcxflt/"
  message=$(cd "$planted" && run "$bare/bin/pcxtool" convert "$pdf" out.png 2>&1) && fail "PDF read without the module"
  grep -qE "PDF module .*$bare/lib/pcxflt/pcxpdf\.so, which is missing" <<<"$message" || fail "without the module: $message"
  (cd "$planted" && run "$bare/bin/pcxtool" convert "$file" out.pdf) || fail "PDF written without the PDF module"
  (cd "$planted" && run "$bare/bin/pcxtool" convert "$file" out.png --page 2) || fail "PNG without the PDF module"
  echo "$info"
  ;;

modules)
  imagemagick=/usr/bin/convert
  [ -x "$imagemagick" ] || skip "ImageMagick is not installed"
  command -v pdfimages >/dev/null || skip "pdfimages (poppler-utils) is not installed"
  file=$(charts)
  out=$work/modules
  # The libraries a run of the installed pcxtool loads, one a line.
  loads() {
    local trace
    trace=$(cd / && LD_DEBUG=files run "$tool" "$@" 2>&1 >/dev/null) || { echo "$trace" >&2; return 1; }
    grep -oE 'calling init: [^ ]+' <<<"$trace" | awk '{print $3}'
  }
  family_libraries='/(pcx(tiff|jpeg|webp|gif|pdf)\.so|lib(tiff|jpeg|exif|webp|webpdemux|sharpyuv|gif|qpdf)\.so[.0-9]*)$'
  run "$tool" convert "$file" "$out/page.pcx" --page 1 || fail "pcxtool convert to PCX"
  run "$tool" convert "$file" "$out/page.png" --page 4 || fail "pcxtool convert to PNG"
  # What needs no format module loads none, nor any of their libraries.
  cp "$file" "$out/work.dcx"
  for command in "--version" "convert $out/page.pcx $out/page.pbm" "add $out/work.dcx $out/page.pbm --insert 1 --in-place" \
      "convert $out/work.dcx $out/page.bmp --page 1"; do
    # shellcheck disable=SC2086
    libraries=$(loads $command) || fail "pcxtool $command"
    grep -q '/libpcxpicture\.so\.1$' <<<"$libraries" || fail "pcxtool $command: no trace of the loader: $libraries"
    loaded=$(grep -E "$family_libraries" <<<"$libraries" | tr '\n' ' ')
    [ -z "$loaded" ] || fail "pcxtool $command loads $loaded"
  done
  [ "$(run "$tool" info "$out/work.dcx" | grep -c ' of 5 ')" -eq 5 ] || fail "the page was not added in place"
  # Each format through the prefix's module of its own and no other.
  for format in tiff:tiff jpeg:jpg webp:webp gif:gif; do
    family=${format%%:*} extension=${format#*:}
    "$imagemagick" "$out/page.png" "$out/page.$extension" || fail "ImageMagick made no $extension file"
    libraries=$(loads convert "$out/page.$extension" "$out/from-$family.png") || fail "pcxtool read no $family file"
    path=$(grep -E "/pcx$family\.so$" <<<"$libraries" | head -1)
    [ "$(realpath "${path:-/none}")" = "$(realpath "$prefix/lib/pcxflt/pcx$family.so")" ] ||
      fail "the $family module was loaded from '$path'"
    others=$(grep -E '/pcx(tiff|jpeg|webp|gif|pdf)\.so$' <<<"$libraries" | grep -vE "/pcx$family\.so$" | tr '\n' ' ')
    [ -z "$others" ] || fail "reading a $family file loads $others"
    # The module works on the prefix's one picture library, loaded once.
    pictures=$(grep -E '/libpcxpicture\.so' <<<"$libraries")
    [ "$(wc -l <<<"$pictures")" -eq 1 ] && [ "$(realpath "$pictures")" = "$(realpath "$prefix/lib/libpcxpicture.so.1")" ] ||
      fail "reading a $family file loads the picture libraries '$pictures'"
    [ "$(identify -format '%w x %h' "$out/from-$family.png")" = "97 x 61" ] || fail "the $family page is not 97 x 61"
  done
  [ "$(compare -metric AE "$out/page.png" "$out/from-tiff.png" null: 2>&1)" = 0 ] || fail "the TIFF page's pixels differ"
  # A G4 fax page from libtiff's side keeps its data in the PDF, through the TIFF module.
  "$imagemagick" "$out/page.png" -monochrome -compress Group4 "$out/fax.tiff" || fail "ImageMagick made no G4 TIFF"
  run "$tool" convert "$out/fax.tiff" "$out/fax.pdf" || fail "pcxtool convert of a G4 TIFF to PDF"
  pdfimages -list "$out/fax.pdf" | grep -E '^ +1 +0 +image +97 +61 .* ccitt ' >/dev/null ||
    fail "the PDF holds no G4 page: $(pdfimages -list "$out/fax.pdf")"
  # And back: the PDF module decodes it through the TIFF module beside it.
  libraries=$(loads convert "$out/fax.pdf" "$out/fax-back.pbm") || fail "pcxtool read no G4 PDF page"
  path=$(grep -E '/pcxtiff\.so$' <<<"$libraries" | head -1)
  [ "$(realpath "${path:-/none}")" = "$(realpath "$prefix/lib/pcxflt/pcxtiff.so")" ] ||
    fail "the PDF's G4 page was decoded by '$path'"
  run "$tool" convert "$out/fax.tiff" "$out/fax.pbm" || fail "pcxtool convert of a G4 TIFF to PBM"
  cmp -s "$out/fax.pbm" "$out/fax-back.pbm" || fail "the G4 page came back from the PDF changed"
  # Without a module, its format fails with the module's name and the rest goes on working.
  bare=$out/bare
  cp -a "$prefix" "$bare" && rm "$bare/lib/pcxflt/pcxtiff.so"
  message=$(cd / && run "$bare/bin/pcxtool" convert "$out/page.tiff" "$out/bare.png" 2>&1) && fail "TIFF read without the module"
  grep -qE "TIFF module .*$bare/lib/pcxflt/pcxtiff\.so, which is missing" <<<"$message" || fail "without the module: $message"
  message=$(cd / && run "$bare/bin/pcxtool" convert "$file" "$out/bare.pdf" --page 1 2>&1) &&
    fail "a 1-bit PDF page written without the TIFF module"
  grep -qE "G4 pages need the TIFF module .*pcxtiff\.so, which is missing" <<<"$message" ||
    fail "a 1-bit PDF page without the TIFF module: $message"
  (cd / && run "$bare/bin/pcxtool" convert "$out/page.gif" "$out/bare.png") || fail "GIF without the TIFF module"
  (cd / && run "$bare/bin/pcxtool" convert "$file" "$out/bare.pdf" --page 4) || fail "a colour PDF page without the TIFF module"
  # A module left from another build, whose table is of another shape, is
  # refused by its interface number before any of its functions is called.
  printf '#include <stdint.h>\nstruct table { uint32_t interface, family; const char* version; };\n%s\n' \
    'static const struct table old = {3, 3, "0.9.0"}; const struct table* pcxFormatModule(void) { return &old; }' >"$out/old.c"
  cc -shared -fPIC "$out/old.c" -o "$bare/lib/pcxflt/pcxgif.so" || fail "cannot build the module of another build"
  message=$(cd / && run "$bare/bin/pcxtool" convert "$out/page.gif" "$out/old.png" 2>&1) && fail "GIF read through another build's module"
  grep -qF "the GIF module $bare/lib/pcxflt/pcxgif.so is not the one of this build (" <<<"$message" ||
    fail "a module of another build: $message"
  [ ! -e "$out/old.png" ] || fail "a PNG was left from a GIF read through another build's module"
  echo "TIFF, JPEG, WebP and GIF read through their modules; none loaded without need"
  ;;

pkgconfig | cmake)
  file=$(charts)
  out=$work/$case_name
  if [ "$case_name" = pkgconfig ]; then
    export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
    [ "$(pkg-config --modversion pcxflt)" = "$(run "$tool" --version | awk '{print $3}')" ] ||
      fail "pkg-config and pcxtool disagree on the version"
    # shellcheck disable=SC2046
    cc -std=c11 -Wall -Wextra -Werror -pedantic-errors $(pkg-config --cflags pcxflt) \
      "$source/tests/install/outside/dcxpages.c" -o "$out/dcxpages" $(pkg-config --libs pcxflt) \
      -Wl,-rpath,"$(pkg-config --variable=libdir pcxflt)" || fail "the C program does not build"
  else
    cmake -S "$source/tests/install/outside/cmake" -B "$out/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      >"$out/configure.log" 2>&1 || { cat "$out/configure.log"; fail "find_package(pcxflt)"; }
    cmake --build "$out/build" >"$out/build.log" 2>&1 || { cat "$out/build.log"; fail "the CMake project does not build"; }
    cp "$out/build/dcxpages" "$out/dcxpages"
  fi
  report=$(cd / && run "$out/dcxpages" "$file") || fail "dcxpages $file"
  echo "$report"
  [ "$(grep -c '^page [1-4] of 4: 97 x 61, \(1\|4\|8\|24\) bits, .* 61 rows, checksum ' <<<"$report")" -eq 4 ] ||
    fail "not four pages of 97 x 61 with every row"
  # The C host on the filter and the C++ host library deliver the same rows.
  echo "$report" >"$out/report.txt"
  other=$work/$([ "$case_name" = pkgconfig ] && echo cmake || echo pkgconfig)/report.txt
  if [ -f "$other" ] && ! diff "$other" "$out/report.txt"; then fail "the C and the C++ host disagree"; fi
  ;;

bypath)
  # As a user types it: by name, from a folder of its own, the moved prefix on PATH.
  out=$work/bypath/home/user
  rm -rf "$work/bypath" && mkdir -p "$out"
  cd "$out" || fail "cd $out"
  export PATH=$prefix/bin:$PATH
  run pcxtool chart charts.dcx --width 97 --height 61 >/dev/null || fail "pcxtool chart"
  for extension in tiff pdf jpg webp gif png bmp ppm pcx; do
    run pcxtool convert charts.dcx "page.$extension" --page 4 || fail "pcxtool convert to $extension"
    run pcxtool convert "page.$extension" "back-$extension.dcx" || fail "pcxtool convert from $extension"
    [ "$(run pcxtool info "back-$extension.dcx" | grep -c '97 × 61')" -eq 1 ] || fail "the $extension page came back wrong"
  done
  { run pcxtool convert charts.dcx all.tiff && run pcxtool convert all.tiff all.pdf && run pcxtool convert all.pdf all.dcx; } ||
    fail "pcxtool convert of every page through TIFF and PDF"
  [ "$(run pcxtool info all.dcx | grep -c ' of 4 ')" -eq 4 ] || fail "four pages through TIFF and PDF"
  # A planted module: an empty file named pcxtool, and a library of each
  # module's name in the folders that the name resolved against the current
  # folder would lead to. Loading one runs its constructor, which leaves a mark.
  mark=$work/bypath/MARK
  printf '#include <stdio.h>\n__attribute__((constructor)) static void planted(void) {\n  FILE* f = fopen("%s", "w");\n  if (f) fclose(f);\n}\n' \
    "$mark" >"$work/bypath/planted.c"
  mkdir -p pcxflt ../lib/pcxflt
  for module in pcxtiff pcxjpeg pcxwebp pcxgif pcxpdf; do
    cc -shared -fPIC "$work/bypath/planted.c" -o "pcxflt/$module.so" || fail "cannot build the planted library"
    cp "pcxflt/$module.so" "../lib/pcxflt/$module.so"
  done
  : >pcxtool
  for extension in tiff pdf jpg webp gif; do
    run pcxtool info "page.$extension" >/dev/null || fail "pcxtool info page.$extension beside a planted module"
  done
  [ ! -e "$mark" ] || fail "a library planted in the current folder was loaded"
  echo "pcxtool by name from PATH reads and writes every format; planted modules stay unopened"
  ;;

rpath)
  # As the README shows it: the library folder as the program's RUNPATH.
  out=$work/rpath
  rm -rf "$out" && mkdir -p "$out/elsewhere"
  cat >"$out/pages.c" <<'C'
#include <pcxdoc.h>
#include <stdio.h>
int main(int argc, char** argv) {
    pcxdoc* doc = NULL;
    if (argc != 2 || pcxdoc_open(argv[1], NULL, &doc) != PCXDOC_OK) {
        fprintf(stderr, "%s\n", pcxdoc_last_error());
        return 1;
    }
    printf("%d pages\n", (int)pcxdoc_page_count(doc));
    pcxdoc_close(doc);
    return 0;
}
C
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra -Werror "$out/pages.c" -o "$out/pages" $(pkg-config --cflags --libs pcxdoc) \
    -Wl,-rpath,"$(pkg-config --variable=libdir pcxdoc)" || fail "the pcxdoc program does not build"
  run "$tool" chart "$out/elsewhere/charts.dcx" >/dev/null || fail "pcxtool chart"
  trace=$(cd "$out/elsewhere" && LD_DEBUG=files run ../pages charts.dcx 2>"$out/trace") ||
    { cat "$out/trace"; fail "the pcxdoc program does not run without LD_LIBRARY_PATH"; }
  [ "$trace" = "4 pages" ] || fail "the pcxdoc program printed: $trace"
  path=$(grep -oE 'calling init: [^ ]*/libpcxdoc\.so\.1$' "$out/trace" | awk '{print $3}' | head -1)
  [ "$(realpath "${path:-/none}")" = "$(realpath "$prefix/lib/libpcxdoc.so.1")" ] || fail "libpcxdoc loaded from '$path'"
  echo "a program linked with -Wl,-rpath,\$(pkg-config --variable=libdir pcxdoc) runs from another folder"
  ;;

strip)
  # Every ELF file of an install: the number of them, and those with a symbol table.
  elfs() {
    local file total=0 unstripped=0
    while IFS= read -r file; do
      head -c 4 "$file" | grep -q 'ELF' || continue
      total=$((total + 1))
      if readelf -S "$file" | grep -E '\] \.(symtab|debug_)' >/dev/null; then
        unstripped=$((unstripped + 1))
      else
        echo "without symbols: $file" >>"$work/strip-$(basename "$1").list"
      fi
    done < <(find "$1" -type f)
    echo "$total $unstripped"
  }
  stripped=$work/strip
  rm -rf "$stripped" "$work"/strip-*.list
  cmake --install "$build" --prefix "$stripped" --strip >"$work/strip.log" || { cat "$work/strip.log"; fail "cmake --install --strip"; }
  read -r total unstripped < <(elfs "$stripped")
  [ "$total" -ge 10 ] || fail "only $total binaries installed"
  [ "$unstripped" -eq 0 ] || fail "$unstripped of $total binaries installed with --strip keep their symbols"
  # The check sees symbols where there are some: the plain install keeps
  # them (but in the Python module, which pybind11 strips in a Release build).
  read -r plain_total plain_unstripped < <(elfs "$prefix")
  [ "$plain_unstripped" -ge $((plain_total - 1)) ] ||
    fail "only $plain_unstripped of $plain_total binaries of the plain install have symbols: $(cat "$work/strip-prefix.list")"
  run "$stripped/bin/pcxtool" chart "$work/strip-charts.dcx" >/dev/null || fail "the stripped pcxtool"
  [ "$(run "$stripped/bin/pcxtool" info "$work/strip-charts.dcx" | grep -c ' of 4 ')" -eq 4 ] || fail "the stripped pcxtool info"
  rm -rf "$stripped"
  echo "cmake --install --strip: $total binaries, none with a symbol table"
  ;;

man)
  command -v man >/dev/null || skip "man is not installed"
  page=$prefix/share/man/man1/pcxtool.1.gz
  warnings=$(MANWIDTH=100 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man reports: $warnings"
  text=$(MANWIDTH=100 man -l "$page" 2>/dev/null | sed 's/‐//g')
  help=$(run "$tool" --help all)
  for command in $(sed -n '/^Commands:/,/^$/p' <<<"$help" | awk 'NR > 1 && NF {print $1}'); do
    grep -qE "^ +$command " <<<"$text" || fail "the man page lacks the command $command"
  done
  for option in $(grep -oE -- '--[a-z][a-z-]+' <<<"$help" | sort -u); do
    grep -qF -- "$option" <<<"$text" || fail "the man page lacks $option"
  done
  grep -qF "PCX_FILTER" <<<"$text" || fail "the man page does not say how the filter is found"
  echo "man page: $(wc -l <<<"$text") lines, every command and option"
  ;;

completion)
  [ -f /usr/share/bash-completion/bash_completion ] || skip "bash-completion is not installed"
  bash --norc -c '
    source /usr/share/bash-completion/bash_completion
    source "$1/share/bash-completion/completions/pcxtool"
    tool=$1/bin/pcxtool
    offered() { COMP_WORDS=(pcxtool "$@"); COMP_CWORD=$(($# )); COMP_LINE="pcxtool $*"; COMP_POINT=${#COMP_LINE}
                COMPREPLY=(); _pcxtool pcxtool "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
                printf "%s\n" "${COMPREPLY[@]}"; }
    status=0
    commands=$("$tool" --help | sed -n "/^Commands:/,/^$/p" | awk "NR > 1 && NF {print \$1}")
    top=$(offered "")
    for c in $commands; do grep -qx "$c" <<<"$top" || { echo "FAIL: no completion of the command $c"; status=1; }; done
    for c in $commands; do
      [ "$c" = help ] && continue
      options=$(offered "$c" "--")
      for o in $("$tool" "$c" --help | grep -oE -- "--[a-z][a-z-]+" | sort -u) --filter --max-pixels --help; do
        grep -qx -- "$o" <<<"$options" || { echo "FAIL: no completion of $c $o"; status=1; }
      done
    done
    [ "$(offered convert x.png --depth "" | sort -n | tr "\n" " ")" = "1 4 8 24 " ] || { echo "FAIL: --depth values"; status=1; }
    exit $status' _ "$prefix" || fail "bash completion"
  if command -v zsh >/dev/null; then
    zsh -n "$prefix/share/zsh/site-functions/_pcxtool" || fail "zsh completion does not parse"
  fi
  echo "bash completion offers every command and option"
  ;;

commands)
  # Every command and option of pcxtool's command table (pcxtool --completion
  # list) is in the help, the man page and both completions.
  [ -f /usr/share/bash-completion/bash_completion ] || skip "bash-completion is not installed"
  command -v zsh >/dev/null || skip "zsh is not installed"
  command -v man >/dev/null || skip "man is not installed"
  table=$(run "$tool" --completion list) || fail "pcxtool --completion list"
  [ "$(wc -l <<<"$table")" -ge 10 ] || fail "the command table lists: $table"
  help=$(run "$tool" --help) || fail "pcxtool --help"
  all=$(run "$tool" --help all) || fail "pcxtool --help all"
  man=$(MANWIDTH=100 man -l "$prefix/share/man/man1/pcxtool.1.gz" 2>/dev/null | sed 's/‐//g')
  listed=$(sed -n "/^Commands:/,/^$/p" <<<"$help" | awk 'NR > 1 && NF {print $1}')
  # bash: what the installed completion offers after "pcxtool WORDS...".
  bash_offers() {
    bash --norc -c '
      source /usr/share/bash-completion/bash_completion
      source "$1/share/bash-completion/completions/pcxtool"
      shift
      COMP_WORDS=(pcxtool "$@"); COMP_CWORD=$#; COMP_LINE="pcxtool $*"; COMP_POINT=${#COMP_LINE}
      COMPREPLY=(); _pcxtool pcxtool "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
      printf "%s\n" "${COMPREPLY[@]}"' _ "$prefix" "$@"
  }
  # zsh: the specs the installed completion hands _arguments, and the commands
  # it hands _describe, for "pcxtool WORDS..." (compsys stood in for; the
  # file autoloaded as zsh loads it, a function of that name).
  zsh_offers() {
    folder=$prefix/share/zsh/site-functions zsh -f -c '
      _arguments() { print -rl -- "$@" }
      _describe() { print -rl -- ${(P)${@[-1]}} }
      compadd() { print -rl -- "$@" }
      words=(pcxtool "$@" ""); CURRENT=${#words}
      fpath=("$folder" $fpath); autoload -Uz _pcxtool; _pcxtool' _ "$@"
  }
  top_bash=$(bash_offers "")
  top_zsh=$(zsh_offers)
  status=0
  while read -r command options; do
    if [ "$command" = global ]; then
      usage=$all
      where=(--help all)
    else
      usage=$(run "$tool" "$command" --help 2>/dev/null)
      [ "$command" = help ] && usage=$help
      where=("$command" --help)
      grep -qx -- "$command" <<<"$listed" || { echo "FAIL: --help lists no command $command"; status=1; }
      grep -qE "^ +$command( |$)" <<<"$man" || { echo "FAIL: the man page lacks the command $command"; status=1; }
      grep -qx -- "$command" <<<"$top_bash" || { echo "FAIL: bash completes no command $command"; status=1; }
      grep -q -- "^$command:" <<<"$top_zsh" || { echo "FAIL: zsh completes no command $command"; status=1; }
      [ "$command" = help ] && continue
      in_bash=$(bash_offers "$command" "--")
      in_zsh=$(zsh_offers "$command")
    fi
    for option in $options; do
      grep -qE -- "$option([^a-z-]|$)" <<<"$usage" || { echo "FAIL: pcxtool ${where[*]} lacks $option"; status=1; }
      grep -qE -- "$option([^a-z-]|$)" <<<"$man" || { echo "FAIL: the man page lacks $option"; status=1; }
      [ "$command" = global ] && continue
      grep -qx -- "$option" <<<"$in_bash" || { echo "FAIL: bash completes no $command $option"; status=1; }
      grep -qF -- "$option[" <<<"$in_zsh" || { echo "FAIL: zsh completes no $command $option"; status=1; }
    done
  done <<<"$table"
  # The global options, with every command, in both shells.
  for option in $(sed -n 's/^global //p' <<<"$table"); do
    grep -qx -- "$option" <<<"$(bash_offers info --)" || { echo "FAIL: bash completes no $option"; status=1; }
    grep -qF -- "$option[" <<<"$(zsh_offers info)" || { echo "FAIL: zsh completes no $option"; status=1; }
  done
  # Values offered: depths, and every extension this build writes as --format.
  [ "$(zsh_offers convert | grep -F -- '--depth[')" = "--depth[bits per pixel]:depth:(1 4 8 24)" ] ||
    { echo "FAIL: zsh --depth: $(zsh_offers convert | grep -F -- '--depth[')"; status=1; }
  for ext in $(run "$tool" convert x y.xyz 2>&1 | sed -n 's/.*this build writes //p' | grep -oE '\.[a-z]+' | tr -d .); do
    grep -qx -- "$ext" <<<"$(bash_offers convert x --format "")" || { echo "FAIL: bash --format lacks $ext"; status=1; }
  done
  [ $status -eq 0 ] || fail "the command table against the help, the man page and the completions"
  echo "$(wc -l <<<"$table") lines of the command table in the help, the man page and both completions"
  ;;

*) fail "no case $case_name" ;;
esac
