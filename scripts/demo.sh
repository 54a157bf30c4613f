#!/bin/sh
# The main job on the bundled defaults: installs only what it builds with
# (scripts/deps.sh demo), builds the library, its normative database and the
# taliqor command into build/ (nothing else), then scores the bundled
# eyes-closed recording and prints the summary.  When the Python packages of
# the report picture (python3-mne, python3-matplotlib) are already installed
# it also renders that picture; it does not install them.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh demo
echo "Building the library, its normative database and the taliqor command into build/"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target taliqor taliqor_tqnorm taliqor_cli >/dev/null
mkdir -p build/demo
./build/bin/taliqor demo --out build/demo/S001R02-z.npy
if [ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import mne, matplotlib' 2>/dev/null && [ -d python/taliqor ]; then
  TALIQOR_LIBRARY="$PWD/build/bin/libtaliqor.so" PYTHONPATH="$PWD/python" \
    /usr/bin/python3 -m taliqor report data/S001R02.edf --age 18 --eyes closed --out build/demo/S001R02-report.png
  echo "report: build/demo/S001R02-report.png"
fi
