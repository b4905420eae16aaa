#!/usr/bin/env bash
# The export and import check must fail on a filter DLL built wrong in every
# way it looks for, naming each fault.
# Usage: check_exports_selftest.sh OBJDUMP CHECKER BAD_BUILD_DIR
set -uo pipefail
objdump=$1 checker=$2 dir=$3
out=$("$checker" "$objdump" "$dir" 2>&1)
rc=$?
echo "$out"
status=0
if [ "$rc" -eq 0 ]; then echo "SELFTEST FAIL: the check passed a wrongly built filter"; status=1; fi
for expected in \
  "pcxflt.dll does not export fltSave" \
  "pcxflt.dll exports fltDeletePage decorated, as '_fltDeletePage'" \
  "pcxflt.dll also exports 'helperExport'" \
  "export address table, not 4" \
  "imports 'kernelAlloc' from imgkernel.dll by name" \
  "imports ordinal 1 from imgkernel.dll, which is no kernel operation"; do
  grep -qF -- "$expected" <<<"$out" || { echo "SELFTEST FAIL: no report of: $expected"; status=1; }
done
exit $status
