#!/usr/bin/env bash
# doc_links.sh finds every kind of dead link: each case adds one line to the
# README (or to a page of docs/) of a small source tree whose links all work,
# and the check must fail naming that line's target; the tree as it is passes.
# Usage: doc_links_selftest.sh CHECK WORK_DIR
set -uo pipefail
check=${1:?check} work=${2:?work}
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$work" && mkdir -p "$work/tree/docs" "$work/tree/tool" "$work/tree/build"
tree=$work/tree
touch "$tree/tool/Help.cpp" "$tree/build/CMakeCache.txt" "$work/outside.md"
cat >"$tree/README.md" <<'MD'
# A tree — of links

See [the page](docs/page.md), [its part](docs/page.md#the-c-interface-pcxdoc),
[Help](#a-tree--of-links), [the tool](tool/Help.cpp), [the folder](tool/),
[outside](https://example.org/x), `tool/Help.cpp`, `build/pcxtool.exe`
(a build tree's file is no source), `tool/Command*.cpp`.

```sh
cat [not](a-link.md) `tool/Gone.cpp`
```

[label]: docs/page.md
MD
cat >"$tree/docs/page.md" <<'MD'
# A page

Back to the [README](../README.md), and [here](#a-page).

## The C interface: pcxdoc
MD
# Links enough for the check's floor of ten.
for i in 1 2 3 4; do echo "[again $i](docs/page.md)" >>"$tree/README.md"; done

bash "$check" "$tree" >"$work/out" 2>&1 || { cat "$work/out"; fail "a tree whose links all work fails"; }

cases=(
  "README.md|[gone](docs/gone.md)|docs/gone.md: no such file"
  "README.md|[part](docs/page.md#no-such-part)|#no-such-part"
  "README.md|[here](#install)|#install"
  "README.md|[up](../outside.md)|../outside.md: outside the source tree"
  "README.md|[root](/etc/passwd)|/etc/passwd: an absolute path"
  "README.md|[label2]: docs/missing.md|docs/missing.md: no such file"
  "README.md|[titled](docs/nothing.md \"a title\")|docs/nothing.md: no such file"
  "README.md|[anchor](tool/Help.cpp#top)|not Markdown"
  "README.md|the file \`tool/Gone.cpp\` was moved|tool/Gone.cpp"
  "docs/page.md|[README](README.md)|README.md: no such file"
  "docs/page.md|[back](../README.md#no-heading)|#no-heading"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file line expected <<<"$entry"
  cp -r "$tree" "$work/case"
  printf '\n%s\n' "$line" >>"$work/case/$file"
  if bash "$check" "$work/case" >"$work/out" 2>&1; then
    fail "$file: a dead link passes: $line"
  fi
  grep -qF -- "$expected" "$work/out" || { cat "$work/out"; fail "$file: no message naming '$expected' for: $line"; }
  rm -rf "$work/case"
done
rm -rf "$work"
echo "the link check finds all ${#cases[@]} kinds of dead link"
