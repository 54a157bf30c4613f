#!/bin/sh
# Every test: installs what is missing, builds and runs the suite, then again
# under AddressSanitizer and UndefinedBehaviorSanitizer, two sessions on two
# threads under ThreadSanitizer, the Python suite,
# valgrind memcheck, a short fuzzing run and, where Wine is available, the
# Windows DLL under Wine.  Fails on the first failing stage.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Each stage's time is said as the next one starts, and the last at the end.
began=$(date +%s)
last=$began
current=
stage() {
    now=$(date +%s)
    [ -n "$current" ] && printf '==== %s: %d s\n' "$current" $((now - last))
    last=$now
    current=$*
    printf '\n==== %s ====\n' "$*"
}

stage "dependencies"
sh scripts/deps.sh all

stage "build and test"
# The trees are CMake presets (CMakePresets.json): `cmake --preset NAME` makes the same one by hand.
cmake --preset dev >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

stage "AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build build-asan -j "$jobs"
# The artifact measurement over every recording (a figure, not a new path:
# the detector's rule tests run here) is left to the plain build, as under valgrind.
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$jobs" -LE no-sanitizer -E '^ArtifactMeasurement\.')

stage "ThreadSanitizer: two sessions on two threads"
cmake --preset tsan >/dev/null
cmake --build build-tsan -j "$jobs" --target test_session
TSAN_OPTIONS=halt_on_error=1 build-tsan/bin/test_session --gtest_filter='Threads.*'

stage "Python"
TALIQOR_LIBRARY="$PWD/build/bin/libtaliqor.so" TALIQOR_CLI="$PWD/build/bin/taliqor" PYTHONPATH="$PWD/python" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests

stage "valgrind memcheck"
bash scripts/valgrind.sh build

stage "fuzzing (short)"
bash scripts/fuzz.sh

stage "Windows DLL under Wine"
# Compared against the library of the suite's own build.
TALIQOR_LINUX_BUILD="$PWD/build" bash scripts/windows-test.sh

now=$(date +%s)
printf '==== %s: %d s\n' "$current" $((now - last))
printf '\nall tests passed in %d s\n' $((now - began))
