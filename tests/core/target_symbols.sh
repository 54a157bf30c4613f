#!/bin/sh
# target_symbols.sh NM NAMESPACE=OBJECT...
# Fails when an object of a wide build defines a global or weak symbol
# outside tq::NAMESPACE (names are read mangled, so that a return type or an
# argument of another namespace cannot pass for the function's own).
nm=$1
shift
status=0
for pair in "$@"; do
    ns=${pair%%=*}
    object=${pair#*=}
    if [ ! -f "$object" ]; then
        echo "target_symbols: $object is missing: build the library and taliqor_wide_unoptimised first" >&2
        status=1
        continue
    fi
    # Defined global symbols (upper-case types but U) and weak or unique ones
    # (u, v, w), whose name is not N2tq<length><namespace>.. or a local
    # entity or guard of one; DW.ref.* are the compiler's references to the
    # exception personality routine, data that holds no instruction.
    own="^(_Z(GV)?Z?N[KVRO]*2tq${#ns}${ns}|DW\.ref\.)"
    stray=$("$nm" "$object" | awk '$1 != "U" && NF >= 3 && $2 ~ /^([A-TV-Z]|[uvw])$/ { print $3 }' |
        grep -Ev "$own" || true)
    if [ -n "$stray" ]; then
        echo "$object: symbols outside tq::$ns:" >&2
        echo "$stray" | c++filt | sed 's/^/    /' >&2
        echo "  Everything the $ns build compiles must live in namespace tq::$ns: give the build its own copy" \
            "of the helper (as fastPath.h and demodKernel.h do) or call a function compiled in a baseline file." >&2
        status=1
    else
        echo "$object: every global and weak symbol is in tq::$ns"
    fi
done
exit $status
