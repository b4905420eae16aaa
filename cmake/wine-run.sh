#!/bin/sh
# Runs a Windows program under Wine, headless, in the build's own Wine prefix.
# Usage: wine-run.sh PREFIX PROGRAM [ARGUMENT...]
#
# The prefix is made on first use. Wine's server and its service processes
# are started here with no stdio of the caller: a service started by the test
# program itself would inherit the program's output pipe and keep CTest waiting
# on it. The server lingers 30 seconds after its last program, so that a run
# of many test programs starts each one fast. Concurrent first uses wait for
# one another; the lock is not handed down to the server or its services.
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installers: nothing here needs .NET or a browser engine.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [ ! -f "$prefix/system.reg" ]; then
    wineboot -i </dev/null >/dev/null 2>&1 9>&-
  fi
  # 0: no server was running and this one is new; 2: one is running already.
  if wineserver -p30 </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&-
  fi
) 9>"$prefix.lock"
exec wine "$@"
