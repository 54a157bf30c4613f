#!/bin/sh
# Reads a taliqor.dll's PE headers with objdump and fails unless
#  - the export table holds exactly the nine entry points, by undecorated name
#    (no @N suffix, no leading underscore), and no ordinal-only export;
#  - the DLL imports nothing but system DLLs (no MinGW runtime DLL to ship);
#  - the machine type is the one asked for.
# usage: check-exports.sh <objdump> <taliqor.dll> <pei-x86-64|pei-i386>
set -eu
objdump=$1 dll=$2 format=$3

expected='Taliqor_19Ch_ComputeOutput
Taliqor_19Ch_Final
Taliqor_19Ch_Initial
Taliqor_2Ch_ComputeOutput
Taliqor_2Ch_Final
Taliqor_2Ch_Initial
Taliqor_4Ch_ComputeOutput
Taliqor_4Ch_Final
Taliqor_4Ch_Initial'

dump=$("$objdump" -p "$dll")
fail=0

actualFormat=$(printf '%s\n' "$dump" | sed -n 's/.*file format \(.*\)$/\1/p' | head -n 1)
if [ "$actualFormat" != "$format" ]; then
    echo "FAIL $dll: file format '$actualFormat', expected '$format'"
    fail=1
fi

# Names listed in the name pointer table.
names=$(printf '%s\n' "$dump" |
    sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*\(.*\)$/\1/p' | LC_ALL=C sort)
if [ "$names" != "$(printf '%s\n' "$expected" | LC_ALL=C sort)" ]; then
    echo "FAIL $dll: exported names differ from the nine entry points"
    printf '%s\n' "$expected" | LC_ALL=C sort > "${TMPDIR:-/tmp}/tq-exports-expected.$$"
    printf '%s\n' "$names" | diff "${TMPDIR:-/tmp}/tq-exports-expected.$$" - || true
    rm -f "${TMPDIR:-/tmp}/tq-exports-expected.$$"
    fail=1
fi

# Every address-table entry must have a name: an ordinal-only export is
# something else exported.
addresses=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*Export Address Table[[:space:]]*\([0-9a-fA-F]*\)$/\1/p' | head -n 1)
if [ -z "$addresses" ] || [ $((0x$addresses)) -ne 9 ]; then
    echo "FAIL $dll: export address table holds '${addresses:-?}' entries, expected 9"
    fail=1
fi

# Imports: only the system's own DLLs.  libgcc_s_*, libstdc++-6 or
# libwinpthread-1 here would mean the static runtime link was lost.
printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' > "${TMPDIR:-/tmp}/tq-imports.$$"
while read -r imp; do
    case $(printf '%s' "$imp" | tr 'A-Z' 'a-z') in
        kernel32.dll|msvcrt.dll|ucrtbase.dll|api-ms-win-*.dll) ;;
        *) echo "FAIL $dll: imports $imp"; fail=1 ;;
    esac
done < "${TMPDIR:-/tmp}/tq-imports.$$"
rm -f "${TMPDIR:-/tmp}/tq-imports.$$"

if [ $fail -eq 0 ]; then
    echo "ok   $dll: $format, exports exactly the nine entry points, imports $(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr '\n' ' ')"
fi
exit $fail
