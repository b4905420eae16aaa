#!/usr/bin/env bash
# Reads the export and import tables of the Windows binaries and fails when
#  - pcxflt.dll lacks one of fltLoad, fltInfo, fltSave, fltDeletePage, exports
#    one of them under a decorated name, or exports anything else (by name or
#    by ordinal alone);
#  - pcxflt.dll imports from the kernel DLL (KERNEL_DLL, default imgkernel.dll)
#    by name, imports an ordinal that is not a kernel operation, does not
#    import that kernel at all, or imports from any DLL other than that kernel
#    and Windows' own (KERNEL32.dll, msvcrt.dll);
#  - imgkernel.dll (our stand-in: required when it is KERNEL_DLL, else checked
#    when it was built) does not export every kernel operation at its ordinal,
#    or exports one of them by name;
#  - a DLL or program needs the MinGW runtime DLLs (libgcc, libstdc++,
#    winpthread) or zlib, which are linked in statically.
# Usage: check_exports.sh OBJDUMP BUILD_DIR [KERNEL_DLL]
set -uo pipefail
objdump=${1:?objdump program}
dir=${2:?build folder}
kernel_dll=${3:-imgkernel.dll}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Kernel operations and their ordinals.
declare -A kernel_ordinals=(
  [kernelFreeBitmap]=67 [kernelAlloc]=135 [kernelFree]=137 [kernelMove]=145 [kernelFill]=146
  [kernelClose]=183 [kernelOpen]=184 [kernelRead]=185 [kernelSeek]=187 [kernelWrite]=188
  [kernelSetPalette]=216
)

dump() {  # file -> objdump -p output, or fails the check
  local out
  if ! out=$("$objdump" -p "$1" 2>&1); then fail "$objdump -p $1: $out"; return 1; fi
  printf '%s\n' "$out"
}

export_names() {  # objdump output on stdin -> one exported name a line
  awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
       on && NF == 0 {exit}
       on {sub(/^[ \t]*\[[ 0-9]*\][ \t]*/, ""); print}'
}

export_ordinals() {  # objdump output on stdin -> one exported ordinal a line
  awk '/^Export Address Table -- Ordinal Base/ {on = 1; next}
       on && !/\+base\[/ {exit}
       on {s = $0; sub(/.*\+base\[ */, "", s); sub(/\].*/, "", s); print s + 0}'
}

imports_of() {  # dll name, objdump output on stdin -> "ordinal N" or "name X" a line
  awk -v want="$(echo "$1" | tr 'A-Z' 'a-z')" '
       /DLL Name:/ {name = tolower($3); on = (name == want); header = 1; next}
       on && header && /Hint\/Ord/ {header = 0; next}
       on && NF == 0 {on = 0; next}
       on {
         if (length($1) == 16 && $1 ~ /^8[0-9a-fA-F]+$/) { print "ordinal 0x" substr($1, 13) }
         else { print "name " $NF }
       }'
}

imported_dlls() {
  awk '/DLL Name:/ {print $3}'
}

# --- pcxflt.dll
filter="$dir/pcxflt.dll"
if [ ! -f "$filter" ]; then
  fail "$filter not built"
else
  out=$(dump "$filter") || out=
  names=$(printf '%s\n' "$out" | export_names)
  ordinals=$(printf '%s\n' "$out" | export_ordinals)
  for want in fltLoad fltInfo fltSave fltDeletePage; do
    if ! grep -qx "$want" <<<"$names"; then
      decorated=$(grep -E "(^|[^A-Za-z])$want([^A-Za-z]|$)" <<<"$names" | head -1)
      if [ -n "$decorated" ]; then fail "pcxflt.dll exports $want decorated, as '$decorated'"
      else fail "pcxflt.dll does not export $want"; fi
    fi
  done
  while read -r name; do
    [ -z "$name" ] && continue
    case "$name" in
      fltLoad | fltInfo | fltSave | fltDeletePage) ;;
      *) grep -qE 'flt(Load|Info|Save|DeletePage)' <<<"$name" || fail "pcxflt.dll also exports '$name'" ;;
    esac
  done <<<"$names"
  count=$(grep -c . <<<"$ordinals")
  [ "$count" -eq 4 ] || fail "pcxflt.dll has $count entries in its export address table, not 4"

  kernel_imports=$(printf '%s\n' "$out" | imports_of "$kernel_dll")
  [ -n "$kernel_imports" ] || fail "pcxflt.dll does not import $kernel_dll"
  while read -r imported; do
    [ -z "$imported" ] && continue
    case "$(echo "$imported" | tr 'A-Z' 'a-z')" in
      "$(echo "$kernel_dll" | tr 'A-Z' 'a-z')" | kernel32.dll | msvcrt.dll) ;;
      *) fail "pcxflt.dll imports from $imported, which is neither $kernel_dll nor a Windows DLL" ;;
    esac
  done < <(printf '%s\n' "$out" | imported_dlls)
  allowed=" ${kernel_ordinals[*]} "
  decoded=
  while read -r kind value; do
    [ -z "$kind" ] && continue
    if [ "$kind" = ordinal ]; then value=$((value)); fi
    decoded+="$kind $value"$'\n'
    if [ "$kind" = name ]; then
      fail "pcxflt.dll imports '$value' from $kernel_dll by name, not by ordinal"
    elif [[ "$allowed" != *" $value "* ]]; then
      fail "pcxflt.dll imports ordinal $value from $kernel_dll, which is no kernel operation"
    fi
  done <<<"$kernel_imports"
  echo "pcxflt.dll exports: $(echo $names)"
  echo "pcxflt.dll imports from $kernel_dll: $(grep -c . <<<"$kernel_imports") entries," \
       "$(awk '{print $1, $2}' <<<"$decoded" | sort -k2n | tr '\n' ' ')"
fi

# --- imgkernel.dll
kernel="$dir/imgkernel.dll"
if [ ! -f "$kernel" ]; then
  [ "$kernel_dll" != imgkernel.dll ] || fail "$kernel not built"
else
  out=$(dump "$kernel") || out=
  names=$(printf '%s\n' "$out" | export_names)
  ordinals=$(printf '%s\n' "$out" | export_ordinals)
  for op in "${!kernel_ordinals[@]}"; do
    grep -qx "${kernel_ordinals[$op]}" <<<"$ordinals" ||
      fail "imgkernel.dll does not export ordinal ${kernel_ordinals[$op]} ($op)"
    ! grep -qx "$op" <<<"$names" || fail "imgkernel.dll exports $op by name as well as by ordinal"
  done
fi

# --- no MinGW runtime DLLs anywhere
for binary in "$dir"/*.dll "$dir"/*.exe; do
  [ -f "$binary" ] || continue
  runtime=$(dump "$binary" | imported_dlls | grep -iE '^(lib(gcc|stdc\+\+|winpthread)|zlib1)' | tr '\n' ' ')
  [ -z "$runtime" ] || fail "$(basename "$binary") needs $runtime"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "export and import tables as required"
