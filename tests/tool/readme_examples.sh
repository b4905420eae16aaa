#!/usr/bin/env bash
# The examples of README.md and docs/*.md, run as printed: every shell block
# that follows the line "<!-- run by tests/tool/readme_examples.sh -->" runs,
# line by line, in an empty folder of its own, with the build's pcxtool first
# on the PATH.
# Usage: readme_examples.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -uo pipefail
source=$(cd "${1:?source}" && pwd) build=$(cd "${2:?build}" && pwd) work=${3:?work}
fail() { echo "FAIL: $*"; exit 1; }
export PATH=$build:$PATH
[ "$(command -v pcxtool)" = "$build/pcxtool" ] || fail "no pcxtool in $build"

rm -rf "$work" && mkdir -p "$work"
blocks=0
run_blocks() {  # FILE: runs its marked blocks; sets found to their count
  local file=$1 name=${1#"$source"/} state=prose line
  found=0
  while IFS= read -r line; do
    case $state in
      prose) [ "$line" = "<!-- run by tests/tool/readme_examples.sh -->" ] && state=marked ;;
      marked)
        [ "$line" = '```sh' ] || fail "$name: the marker is not followed by a shell block"
        blocks=$((blocks + 1)) found=$((found + 1)) state=block
        mkdir "$work/$blocks" ;;
      block)
        if [ "$line" = '```' ]; then state=prose; continue; fi
        (cd "$work/$blocks" && eval "$line") >"$work/out" 2>&1 ||
          { cat "$work/out"; fail "$name: block $found: $line"; } ;;
    esac
  done <"$file"
  [ "$state" = prose ] || fail "$name: block $found is not closed"
}

run_blocks "$source/README.md"
[ "$found" -ge 2 ] || fail "found $found marked blocks in README.md"
for doc in "$source"/docs/*.md; do
  [ -f "$doc" ] && run_blocks "$doc"
done
rm -rf "$work"
echo "the $blocks blocks of examples of README.md and docs/ run as printed"
