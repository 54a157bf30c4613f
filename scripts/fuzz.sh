#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehavior-
# Sanitizer, libFuzzer) in build-fuzz and runs each one for the given number
# of seconds (default 20).  Each run starts from the seed corpus and the
# regression inputs in tests/fuzz; new inputs it finds go to
# build-fuzz/fuzz-corpus/<target>, a crashing input to
# build-fuzz/fuzz-artifacts/<target>/.  Exits 1 on any crash, leak, sanitizer
# report or failed check.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# Needs (Debian): clang, libclang-rt-14-dev (or the libclang-rt-dev of the
# installed clang), cmake, libgtest-dev, libedf-dev.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
build=build-fuzz

for tool in clang clang++ cmake; do
    if ! command -v $tool >/dev/null; then
        echo "fuzz: $tool is missing (Debian: clang, cmake)"
        exit 1
    fi
done

mkdir -p $build
cmake --preset fuzz >$build/configure.log 2>&1 ||
    { tail -20 $build/configure.log; echo "fuzz: configure failed (log: $build/configure.log)"; exit 1; }

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for f in tests/fuzz/fuzz_*.cpp; do
        t=$(basename "$f" .cpp)
        targets+=("${t#fuzz_}")
    done
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=(--target "fuzz_$t"); done
cmake --build $build -j2 "${build_targets[@]}" >$build/build.log 2>&1 ||
    { tail -30 $build/build.log; echo "fuzz: build failed (log: $build/build.log)"; exit 1; }

failed=0
for t in "${targets[@]}"; do
    bin=$build/bin/fuzz_$t
    if [ ! -x "$bin" ]; then
        echo "fuzz_$t: not built (its tool is not part of this build), skipped"
        continue
    fi
    corpus=$build/fuzz-corpus/$t
    artifacts=$build/fuzz-artifacts/$t
    mkdir -p "$corpus" "$artifacts"
    seeds=()
    for d in tests/fuzz/corpus/$t tests/fuzz/regressions/$t; do [ -d "$d" ] && seeds+=("$d"); done
    log=$build/fuzz_$t.log
    "$bin" "$corpus" "${seeds[@]}" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
        -artifact_prefix="$artifacts/" -print_final_stats=1 >"$log" 2>&1
    rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    if [ $rc -ne 0 ]; then
        echo "FAIL fuzz_$t: exit $rc after ${runs:-?} executions; see $log and $artifacts/"
        grep -m5 -E 'ERROR|check failed|SUMMARY' "$log"
        failed=1
    else
        echo "ok   fuzz_$t: ${runs:-?} executions in ${seconds} s (${rate:-?}/s), ${cov:-cov: ?}, corpus $(ls "$corpus" | wc -l) files"
    fi
done
exit $failed
