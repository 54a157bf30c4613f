#!/bin/sh
# The library folders the Windows checks load taliqor.dll from, made afresh:
# each holds a copy of the DLL and, unless its case is about a missing or
# misdated database, TQNORM stamped with the date its files carry.
#   folders.sh <folder of taliqor.dll and the test programs> <TQNORM to copy> <run folder> <host's folder>
set -eu
bin=$1 db=$2 run=$3 host=$4
stamp() { touch -m -d '2002-06-15 12:00 UTC' "$1"/TQNORM/*; }
libdir() { # <folder> [nodb]
    mkdir -p "$1"
    cp "$bin/taliqor.dll" "$1/"
    if [ "${2:-}" != nodb ]; then cp -r "$db" "$1/" && stamp "$1"; fi
}
rm -rf "$run"
mkdir -p "$run/cwd"
# A database beside the host and in the working folder too, so that a
# library looking there instead of beside itself is caught.
rm -rf "$host/TQNORM"
cp -r "$db" "$host/" && stamp "$host"
cp -r "$db" "$run/cwd/" && stamp "$run/cwd"

libdir "$run/beside"
libdir "$run/nodb" nodb
libdir "$run/TQ Ünïcødé-Жук-中文"
libdir "$run/unstamped"
touch -m "$run/unstamped/TQNORM"/*
libdir "$run/may-utc"
touch -m -d '2002-05-31 23:30 UTC' "$run/may-utc/TQNORM/01155C"
libdir "$run/july-utc"
touch -m -d '2002-07-31 23:30 UTC' "$run/july-utc/TQNORM/01155C"
libdir "$run/august"
touch -m -d '2002-08-01 12:00 UTC' "$run/august/TQNORM/13155C"
libdir "$run/synth" nodb
# The import-linked checks and the example host, with the DLL beside them.
cp "$bin/calls.exe" "$run/beside/"
[ ! -f "$bin/taliqor_example.exe" ] || cp "$bin/taliqor_example.exe" "$run/beside/"
