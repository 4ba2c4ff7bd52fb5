#!/usr/bin/env bash
# Fails when a file under src/ includes one of ours from a unit that the layer table does not
# allow it to use, or when two pieces of src/ (a header with its source file) include each
# other. Prints each offending "file:line: include" or pair and exits 1.
#
# The layers, bottom to top (CONTRIBUTING.md, "Layering"):
#   base                          (src/base) vocabulary headers every unit may use
#   platform, codec               the OS layer (src/platform, with src/platform/<os>/) and the
#                                 formats (src/codec); neither uses the other, but for the one
#                                 header named below
#   net                           (src/net) HTTPS, on platform
#   config                        (src/config) the settings, the texts and the messages, on
#                                 platform
#   fsm, store, patcher           each on the rooms and config; never on each other
#   launcher                      on everything below
#   gui, updater                  on everything below; the updater may use the gui
#   start                         (src/start.cpp) on everything
# The one exception: the formats spread their work over cores with the OS layer's named threads,
# so codec may include platform/thread.h and nothing else of platform. Nothing points upward.
#
# An include is ours when its first part names a unit ("store/storefile.h") or when it names
# a file beside the including one; anything else (a generated header, a library) is not
# checked here.
#
# Pieces that include each other: a piece is a header with its source file (gui/frame.h and
# gui/frame.cpp). No two pieces may use each other, whatever their units; the one pair that
# does by design is the login panel and its image buttons (gui/frame, gui/buttons).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root/src"

ground="base platform codec net"
declare -A allowed=(
    [base]="base"
    [platform]="base platform"
    [codec]="base codec"
    [net]="base platform net"
    [config]="base platform config"
    [fsm]="$ground config fsm"
    [store]="$ground config store"
    [patcher]="$ground config patcher"
    [launcher]="$ground config fsm store patcher launcher"
    [gui]="$ground config fsm store patcher launcher gui"
    [updater]="$ground config fsm store patcher launcher gui updater"
    [start]="$ground config fsm store patcher launcher gui updater"
)
# unit:header pairs allowed beyond the table.
exceptions="codec:platform/thread.h"
# Pieces that may include each other, as "a:b" with a before b.
mutual_allowed="gui/buttons:gui/frame"

unit_of_file() { # src-relative path -> unit
    case "$1" in
    start.cpp) echo start ;;
    */*) echo "${1%%/*}" ;;
    *) echo "" ;;
    esac
}

contains() { # word list
    local word=$1 item
    shift
    for item in $*; do
        [[ "$item" == "$word" ]] && return 0
    done
    return 1
}

failures=0
# "from to" piece -> the first file:line where from includes to.
declare -A uses=()
while IFS= read -r -d '' file; do
    file=${file#./}
    from=$(unit_of_file "$file")
    if [[ -z "$from" || -z "${allowed[$from]:-}" ]]; then
        echo "src/$file: not in the layer table (scripts/check-layers.sh)"
        failures=$((failures + 1))
        continue
    fi
    while IFS=: read -r line include; do
        if [[ -n "${allowed[${include%%/*}]:-}" && "$include" == */* ]]; then
            to=${include%%/*}
            target=$include
        elif [[ -e "$(dirname "$file")/$include" ]]; then
            to=$from
            target=$(dirname "$file")/$include
            target=${target#./}
        else
            continue
        fi
        if [[ "${file%.*}" != "${target%.*}" && -z "${uses["${file%.*} ${target%.*}"]:-}" ]]; then
            uses["${file%.*} ${target%.*}"]="src/$file:$line"
        fi
        if contains "$to" "${allowed[$from]}"; then
            continue
        fi
        if contains "$from:$include" "$exceptions"; then
            continue
        fi
        echo "src/$file:$line: #include \"$include\" ($from may not use $to)"
        failures=$((failures + 1))
    done < <(awk '/^[ \t]*#[ \t]*include[ \t]*"/ {
                      match($0, /"[^"]*"/)
                      print FNR ":" substr($0, RSTART + 1, RLENGTH - 2)
                  }' "$file")
done < <(find . -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

while IFS= read -r pair; do
    a=${pair% *}
    b=${pair#* }
    if [[ "$a" > "$b" || -z "${uses["$b $a"]:-}" ]]; then
        continue
    fi
    if contains "$a:$b" "$mutual_allowed"; then
        continue
    fi
    echo "src/$a and src/$b use each other: ${uses["$a $b"]} and ${uses["$b $a"]}"
    failures=$((failures + 1))
done < <(printf '%s\n' "${!uses[@]}" | sort)

if ((failures)); then
    echo "check-layers: $failures include(s) break the layer table or tie two pieces together"
    exit 1
fi
