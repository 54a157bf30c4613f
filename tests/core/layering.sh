#!/bin/sh
# layering.sh SRC
# The library's folders include one another one way only:
#   session -> measures -> demod, norms -> support
# A file that includes a folder above its own (or beside it, off that line)
# makes a cycle that someone reading or changing the code has to hold in mind.
src=$1
status=0
# folder: the folders its files may include besides its own
allowed() {
    case $1 in
        support) echo "" ;;
        demod) echo "support" ;;
        norms) echo "support" ;;
        measures) echo "support demod norms" ;;
        session) echo "support demod norms measures" ;;
    esac
}
for dir in support demod norms measures session; do
    ok=$(allowed "$dir")
    for file in "$src/$dir"/*; do
        for used in $(sed -n 's|^#include "\.\./\([a-z]*\)/.*|\1|p' "$file" | sort -u); do
            case " $ok " in
                *" $used "*) ;;
                *)
                    echo "$file includes src/$used/: src/$dir may include only its own folder and: ${ok:-nothing}." \
                        "Pass what it needs from src/$used as arguments, or move the shared type down to a folder" \
                        "it may include." >&2
                    status=1
                    ;;
            esac
        done
    done
done
[ $status -eq 0 ] && echo "every include in $src follows session -> measures -> demod, norms -> support"
exit $status
