#!/bin/sh
# The cross builds' emulator (CMAKE_CROSSCOMPILING_EMULATOR): runs a Windows
# program of the test suite under Wine, in the prefix WINEPREFIX names.
#   wine.sh LOADER PROGRAM [ARGS...]   run it (at most two minutes)
#   wine.sh LOADER --new-prefix        a fresh prefix: nothing left from an earlier run
#   wine.sh LOADER --stop              end the prefix's wineserver
set -u
loader=$1
shift
: "${WINEPREFIX:?wine.sh: set WINEPREFIX to the test prefix (ctest sets it for the Windows checks)}"
export WINEPREFIX
export WINEDEBUG=-all
# No Mono or Gecko set-up in a new prefix, and no crash debugger waiting on a
# console that nobody reads: a crash must end the program, not hang the run.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
# Non-ASCII paths cross from this shell to Windows programs as UTF-8.
export LC_ALL=C.UTF-8
# A zone east of Greenwich: a date check that used local time instead of UTC
# would take 31 May 23:30 UTC for 1 June and 31 July 23:30 UTC for 1 August.
export TZ=Europe/Berlin

server=${loader%/*}/wineserver
[ -x "$server" ] || server=wineserver
case ${1:-} in
--new-prefix)
    "$server" -k >/dev/null 2>&1
    rm -rf "$WINEPREFIX"
    exec timeout -k 10 300 "$loader" wineboot --init
    ;;
--stop)
    "$server" -k >/dev/null 2>&1
    exit 0
    ;;
esac
exec timeout -k 10 120 "$loader" "$@"
