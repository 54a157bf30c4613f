#!/usr/bin/env bash
# What the 64-bit Windows DLL costs a call under Wine against the Linux
# library: both in their baseline build, then both with the run-time choice
# of builds (the widest the processor runs, as they ship).
#
#   scripts/windows-bench.sh [rounds] [label=path/to/taliqor.dll ...]
#
# bench/abi_timing times ComputeOutput through the C ABI (2, 4 and 19
# channels at 2048/s, a synthetic signal, process CPU time); the builds take
# turns configuration by configuration, round after round, pinned to one CPU
# (WINBENCH_CPU, default 1), and the table shows each one's median.  Any
# further taliqor.dll given as label=path gets a column of its own, run the
# same way (an experimental build, say).
#
# Build folders: build-wb-linux and build-wb-win64 (the baselines,
# -DTALIQOR_BASELINE_ONLY=ON; the second a MinGW-w64 cross build with its
# own Wine prefix), build-wb-linux-dispatch and build-wb-win64-dispatch (the
# default configuration).  Installs nothing.  Without MinGW-w64 or Wine it
# says what it skips and exits 0; any failure of what it does run exits 1.
set -uo pipefail
caller=$PWD
cd "$(dirname "$0")/.." || exit 1
root=$PWD
rounds=3
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then rounds=$1; shift; fi
cpu=${WINBENCH_CPU:-1}
# Seconds of signal timed per run: about two CPU seconds each, because Wine
# counts a process's CPU time in 10 ms ticks.
declare -A seconds=([2]=800 [4]=400 [19]=40)
channels=(2 4 19)

say() { printf '%s\n' "$*"; }
die() { say "FAIL $*"; exit 1; }
skip() { say "SKIP $*"; exit 0; }

for tool in cmake gcc g++; do
    command -v $tool >/dev/null || skip "Windows benchmark: $tool is missing (Debian: cmake, build-essential)"
done
command -v x86_64-w64-mingw32-g++ >/dev/null || skip "Windows benchmark: MinGW-w64 is missing (Debian: mingw-w64)"
wine64=
for w in "$(command -v wine64 || true)" /usr/lib/wine/wine64 /usr/lib64/wine/wine64; do
    if [ -n "$w" ] && [ -x "$w" ] && "$w" --version >/dev/null 2>&1; then wine64=$w; break; fi
done
[ -n "$wine64" ] || skip "Windows benchmark: Wine is missing (Debian: wine, wine64)"

extras=() # label=absolute path
for e in "$@"; do
    [[ $e =~ ^[A-Za-z0-9_-]+=. ]] ||
        die "argument '$e': give extra DLLs as label=path/to/taliqor.dll, the label in letters, digits, - and _ (and the rounds first)"
    dll=${e#*=}
    [[ $dll == /* ]] || dll=$caller/$dll
    [ -f "$dll" ] || die "argument '$e': $dll is not a file; build that DLL first"
    extras+=("${e%%=*}=$dll")
done

pin=()
if command -v taskset >/dev/null && [ "$(nproc)" -gt "$cpu" ]; then
    pin=(taskset -c "$cpu")
else
    say "note: not pinned to a CPU (taskset missing or CPU $cpu absent): expect more spread"
fi

# ---- Builds -----------------------------------------------------------------

build() { # <folder> <cmake arguments...>
    local dir=$root/$1
    shift
    mkdir -p "$dir"
    cmake -S "$root" -B "$dir" -DTALIQOR_BUILD_TESTS=OFF -DTALIQOR_EXTRAS=OFF "$@" >"$dir/configure.log" 2>&1 ||
        die "configuring $dir; see $dir/configure.log"
    cmake --build "$dir" --target taliqor -j1 >"$dir/build.log" 2>&1 || die "building $dir; see $dir/build.log"
}
say "== building the library four ways"
dispatches() { grep -q TALIQOR_DISPATCH "$root/$1/CMakeFiles/taliqor_core.dir/flags.make"; }
build build-wb-linux -DTALIQOR_BASELINE_ONLY=ON
build build-wb-linux-dispatch
build build-wb-win64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DTALIQOR_BASELINE_ONLY=ON
build build-wb-win64-dispatch -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
for d in build-wb-linux build-wb-win64; do
    dispatches $d && die "$d still builds the wider instruction sets; TALIQOR_BASELINE_ONLY no longer leaves them out"
done
windll="Wine baseline"
# Without the assembler option for unaligned vector moves the DLL keeps the
# baseline only; the column then says so.
choice=run-time-choice
dispatches build-wb-win64-dispatch || choice=baseline-only-toolchain
extras=("$choice=$root/build-wb-win64-dispatch/bin/taliqor.dll" "${extras[@]}")

# The run folders: the library, TQNORM stamped beside it, the timing host.
work=$root/build-wb-win64/bench
rm -rf "$work"
mkdir -p "$work"
cflags=(-std=c++20 -O2 -Wall -Wextra -I"$root/include")
g++ "${cflags[@]}" -I"$root/src" "$root/tests/windows/write_norms.cpp" -o "$work/write_norms" &&
    "$work/write_norms" "$work/db" || die "writing the norm database with tests/windows/write_norms.cpp"
g++ "${cflags[@]}" "$root/bench/abi_timing.cpp" -o "$work/abi_timing" -L"$root/build-wb-linux/bin" -ltaliqor \
    -Wl,-rpath,'$ORIGIN' || die "compiling bench/abi_timing.cpp for Linux"
x86_64-w64-mingw32-g++ "${cflags[@]}" -static "$root/bench/abi_timing.cpp" -o "$work/abi_timing.exe" \
    "$root/build-wb-win64/lib/libtaliqor.dll.a" || die "compiling bench/abi_timing.cpp for Windows"
runfolder() { # <name> <library files...>
    local dir=$work/$1
    shift
    mkdir -p "$dir"
    cp -P "$@" "$dir/" && cp -r "$work/db/TQNORM" "$dir/" && touch -m -d '2002-06-15 12:00 UTC' "$dir"/TQNORM/* ||
        die "setting up $dir"
}
runfolder linux-baseline "$root"/build-wb-linux/bin/libtaliqor.so*
runfolder linux-dispatch "$root"/build-wb-linux-dispatch/bin/libtaliqor.so*
runfolder wine-baseline "$root/build-wb-win64/bin/taliqor.dll"
cp "$work/abi_timing" "$work/linux-baseline/" && cp "$work/abi_timing" "$work/linux-dispatch/"
cp "$work/abi_timing.exe" "$work/wine-baseline/"
wines=(wine-baseline)
for e in "${extras[@]}"; do
    runfolder "wine-${e%%=*}" "${e#*=}"
    cp "$work/abi_timing.exe" "$work/wine-${e%%=*}/"
    wines+=("wine-${e%%=*}")
done

# ---- Wine ---------------------------------------------------------------------

export WINEPREFIX=$root/build-wb-win64/wineprefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
wineserver=${wine64%/*}/wineserver
[ -x "$wineserver" ] || wineserver=wineserver
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    timeout -k 10 300 "$wine64" wineboot --init >"$root/build-wb-win64/wineboot.log" 2>&1 ||
        die "creating the Wine prefix; see build-wb-win64/wineboot.log"
fi
# One server for the whole run: none starting or timing out between runs.
"$wineserver" -p
trap '"$wineserver" -k >/dev/null 2>&1' EXIT

# ---- Runs ---------------------------------------------------------------------

log=$work/runs.log
: >"$log"
declare -A cost
timeOne() { # <folder> <channels>: appends the CPU µs a call to cost[folder,channels]
    local dir=$work/$1 host=./abi_timing out
    [[ $1 == wine-* ]] && host=("$wine64" ./abi_timing.exe)
    # Output through a file: Wine's service processes inherit the host's
    # standard output and keep a pipe open for as long as the server runs.
    (cd "$dir" && timeout -k 10 600 "${pin[@]}" "${host[@]}" "$2" "${seconds[$2]}" >"$work/out.txt" 2>&1) ||
        die "$1, $2 channels: $(cat "$work/out.txt")"
    out=$(cat "$work/out.txt")
    say "$1 $out" >>"$log"
    [[ $out =~ cpu_us_per_call\ ([0-9.]+) ]] || die "$1, $2 channels: unexpected output: $out"
    cost[$1,$2]+="${BASH_REMATCH[1]} "
}
configs=(linux-baseline "${wines[@]}" linux-dispatch)
for ((r = 1; r <= rounds; ++r)); do
    say "== round $r of $rounds"
    for n in "${channels[@]}"; do
        for c in "${configs[@]}"; do timeOne "$c" "$n"; done
    done
done

# ---- Table --------------------------------------------------------------------

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
spread() { tr ' ' '\n' | grep . | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%s–%s", lo, hi}'; }
isa=baseline
grep -qw avx2 /proc/cpuinfo && isa=AVX2
for f in avx512f avx512dq avx512vl avx512bw; do grep -qw $f /proc/cpuinfo || break; [ $f = avx512bw ] && isa=AVX-512; done

say ""
say "ComputeOutput at 2048/s, CPU µs a call, median of $rounds rounds (range in brackets); $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
header="| channels | Linux baseline | $windll | Wine / Linux |"
rule="|---|---|---|---|"
for e in "${extras[@]}"; do header+=" Wine ${e%%=*} | ${e%%=*} / $windll |"; rule+="---|---|"; done
header+=" Linux run-time choice ($isa) |"
rule+="---|"
say "$header"
say "$rule"
for n in "${channels[@]}"; do
    lin=$(median <<<"${cost[linux-baseline,$n]}")
    win=$(median <<<"${cost[wine-baseline,$n]}")
    row="| $n | $lin ($(spread <<<"${cost[linux-baseline,$n]}")) | $win ($(spread <<<"${cost[wine-baseline,$n]}")) | $(awk -v a="$win" -v b="$lin" 'BEGIN {printf "%.2f", a / b}') |"
    for e in "${extras[@]}"; do
        x=$(median <<<"${cost[wine-${e%%=*},$n]}")
        row+=" $x ($(spread <<<"${cost[wine-${e%%=*},$n]}")) | $(awk -v a="$x" -v b="$win" 'BEGIN {printf "%.2f", a / b}') |"
    done
    row+=" $(median <<<"${cost[linux-dispatch,$n]}") ($(spread <<<"${cost[linux-dispatch,$n]}")) |"
    say "$row"
done
say ""
say "every run's line (CPU and wall clock): $log"
