#!/bin/sh
# Runs a Windows program under Wine, headless, in the build's own Wine prefix.
# Usage: wine-run.sh PREFIX PROGRAM [ARGUMENT...]
# The prefix is made on first use; concurrent first uses wait for one another.
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installers: nothing here needs .NET or a browser engine.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    [ -f "$prefix/system.reg" ] || wineboot -i >/dev/null 2>&1
    wineserver -w
  ) 9>"$prefix.lock"
fi
exec wine "$@"
