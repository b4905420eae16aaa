#!/usr/bin/env bash
# Runs a check that must fail, and fails unless it does and its report holds
# every expected line fragment.
# Usage: expect_failure.sh FRAGMENT... -- COMMAND [ARGUMENT...]
set -uo pipefail
expected=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do expected+=("$1"); shift; done
shift
out=$("$@" 2>&1)
rc=$?
echo "$out"
status=0
if [ "$rc" -eq 0 ]; then echo "SELFTEST FAIL: the check passed what it must refuse"; status=1; fi
for fragment in "${expected[@]}"; do
  grep -qF -- "$fragment" <<<"$out" || { echo "SELFTEST FAIL: no report of: $fragment"; status=1; }
done
exit $status
