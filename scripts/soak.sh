#!/usr/bin/env bash
# The full soak runs (ctest runs short versions of each, label "soak"):
#  - a million Initial/Final cycles through the shipped library, resident
#    memory flat;
#  - 10^7 samples of real EEG (the eegmat recordings, looped) through one
#    session, window sums checked against exact sums of their rings;
#  - the sample count held at the window length, and a session with its
#    count at the edge of its type matching a twin bit for bit.
# Builds in build-soak (gcc, RelWithDebInfo).
#
#   scripts/soak.sh [cycles] [eeg-samples]
#
# Needs (Debian): cmake, g++, libgtest-dev, libedf-dev; the recordings in
# ../shared/data/eeg (skipped with a message when absent).
set -uo pipefail
cd "$(dirname "$0")/.."
cycles=${1:-1000000}
samples=${2:-10000000}
build=build-soak

mkdir -p $build
cmake -S . -B $build -DCMAKE_BUILD_TYPE=RelWithDebInfo >$build/configure.log 2>&1 ||
    { tail -20 $build/configure.log; echo "soak: configure failed"; exit 1; }
cmake --build $build -j2 --target soak_cycles soak_count drift_probe >$build/build.log 2>&1 ||
    { tail -30 $build/build.log; echo "soak: build failed (log: $build/build.log)"; exit 1; }

failed=0
step() {
    local name=$1
    shift
    local t0=$SECONDS
    "$@"
    local rc=$?
    if [ $rc -eq 0 ]; then
        echo "ok   $name ($((SECONDS - t0)) s)"
    elif [ $rc -eq 77 ]; then
        echo "SKIP $name"
    else
        echo "FAIL $name (exit $rc)"
        failed=1
    fi
}

step cycles $build/bin/soak_cycles --cycles "$cycles"
step count $build/bin/soak_count --samples 5000000
eeg=../shared/data/eeg/eegmat
if ls $eeg/Subject*_1.edf >/dev/null 2>&1; then
    step eeg $build/bin/drift_probe $eeg/Subject0[0-3]_1.edf --samples "$samples"
else
    echo "SKIP eeg: no recordings in $eeg (the shared data folder is absent)"
fi
exit $failed
