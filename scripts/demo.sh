#!/bin/sh
# The main job on the bundled defaults: builds the library, its normative
# database and the taliqor command, then scores the bundled eyes-closed
# recording and prints the summary (and, when the Python packages are
# present, renders the report picture of the same recording).
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh all
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
mkdir -p build/demo
./build/bin/taliqor demo --out build/demo/S001R02-z.npy
if [ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import mne, matplotlib' 2>/dev/null && [ -d python/taliqor ]; then
  TALIQOR_LIBRARY="$PWD/build/bin/libtaliqor.so" PYTHONPATH="$PWD/python" \
    /usr/bin/python3 -m taliqor report data/S001R02.edf --age 18 --eyes closed --out build/demo/S001R02-report.png
  echo "report: build/demo/S001R02-report.png"
fi
