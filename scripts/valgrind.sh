#!/usr/bin/env bash
# Runs the unit test programs (core, tools) and the fuzz regression replays
# under valgrind memcheck: any invalid access, use of uninitialised memory or
# leak fails.  Builds them in the given tree first (gcc, RelWithDebInfo), and
# runs as many programs at once as there are processors.
#
#   scripts/valgrind.sh [build-dir]   (default build-valgrind; the test
#                                      command passes the suite's own tree)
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
parallel=${VALGRIND_JOBS:-$(nproc)}
results=$build/valgrind-results
rm -rf "$results"
mkdir -p "$results"
# One program under memcheck; its verdict, and on failure the lines that say
# why, are printed as one block when it ends and kept in $results/NAME.
run() {
    local name=$1
    shift
    local log=$build/valgrind-$name.log
    local t0=$SECONDS
    if valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect,possible \
        --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes --trace-children=no \
        --log-file="$log" "$@" >"$log.out" 2>&1; then
        echo "ok   $name ($((SECONDS - t0)) s)" >"$results/$name"
    else
        { echo "FAIL $name: see $log"
          grep -m10 -E 'Invalid|uninitialised|definitely|indirectly|possibly lost|ERROR SUMMARY' "$log"
          tail -5 "$log.out"; } >"$results/$name"
    fi
    cat "$results/$name"
}
start() {
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
    run "$@" &
}

# The artifact detector's measurement over every real recording takes a
# quarter of a minute natively and far too long under valgrind; it runs in the
# plain and sanitizer builds, and its rules' own tests run here.  The
# benchmark suite's exactness checks (test_fastpath, test_reciprocal: long
# runs of the same scorer the library's tests drive) are left to the plain
# build when the tree has them.
for t in $build/bin/test_*; do
    [ -x "$t" ] || continue
    case ${t##*/} in test_fastpath | test_reciprocal) continue ;; esac
    start "$(basename "$t")" "$t" --gtest_filter='-ArtifactMeasurement.*'
done
for t in $build/bin/fuzz_replay_*; do
    [ -x "$t" ] || continue
    name=${t##*/fuzz_replay_}
    inputs=()
    for d in tests/fuzz/corpus/$name tests/fuzz/regressions/$name; do [ -d "$d" ] && inputs+=("$d"); done
    start "$(basename "$t")" "$t" "${inputs[@]}"
done
wait
ran=$(ls "$results" | wc -l)
failed=$(grep -l '^FAIL' "$results"/* 2>/dev/null | wc -l)
echo "valgrind: $ran programs, $failed failed, $((SECONDS - started)) s in all"
[ "$ran" -gt 0 ] && [ "$failed" -eq 0 ]
