#!/bin/sh
# Builds a host that embeds the source folder with add_subdirectory, then
# runs it with a database beside the library it built.
#   embed.sh SOURCE_DIR C_COMPILER CXX_COMPILER TQNORM
set -eu
src=$1 cc=$2 cxx=$3 norms=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/taliqor-embed-XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake -S "$src/tests/abi/embed" -B "$work/build" -DTALIQOR_SOURCE_DIR="$src" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" --target embedder -j2 >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
lib=$(find "$work/build" -name 'libtaliqor.so' -printf '%h\n' | head -n 1)
test -n "$lib" || { echo "the embedding build made no libtaliqor.so"; exit 1; }
cp -rp "$norms" "$lib/TQNORM"
"$work/build/embedder"
