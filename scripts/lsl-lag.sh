#!/bin/sh
# End-to-end lag of `taliqor live` on the loopback device: EEG sample pushed
# into an LSL outlet -> its Z sample read from the ZScore stream, at 19
# channels and 256, 500 and 2048 samples per second.
#   scripts/lsl-lag.sh [BUILD_DIR] [SECONDS]
# BUILD_DIR must be configured with -DTALIQOR_BUILD_BENCH=ON and liblsl found;
# the script builds lsl_lag and the command there.  Needs root (or user
# namespaces) for a network namespace of its own.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-30}
cmake --build "$build" --target lsl_lag taliqor_cli taliqor_tqnorm -j 2 >/dev/null
export LSLAPICFG="$PWD/tests/lsl/lsl_api.cfg"
for rate in 256 500 2048; do
  timeout $((seconds * 3 + 120)) sh tests/lsl/loopback.sh "$build/bin/lsl_lag" "$build/bin/taliqor" "$rate" "$seconds" \
    2>/dev/null
done
