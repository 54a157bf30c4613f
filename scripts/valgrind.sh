#!/usr/bin/env bash
# Runs the unit test programs (core, tools) and the fuzz regression replays
# under valgrind memcheck: any invalid access, use of uninitialised memory or
# leak fails.  Builds them in build-valgrind (gcc, RelWithDebInfo) first.
#
#   scripts/valgrind.sh [build-dir]   (default build-valgrind; an existing
#                                      gcc build of this tree will do)
#
# Needs (Debian): valgrind, cmake, g++, libgtest-dev (libedf-dev for the
# command's tests).
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-valgrind}
command -v valgrind >/dev/null || { echo "valgrind: missing (Debian: valgrind)"; exit 1; }

mkdir -p $build
cmake -S . -B $build -DCMAKE_BUILD_TYPE=RelWithDebInfo >$build/configure.log 2>&1 ||
    { tail -20 $build/configure.log; echo "valgrind: configure failed"; exit 1; }
cmake --build $build -j2 >$build/build.log 2>&1 ||
    { tail -30 $build/build.log; echo "valgrind: build failed (log: $build/build.log)"; exit 1; }

started=$SECONDS
failed=0
run() {
    local name=$1
    shift
    local log=$build/valgrind-$name.log
    local t0=$SECONDS
    if valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect,possible \
        --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes --trace-children=no \
        --log-file="$log" "$@" >"$log.out" 2>&1; then
        echo "ok   $name ($((SECONDS - t0)) s)"
    else
        echo "FAIL $name: see $log"
        grep -m10 -E 'Invalid|uninitialised|definitely|indirectly|possibly lost|ERROR SUMMARY' "$log"
        tail -5 "$log.out"
        failed=1
    fi
}

# The artifact detector's measurement over every real recording takes a
# quarter of a minute natively and far too long under valgrind; it runs in the
# plain and sanitizer builds, and its rules' own tests run here.
for t in $build/bin/test_*; do
    [ -x "$t" ] || continue
    run "$(basename "$t")" "$t" --gtest_filter='-ArtifactMeasurement.*'
done
for t in $build/bin/fuzz_replay_*; do
    [ -x "$t" ] || continue
    name=${t##*/fuzz_replay_}
    inputs=()
    for d in tests/fuzz/corpus/$name tests/fuzz/regressions/$name; do [ -d "$d" ] && inputs+=("$d"); done
    run "$(basename "$t")" "$t" "${inputs[@]}"
done
echo "valgrind: $((SECONDS - started)) s in all"
exit $failed
