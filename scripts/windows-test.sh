#!/usr/bin/env bash
# Builds taliqor.dll for 64-bit and 32-bit Windows with MinGW-w64, checks
# their export tables, and under Wine runs the C-level checks, the example
# host, the library-directory and date cases, and a Z-score comparison with
# the Linux build on the same samples.
#
# Build folders: build-win64, build-win32 (cross builds, each with its own
# Wine prefix) and the Linux build compared against: TALIQOR_LINUX_BUILD when
# set (a RelWithDebInfo gcc build of this tree, such as the test command's
# build/), else build-winref.
# Installs nothing.  Without MinGW-w64 or Wine it says what it skips and
# exits 0; any failure of what it does run exits 1.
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

# Z-scores may differ from the Linux build by the last bit of a float: the
# two C runtimes' sin, cos, atan2 and log10 round some arguments differently.
# Anything beyond this (relative to |Z| above 1) is a fault.
tolerance=1e-5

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

# ---- Wine --------------------------------------------------------------------

# The 64-bit loader; Debian keeps it out of PATH.
wine64=
for w in "$(command -v wine64 || true)" /usr/lib/wine/wine64 /usr/lib64/wine/wine64; do
    if [ -n "$w" ] && [ -x "$w" ] && "$w" --version >/dev/null 2>&1; then wine64=$w; break; fi
done
# The 32-bit loader.  It only runs where the kernel executes 32-bit programs;
# Debian's wine wrapper would fall back to wine64, so ask the loader itself.
wine32=
for w in /usr/lib/wine/wine "$(command -v wine || true)"; do
    if [ -n "$w" ] && [ -x "$w" ] && "$w" --version >/dev/null 2>&1; then
        [ "$w" = /usr/bin/wine ] && [ ! -x /usr/lib/wine/wine ] && [ -x /usr/lib/wine/wine64 ] && continue
        wine32=$w
        break
    fi
done

export WINEDEBUG=-all
# No Mono or Gecko set-up in a new prefix, and no crash debugger waiting on a
# console that nobody reads: a crash must end the program, not hang the run.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
# Non-ASCII paths cross from this shell to Windows programs as UTF-8.
export LC_ALL=C.UTF-8
# A zone east of Greenwich: a date check that used local time instead of UTC
# would take 31 May 23:30 UTC for 1 June and 31 July 23:30 UTC for 1 August.
export TZ=Europe/Berlin

winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }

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

# winarch <build dir> <triplet> <toolchain> <objdump format> <wine loader or empty> <WINEARCH>
winarch() {
    local build=$root/$1 triplet=$2 toolchain=$3 format=$4 wine=$5 winearch=$6
    local label
    label=$(basename "$build")
    say "== $label"
    if ! command -v "$triplet-gcc" >/dev/null || ! command -v "$triplet-g++" >/dev/null; then
        notrun "$label" "$triplet-gcc/g++ are missing (Debian: mingw-w64)"
        return
    fi
    local t0=$SECONDS
    mkdir -p "$build"
    if ! cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" -DTALIQOR_BUILD_TESTS=OFF \
        >"$build/configure.log" 2>&1 || ! cmake --build "$build" -j$jobs >"$build/build.log" 2>&1; then
        fail "$label: cross build; see $build/configure.log and $build/build.log"
        return
    fi
    say "ok   $label: built in $((SECONDS - t0)) s: $(cd "$build/bin" && ls -- *.dll *.exe *.def 2>/dev/null | tr '\n' ' ')"
    "$root/tests/windows/check-exports.sh" "$triplet-objdump" "$build/bin/taliqor.dll" "$format" "$build/bin/taliqor.def" ||
        failed=1

    # The test programs: zhost finds the entry points by name at run time,
    # calls links against the import library.
    local run=$build/wintest
    rm -rf "$run"
    mkdir -p "$run/host" "$run/cwd"
    local wflags=(-std=c99 -O2 -Wall -Wextra -static-libgcc -I"$root/include")
    if ! "$triplet-gcc" "${wflags[@]}" -municode "$root/tests/windows/zhost.c" -o "$run/host/zhost.exe" ||
        ! "$triplet-gcc" "${wflags[@]}" "$root/tests/windows/calls.c" -o "$run/calls.exe" -L"$build/lib" -ltaliqor; then
        fail "$label: compiling the Windows test programs"
        return
    fi

    if [ -z "$wine" ]; then
        notrun "$label" "built and its exports checked, but no Wine loader runs $format programs here, so none of its checks ran (Debian: wine, wine64; wine32:i386 for 32-bit, on a kernel that runs 32-bit programs)"
        return
    fi
    export WINEPREFIX=$build/wineprefix
    export WINEARCH=$winearch
    local wineserver=${wine%/*}/wineserver
    [ -x "$wineserver" ] || wineserver=wineserver
    # A fresh prefix each time: nothing left over from an earlier run.
    "$wineserver" -k >/dev/null 2>&1
    rm -rf "$WINEPREFIX"
    t0=$SECONDS
    if ! timeout -k 10 300 "$wine" wineboot --init >"$build/wineboot.log" 2>&1; then
        fail "$label: creating the Wine prefix; see $build/wineboot.log"
        "$wineserver" -k >/dev/null 2>&1
        return
    fi
    say "ok   $label: Wine prefix ready in $((SECONDS - t0)) s"

    # A library folder: taliqor.dll, and TQNORM stamped unless told otherwise.
    libdir() { # <dir> [nodb]
        mkdir -p "$1"
        cp "$build/bin/taliqor.dll" "$1/"
        if [ "${2:-}" != nodb ]; then cp -r "$refrun/db/TQNORM" "$1/" && stamp "$1"; fi
    }
    # A database beside the host and in the working directory too, so that a
    # library looking there instead of beside itself is caught.
    cp -r "$refrun/db/TQNORM" "$run/host/" && stamp "$run/host"
    cp -r "$refrun/db/TQNORM" "$run/cwd/" && stamp "$run/cwd"

    local nonascii='TQ Ünïcødé-Жук-中文'
    libdir "$run/beside"
    libdir "$run/nodb" nodb
    libdir "$run/$nonascii"
    libdir "$run/unstamped"
    touch -m "$run/unstamped/TQNORM"/*
    libdir "$run/may-utc"
    touch -m -d '2002-05-31 23:30 UTC' "$run/may-utc/TQNORM/01155C"
    libdir "$run/july-utc"
    touch -m -d '2002-07-31 23:30 UTC' "$run/july-utc/TQNORM/01155C"
    libdir "$run/august"
    touch -m -d '2002-08-01 12:00 UTC' "$run/august/TQNORM/13155C"

    # Windows programs start in a folder of their own; none may take more
    # than two minutes (the longest takes seconds).
    winrun() { (cd "$run/cwd" && timeout -k 10 120 "$wine" "$@"); }

    local cases=(
        "beside|1|TQNORM beside the DLL, in another folder than the host's"
        "nodb|-30|no TQNORM beside the DLL, one beside the host and in the working folder"
        "$nonascii|1|TQNORM beside the DLL in a folder with non-ASCII characters"
        "unstamped|-30|database files keeping the copy's date"
        "may-utc|-30|01155C dated 31 May 2002 23:30 UTC (1 June in local time)"
        "july-utc|1|01155C dated 31 July 2002 23:30 UTC (1 August in local time)"
        "august|-30|13155C dated 1 August 2002"
    )
    for c in "${cases[@]}"; do
        IFS='|' read -r dir expected what <<<"$c"
        if winrun "$run/host/zhost.exe" init "$(winpath "$run/$dir/taliqor.dll")" "$expected" >"$run/init.log" 2>&1; then
            say "ok   $label: Initial $expected: $what"
        else
            fail "$label: $what: $(cat "$run/init.log")"
        fi
    done

    # The import-linked checks and the example host, with the DLL beside them.
    cp "$run/calls.exe" "$run/beside/"
    if winrun "$run/beside/calls.exe" >"$run/calls.log" 2>&1; then
        say "ok   $label: C-level checks through the import library"
    else
        fail "$label: C-level checks"; cat "$run/calls.log"
    fi
    if [ -f "$build/bin/taliqor_example.exe" ]; then
        cp "$build/bin/taliqor_example.exe" "$run/beside/"
        if winrun "$run/beside/taliqor_example.exe" >"$run/example.log" 2>&1; then
            say "ok   $label: example host"
        else
            fail "$label: example host"; cat "$run/example.log"
        fi
    else
        skip "$label: example host not built"
    fi

    # taliqor-norms on Windows: a database it makes and dates there must load.
    if [ -f "$build/bin/taliqor-norms.exe" ]; then
        libdir "$run/synth" nodb
        if winrun "$build/bin/taliqor-norms.exe" synth "$(winpath "$run/synth/TQNORM")" >"$run/norms.log" 2>&1 &&
            winrun "$build/bin/taliqor-norms.exe" stamp "$(winpath "$run/synth/TQNORM")" >>"$run/norms.log" 2>&1 &&
            winrun "$build/bin/taliqor-norms.exe" check "$(winpath "$run/synth/TQNORM")" >>"$run/norms.log" 2>&1 &&
            winrun "$run/host/zhost.exe" init "$(winpath "$run/synth/taliqor.dll")" 1 >>"$run/norms.log" 2>&1; then
            say "ok   $label: taliqor-norms.exe synth, stamp and check; the DLL loads its database"
        else
            fail "$label: taliqor-norms.exe"; cat "$run/norms.log"
        fi
    else
        skip "$label: taliqor-norms.exe not built (tools/norms missing)"
    fi

    # The same samples through the Linux build and this DLL.
    for r in "${runs[@]}"; do
        IFS='|' read -r name args _ _ <<<"$r"
        local out=$run/$name.windows.z
        # shellcheck disable=SC2086
        if ! winrun "$run/host/zhost.exe" run "$(winpath "$run/beside/taliqor.dll")" \
            "$(winpath "$refrun/inputs/$name.raw")" $args "$(winpath "$out")" >"$run/run.log" 2>&1; then
            fail "$label: run $name: $(cat "$run/run.log")"
            continue
        fi
        if result=$("$refrun/zhost" compare "$refrun/inputs/$name.linux.z" "$out" $tolerance); then
            say "ok   $label: $name Z-scores as on Linux: $result"
        else
            fail "$label: $name Z-scores differ from Linux: $result"
        fi
    done
    "$wineserver" -k >/dev/null 2>&1
    unset WINEPREFIX WINEARCH
}

if [ -z "$wine64" ] && [ -z "$wine32" ]; then
    skip "Wine is missing (Debian: wine, wine64): the DLLs are built and checked but not run"
fi
winarch build-win64 x86_64-w64-mingw32 mingw-w64-x86_64.cmake pei-x86-64 "$wine64" win64
winarch build-win32 i686-w64-mingw32 mingw-w64-i686.cmake pei-i386 "$wine32" win32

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
