#!/usr/bin/env bash
# scripts/run as a user meets it, on a copy of the sources: the first run
# builds pcxtool, the filter and the kernel and no test program; after an edit
# of a source the next run uses the edited code.
# Usage: run_script.sh SOURCE_DIR WORK_DIR
set -uo pipefail
source=${1:?source} work=${2:?work}
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$work" && mkdir -p "$work/src"
# The tracked files of a git checkout; otherwise everything but build folders.
if git -C "$source" rev-parse --show-toplevel >/dev/null 2>&1; then
  (cd "$source" && git ls-files -z | xargs -0 cp --parents -t "$work/src") || fail "copying the sources"
else
  tar -C "$source" --exclude='./build*' --exclude=./out -cf - . | tar -C "$work/src" -xf - || fail "copying the sources"
fi
export PCX_BUILD=$work/build CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}

before=$("$work/src/scripts/run" --help 2>"$work/first.log") || { cat "$work/first.log"; fail "scripts/run --help"; }
grep -q '^Commands:' <<<"$before" || fail "scripts/run --help printed: $before"
for built in pcxtool libpcxflt.so libimgkernel.so; do
  [ -e "$PCX_BUILD/$built" ] || fail "$built was not built"
done
tests=$(find "$PCX_BUILD" -maxdepth 1 -type f -name 'test_*' | wc -l)
[ "$tests" -eq 0 ] || fail "scripts/run built $tests test programs"

# An edit of the tool's help text shows in the very next run.
sed -i 's/^Commands:$/Commands (edited):/' "$work/src/tool/Help.cpp"
after=$("$work/src/scripts/run" --help 2>"$work/second.log") || { cat "$work/second.log"; fail "scripts/run after the edit"; }
grep -q '^Commands (edited):' <<<"$after" || fail "scripts/run kept the old pcxtool after an edit"
grep -q 'built pcxtool' "$work/second.log" || fail "scripts/run did not say it rebuilt"

# Nothing changed: nothing is built, and nothing said.
"$work/src/scripts/run" --version >/dev/null 2>"$work/third.log" || fail "scripts/run --version"
[ ! -s "$work/third.log" ] || fail "scripts/run with nothing changed said: $(cat "$work/third.log")"
rm -rf "$work"
echo "scripts/run builds the tour's targets only and rebuilds after an edit"
