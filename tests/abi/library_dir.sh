#!/bin/sh
# Copies the library into a fresh directory and checks that it finds TQNORM
# beside itself only, whatever the working directory holds.
#   library_dir.sh PROBE LIBRARY TQNORM
set -eu
probe=$1 lib=$2 norms=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/taliqor-libdir-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/with" "$work/without" "$work/cwd"
cp "$lib" "$work/with/libtaliqor.so"
cp "$lib" "$work/without/libtaliqor.so"
cp -rp "$norms" "$work/with/TQNORM"
cp -rp "$norms" "$work/cwd/TQNORM"
cd "$work/cwd"
"$probe" "$work/with/libtaliqor.so" 1
"$probe" "$work/without/libtaliqor.so" -30
# Loaded by a relative path, then the host moves to a directory without TQNORM.
mkdir -p "$work/elsewhere"
(cd "$work/with" && "$probe" ./libtaliqor.so 1 "$work/elsewhere")
(cd "$work" && "$probe" with/libtaliqor.so 1 "$work/elsewhere")
# A directory path longer than 260 bytes, not ASCII.
seg=$(printf 'é%.0s' $(seq 1 100))
deep="$work/$seg/$seg/ü"
mkdir -p "$deep"
cp "$lib" "$deep/libtaliqor.so"
cp -rp "$norms" "$deep/TQNORM"
"$probe" "$deep/libtaliqor.so" 1
