#!/usr/bin/env bash
# Every relative link of README.md and docs/*.md leads somewhere: its file or
# folder exists within the source tree, and a "#section" names a heading of
# the Markdown file it points at (as GitHub makes anchors: lower case, spaces
# to hyphens, punctuation dropped). A path of the source tree written as code
# (`picture/PngFiles.cpp`) names a file that exists, too, so that a file moved
# or renamed cannot leave the text behind. Links inside code are not links.
# Usage: doc_links.sh SOURCE_DIR
set -uo pipefail
export LC_ALL=C.UTF-8
source=$(cd "${1:?source}" && pwd)
failures=0
bad() { echo "$1: $2"; failures=$((failures + 1)); }

# The anchors of a Markdown file, one a line.
anchors() {
  awk '/^```/ { fenced = !fenced; next } !fenced && /^#+ / { sub(/^#+ +/, ""); print }' "$1" |
    sed -e 's/[[:upper:]]/\L&/g' -e 's/[^[:alnum:] _-]//g' -e 's/ /-/g'
}
# The prose of a Markdown file: fenced blocks blanked, code spans kept apart.
prose() { awk '/^```/ { fenced = !fenced; print ""; next } { print fenced ? "" : $0 }' "$1"; }

# The top-level folders of the source tree, as code spans name their files:
# not build trees, nor out/, where scripts/run leaves its tour.
tops=$(cd "$source" && for d in */; do
  [ -d "$d" ] && [ ! -e "$d/CMakeCache.txt" ] && [ "$d" != out/ ] && printf '%s|' "${d%/}"
done)
tops=${tops%|}

docs=("$source/README.md")
for doc in "$source"/docs/*.md; do [ -f "$doc" ] && docs+=("$doc"); done
links=0
for doc in "${docs[@]}"; do
  name=${doc#"$source"/}
  folder=$(dirname "$doc")
  # Links: [text](target) and [label]: target, with code spans taken out first.
  while IFS= read -r target; do
    [ -n "$target" ] || continue
    links=$((links + 1))
    case $target in
      [a-zA-Z]*:*) continue ;;  # http:, https:, mailto:
      /*) bad "$name" "$target: an absolute path, which leads nowhere in another clone"; continue ;;
    esac
    path=${target%%#*} anchor=
    [ "$path" != "$target" ] && anchor=${target#*#}
    if [ -z "$path" ]; then file=$doc; else file=$folder/$path; fi
    if [ ! -e "$file" ]; then bad "$name" "$target: no such file"; continue; fi
    real=$(realpath "$file")
    case $real/ in "$source"/*) ;; *) bad "$name" "$target: outside the source tree"; continue ;; esac
    if [ -n "$anchor" ]; then
      case $file in
        *.md) anchors "$file" | grep -qxF -- "$anchor" || bad "$name" "$target: no heading for #$anchor" ;;
        *) bad "$name" "$target: an anchor into a file that is not Markdown" ;;
      esac
    fi
  done < <(prose "$doc" | sed 's/`[^`]*`/``/g' |
           grep -oE '\]\([^) ]+( "[^"]*")?\)|^\[[^]]+\]: +[^ ]+' |
           sed -E 's/^\]\(([^) ]+).*/\1/; s/^\[[^]]+\]: +//')
  # Paths of the source tree in code spans: TOP/.../NAME.EXT, no wildcard.
  while IFS= read -r path; do
    [ -e "$source/$path" ] || bad "$name" "\`$path\`: no such file in the source tree"
  done < <(prose "$doc" | grep -oE '`[^` ]+`' | tr -d '`' |
           grep -E "^($tops)/([^/*]+/)*[^/*]+\.[A-Za-z0-9]+\$" | sort -u)
done
[ "$links" -ge 10 ] || { echo "found only $links links in ${docs[*]}"; exit 1; }
[ "$failures" -eq 0 ] || { echo "FAIL: $failures links or paths lead nowhere"; exit 1; }
echo "the $links links of README.md and docs/ lead somewhere"
