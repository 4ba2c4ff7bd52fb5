#!/usr/bin/env bash
# Fails when a file under src/ includes one of ours from a unit that the layer table does not
# allow it to use. Prints each offending "file:line: include" and exits 1.
#
# The layers, bottom to top (CONTRIBUTING.md, "Layering"):
#   platform                      (src/platform, with src/platform/<os>/)
#   fsm, store, patcher           each on platform; never on each other
#   launcher                      on everything below
#   gui, updater                  on everything below; the updater may use the gui
#   start                         (src/start.cpp) on everything
# The exception: the base vocabulary that lives in src/launcher/ (messagetypes, settings,
# localizer) may be included by fsm, store and patcher. Not by platform: it sits below it.
#
# An include is ours when its first part names a unit ("store/storefile.h") or when it names
# a file beside the including one; anything else (a generated header, a library) is not
# checked here.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root/src"

declare -A allowed=(
    [platform]="platform"
    [fsm]="platform fsm"
    [store]="platform store"
    [patcher]="platform patcher"
    [launcher]="platform fsm store patcher launcher"
    [gui]="platform fsm store patcher launcher gui"
    [updater]="platform fsm store patcher launcher gui updater"
    [start]="platform fsm store patcher launcher gui updater"
)
vocabulary="launcher/messagetypes.h launcher/settings.h launcher/localizer.h"
vocabulary_users="fsm store patcher"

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
        elif [[ -e "$(dirname "$file")/$include" ]]; then
            to=$from
        else
            continue
        fi
        if contains "$to" "${allowed[$from]}"; then
            continue
        fi
        if contains "$include" "$vocabulary" && contains "$from" "$vocabulary_users"; then
            continue
        fi
        echo "src/$file:$line: #include \"$include\" ($from may not use $to)"
        failures=$((failures + 1))
    done < <(awk '/^[ \t]*#[ \t]*include[ \t]*"/ {
                      match($0, /"[^"]*"/)
                      print FNR ":" substr($0, RSTART + 1, RLENGTH - 2)
                  }' "$file")
done < <(find . -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

if ((failures)); then
    echo "check-layers: $failures include(s) break the layer table"
    exit 1
fi
