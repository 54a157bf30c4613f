#!/usr/bin/env bash
# Builds taliqor.dll for 64-bit and 32-bit Windows with MinGW-w64 and runs
# each cross build's checks with ctest (tests/windows/CMakeLists.txt): the
# export table, and under Wine the C-level checks, the example host, the
# library-directory and date cases, taliqor-norms.exe, and a Z-score
# comparison with the Linux build on the same samples.
#
# Build folders: build-win64, build-win32 (cross builds, each with its own
# Wine prefix) and the Linux build compared against: TALIQOR_LINUX_BUILD when
# set (a RelWithDebInfo gcc build of this tree, such as the test command's
# build/), else build-winref.
# Installs nothing.  Without MinGW-w64 it says what it skips and exits 0; a
# build whose programs no Wine here can run is said as not run, never as
# passed; any failure of what it does run exits 1.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=2
failed=0
started=$SECONDS

notrun=()
say() { printf '%s\n' "$*"; }
fail() { say "FAIL $*"; failed=1; }
skip() { say "SKIP $*"; }
# A part that was built but never run: said as not run at the end, never as passed.
notrun() { skip "$1: $2"; notrun+=("$1"); }

for tool in cmake gcc g++; do
    if ! command -v $tool >/dev/null; then
        skip "Windows tests: $tool is missing (Debian: cmake, build-essential)"
        exit 0
    fi
done

if ! command -v x86_64-w64-mingw32-gcc >/dev/null && ! command -v i686-w64-mingw32-gcc >/dev/null; then
    skip "Windows tests: MinGW-w64 is missing (Debian: mingw-w64)"
    exit 0
fi

# ---- The Linux build and the shared inputs -------------------------------------

ref=${TALIQOR_LINUX_BUILD:-$root/build-winref}
refrun=$ref/wintest
say "== Linux build ($(basename "$ref")) for the comparison"
mkdir -p "$ref"
# A given build keeps its own configuration; only its library is brought up to date.
if [ -z "${TALIQOR_LINUX_BUILD:-}" ] &&
    ! cmake -S "$root" -B "$ref" -DTALIQOR_BUILD_TESTS=OFF >"$ref/configure.log" 2>&1; then
    fail "Linux build; see $ref/configure.log"
    exit 1
fi
if ! cmake --build "$ref" -j$jobs --target taliqor >"$ref/wintest-build.log" 2>&1; then
    fail "Linux build; see $ref/wintest-build.log"
    exit 1
fi
rm -rf "$refrun"
mkdir -p "$refrun/lib" "$refrun/inputs"
cflags=(-std=c99 -O2 -Wall -Wextra -I"$root/include")
if ! gcc "${cflags[@]}" "$root/tests/windows/zhost.c" -o "$refrun/zhost" -ldl -lm ||
    ! g++ -std=c++20 -O2 -Wall -Wextra -I"$root/src" "$root/tests/windows/write_norms.cpp" -o "$refrun/write_norms"; then
    fail "compiling the Linux test programs"
    exit 1
fi
cp -P "$ref"/bin/libtaliqor.so* "$refrun/lib/"
gcc "${cflags[@]}" "$root/tests/windows/calls.c" -o "$refrun/lib/calls" -L"$refrun/lib" -ltaliqor \
    -Wl,-rpath,'$ORIGIN' -lm || { fail "compiling calls.c for Linux"; exit 1; }

# One database for every run, Linux and Windows; each copy is stamped after copying.
"$refrun/write_norms" "$refrun/db" || { fail "writing the test database"; exit 1; }
stamp() { touch -m -d '2002-06-15 12:00 UTC' "$1"/TQNORM/*; }
cp -r "$refrun/db/TQNORM" "$refrun/lib/" && stamp "$refrun/lib"

# Inputs: name, then the arguments of "zhost run" after the raw file
# (hardware, age, eyes, stride), then the EDF file and the channels.
edf=$root/data/S001R02.edf
shared=$root/../shared/data/eeg
runs=(
    "s001-2ch|0 8.5 0 1|$edf|O2=18 O1=17"
    "s001-4ch|11 45 1 1|$edf|F3=3 F4=5 Cz=-1 Pz=14"
    "s001-19ch|20 30 0 8|$edf|Fp1=0 Fp2=1 F7=2 F3=3 Fz=4 F4=5 F8=6 T7=7 C3=8 Cz=9 C4=10 T8=11 P7=12 P3=13 Pz=14 P4=15 P8=16 O1=17 O2=18"
)
if [ -f "$shared/eegmat/Subject00_1.edf" ]; then
    runs+=("eegmat00-19ch|30 21 0 25|$shared/eegmat/Subject00_1.edf|Fp1=0 Fp2=1 F7=2 F3=3 Fz=4 F4=5 F8=6 T3=7 C3=8 Cz=9 C4=10 T4=11 T5=12 P3=13 Pz=14 P4=15 T6=16 O1=17 O2=18")
else
    skip "500-per-second comparison: ../shared/data/eeg is not there"
fi
for r in "${runs[@]}"; do
    IFS='|' read -r name args file channels <<<"$r"
    printf '%s %s\n' "$name" "$args" >>"$refrun/inputs/runs.txt"
    # shellcheck disable=SC2086
    "$refrun/zhost" extract "$file" 60 "$refrun/inputs/$name.raw" $channels >/dev/null &&
        "$refrun/zhost" run "$refrun/lib/libtaliqor.so" "$refrun/inputs/$name.raw" $args "$refrun/inputs/$name.linux.z" \
            >/dev/null || fail "Linux run $name"
done
if "$refrun/lib/calls" >"$refrun/calls.log" 2>&1; then
    say "ok   Linux: C-level checks"
else
    fail "Linux: C-level checks"; cat "$refrun/calls.log"
fi

# ---- One Windows architecture --------------------------------------------------

# winarch <build dir> <triplet> <toolchain>
winarch() {
    local build=$root/$1 triplet=$2 toolchain=$3
    local label
    label=$(basename "$build")
    say "== $label"
    if ! command -v "$triplet-gcc" >/dev/null || ! command -v "$triplet-g++" >/dev/null; then
        notrun "$label" "$triplet-gcc/g++ are missing (Debian: mingw-w64)"
        return
    fi
    local t0=$SECONDS
    mkdir -p "$build"
    if ! cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" \
        -DTALIQOR_WINDOWS_REFERENCE="$refrun" >"$build/configure.log" 2>&1 ||
        ! cmake --build "$build" -j$jobs >"$build/build.log" 2>&1; then
        fail "$label: cross build; see $build/configure.log and $build/build.log"
        return
    fi
    say "ok   $label: built in $((SECONDS - t0)) s: $(cd "$build/bin" && ls -- *.dll *.exe *.def 2>/dev/null | tr '\n' ' ')"
    t0=$SECONDS
    if ! (cd "$build" && ctest --output-on-failure -j$jobs); then
        fail "$label: checks (ctest in $build)"
        return
    fi
    if ! grep -q '^CMAKE_CROSSCOMPILING_EMULATOR:.*=..*' "$build/CMakeCache.txt"; then
        notrun "$label" "built and its exports checked, but no Wine loader runs its programs here, so none of its other checks ran (Debian: wine, wine64; wine32:i386 for 32-bit, on a kernel that runs 32-bit programs)"
        return
    fi
    say "ok   $label: checks under Wine in $((SECONDS - t0)) s"
}

winarch build-win64 x86_64-w64-mingw32 mingw-w64-x86_64.cmake
winarch build-win32 i686-w64-mingw32 mingw-w64-i686.cmake

say "== done in $((SECONDS - started)) s"
if [ $failed -ne 0 ]; then
    say "windows-test: FAILED"
    exit 1
fi
if [ ${#notrun[@]} -ne 0 ]; then
    say "windows-test: passed what ran; not run: ${notrun[*]}"
else
    say "windows-test: passed"
fi
