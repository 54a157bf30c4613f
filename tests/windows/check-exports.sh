#!/usr/bin/env bash
# Reads a taliqor.dll's PE headers with objdump and fails unless
#  - the machine type is the one asked for;
#  - the export table holds exactly the nine entry points, by undecorated name
#    (no @N suffix, no leading underscore), and no export by ordinal only;
#  - the DLL imports nothing but system DLLs (no MinGW runtime DLL to ship);
#  - taliqor.def, when given, lists the same nine names.
# usage: check-exports.sh <objdump> <taliqor.dll> <pei-x86-64|pei-i386> [taliqor.def]
set -uo pipefail
objdump=$1 dll=$2 format=$3 def=${4:-}

expected=$(printf '%s\n' Taliqor_{2,4,19}Ch_{Initial,ComputeOutput,Final} | LC_ALL=C sort)
fail=0
bad() { echo "FAIL $dll: $*"; fail=1; }

if ! dump=$("$objdump" -p "$dll"); then
    bad "objdump cannot read it"
    exit 1
fi

actualFormat=$(sed -n 's/.*file format \(.*\)$/\1/p' <<<"$dump" | head -n 1)
[ "$actualFormat" = "$format" ] || bad "file format '$actualFormat', expected '$format'"

# The name pointer table: one "[ i] name" line per exported name.
names=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*\(.*\)$/\1/p' | LC_ALL=C sort)
if [ "$names" != "$expected" ]; then
    bad "exported names differ from the nine entry points (< expected, > exported):"
    diff <(echo "$expected") <(echo "$names")
fi

# Every address-table entry must have a name: an ordinal-only entry is
# something else exported.
addresses=$(sed -n 's/^[[:space:]]*Export Address Table[[:space:]]*\([0-9a-fA-F]\{1,\}\)$/\1/p' <<<"$dump" | head -n 1)
if [ -z "$addresses" ] || [ $((16#$addresses)) -ne 9 ]; then
    bad "export address table holds '${addresses:-?}' entries, expected 9"
fi

# libgcc_s_*, libstdc++-6 or libwinpthread-1 here would mean the static
# runtime link was lost.
imports=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$dump")
while read -r imp; do
    case ${imp,,} in
        kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll) ;;
        *) bad "imports $imp" ;;
    esac
done <<<"$imports"

if [ -n "$def" ]; then
    defNames=$(sed -n '/^EXPORTS/,$p' "$def" | tail -n +2 | sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_@]*\).*$/\1/p' |
        LC_ALL=C sort)
    [ "$defNames" = "$expected" ] || bad "$(basename "$def") lists '$(echo $defNames)'"
fi

[ $fail -eq 0 ] && echo "ok   $dll: $format, exports exactly the nine entry points, imports only $(echo $imports)"
exit $fail
