#!/usr/bin/env bash
# The README's examples, run as printed: every shell block that follows the
# line "<!-- run by tests/tool/readme_examples.sh -->" runs, line by line, in
# an empty folder of its own, with the build's pcxtool first on the PATH.
# Usage: readme_examples.sh README BUILD_DIR WORK_DIR
set -uo pipefail
readme=${1:?readme} build=$(cd "${2:?build}" && pwd) work=${3:?work}
fail() { echo "FAIL: $*"; exit 1; }
export PATH=$build:$PATH
[ "$(command -v pcxtool)" = "$build/pcxtool" ] || fail "no pcxtool in $build"

rm -rf "$work" && mkdir -p "$work"
blocks=0 state=prose
while IFS= read -r line; do
  case $state in
    prose) [ "$line" = "<!-- run by tests/tool/readme_examples.sh -->" ] && state=marked ;;
    marked)
      [ "$line" = '```sh' ] || fail "the marker is not followed by a shell block"
      blocks=$((blocks + 1)) state=block
      mkdir "$work/$blocks" ;;
    block)
      if [ "$line" = '```' ]; then state=prose; continue; fi
      (cd "$work/$blocks" && eval "$line") >"$work/out" 2>&1 ||
        { cat "$work/out"; fail "block $blocks: $line"; } ;;
  esac
done <"$readme"
[ "$blocks" -ge 2 ] || fail "found $blocks marked blocks"
rm -rf "$work"
echo "the README's $blocks blocks of examples run as printed"
