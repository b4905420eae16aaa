#!/usr/bin/env bash
# The library search paths (RUNPATH, RPATH) of ELF files: no entry may be
# empty, which the loader takes for the current folder, nor relative but for
# those under $ORIGIN, which it takes relative to the current folder too.
# Usage: runpaths.sh [--origin-only] ELF...
#   --origin-only  absolute entries fail as well (an installed prefix, which
#                  may be moved)
#        runpaths.sh --selftest: each kind of bad entry, linked into a small
#                  program, fails; good ones pass
set -uo pipefail
fail() { echo "FAIL: $*"; exit 1; }

check() {  # check ORIGIN_ONLY ELF...: the reason of the first bad entry, or nothing
  local origin_only=$1 elf tag value entry
  shift
  for elf; do
    [ -f "$elf" ] || { echo "$elf is missing"; return; }
    while read -r tag value; do
      if [[ -z $value || $value == :* || $value == *: || $value == *::* ]]; then
        echo "$(basename "$elf"): $tag [$value] has an empty entry"
        return
      fi
      IFS=: read -ra entries <<<"$value"
      for entry in "${entries[@]}"; do
        case $entry in
        '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
        /*) [ "$origin_only" = no ] || { echo "$(basename "$elf"): $tag entry $entry is absolute"; return; } ;;
        *) echo "$(basename "$elf"): $tag entry $entry is relative"; return ;;
        esac
      done
    done < <(readelf -d "$elf" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\1 \2/p')
  done
}

if [ "${1:-}" = --selftest ]; then
  work=$(mktemp -d) && trap 'rm -rf "$work"' EXIT
  echo 'int main(void) { return 0; }' >"$work/main.c"
  # search path, --origin-only, what the check says (bad or good)
  while read -r path mode expected; do
    flags=(-Wl,-rpath,"$path")
    cc "$work/main.c" -o "$work/t" "${flags[@]}" -Wl,--enable-new-dtags || fail "cc with -rpath $path"
    reason=$(check "$mode" "$work/t")
    case $expected in
    bad) [ -n "$reason" ] || fail "the search path '$path' passes" ;;
    good) [ -z "$reason" ] || fail "the search path '$path' fails: $reason" ;;
    esac
  done <<'CASES'
/usr/lib: no bad
:/usr/lib no bad
/usr/lib::/opt no bad
lib no bad
./lib no bad
$ORIGIN/../lib:lib no bad
/usr/lib yes bad
$ORIGIN:/usr/lib yes bad
/usr/lib no good
$ORIGIN/../lib yes good
$ORIGIN:$ORIGIN yes good
CASES
  cc "$work/main.c" -o "$work/t" -Wl,--disable-new-dtags -Wl,-rpath,lib || fail "cc with an RPATH"
  [ -n "$(check no "$work/t")" ] || fail "the RPATH lib passes"
  echo "every bad search path fails"
  exit 0
fi

origin_only=no
[ "${1:-}" = --origin-only ] && { origin_only=yes; shift; }
[ $# -gt 0 ] || fail "no ELF files given"
reason=$(check "$origin_only" "$@")
[ -z "$reason" ] || fail "$reason"
echo "search paths of $# files: no empty or relative entry"
