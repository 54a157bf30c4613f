#!/bin/sh
# Installs the build into a fresh prefix and builds a consumer against it,
# once through the CMake package and once through pkg-config; the installed
# Python package, when there is one, finds the installed library.
#   install.sh BUILD_DIR SOURCE_DIR C_COMPILER
set -eu
build=$1 src=$2 cc=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/taliqor-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(find "$work/prefix" -name 'libtaliqor.so' -printf '%h\n' | head -n 1)
test -d "$libdir/TQNORM" || { echo "no TQNORM beside the installed library"; exit 1; }
cmake -S "$src/tests/abi/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake/consumer"
PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --exists taliqor
# shellcheck disable=SC2046
"$cc" -o "$work/pc-consumer" "$src/tests/abi/consumer/consumer.c" $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs taliqor)
LD_LIBRARY_PATH="$libdir" "$work/pc-consumer"
pydir=$(find "$work/prefix" -type d -name taliqor -path '*-packages/*' | head -n 1)
python=
for p in python3 /usr/bin/python3; do
  if "$p" -c 'import numpy' 2>/dev/null; then python=$p; break; fi
done
if [ -n "$pydir" ] && [ -z "$python" ]; then
  echo "no Python 3 with NumPy: the installed Python package is not checked"
elif [ -n "$pydir" ]; then
  found=$(cd "$work" && env -u TALIQOR_LIBRARY PYTHONPATH="$(dirname "$pydir")" "$python" -c \
    'import taliqor; print(taliqor.default_library_path())')
  [ "$found" = "$libdir/libtaliqor.so.1" ] || { echo "the installed Python package found '$found'"; exit 1; }
fi
