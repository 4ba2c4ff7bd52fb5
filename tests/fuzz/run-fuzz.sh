#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + ASan + UBSan, tests/fuzz/build-targets.sh)
# and, for each, replays every file of its committed corpus (each input once and whole, the
# regressions among them), then fuzzes from those seeds for a bounded time. A crash leaves its
# input under <work dir>/crashes and fails the run.
# Usage: tests/fuzz/run-fuzz.sh [work dir] [target...]
#   LKS_FUZZ_SECONDS sets the fuzzing time per target (default 10; 0 only replays the corpus).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="${1:-$root/build/tests/fuzz}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
shift || true
seconds="${LKS_FUZZ_SECONDS:-10}"

build="$("$here/build-targets.sh" "$work/clang")"
declare -A max_len=()
while read -r name length; do
    max_len[$name]=$length
done <"$build/fuzz-targets.txt"
targets=("$@")
((${#targets[@]})) || mapfile -t targets < <(cut -d' ' -f1 "$build/fuzz-targets.txt")

# Shadow memory of large blocks cleared in place, not handed back to the system: the bzip2
# decoders allocate megabytes of tables per stream, and the page faults of handing them back
# took a third of the bzip2 targets' time.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:clear_shadow_mmap_threshold=1073741824}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$work/crashes" "$work/logs"
for target in "${targets[@]}"; do
    [[ -n "${max_len[$target]:-}" ]] || { echo "run-fuzz: no target '$target'" >&2; exit 2; }
    binary="$build/tests/fuzz/fuzz-$target"
    seeds="$here/corpus/$target"
    options=(-rss_limit_mb=2048 -timeout=20 -artifact_prefix="$work/crashes/$target-")
    [[ -f "$here/dict/$target.dict" ]] && options+=(-dict="$here/dict/$target.dict")

    mapfile -t files < <(find "$seeds" -type f | sort)
    echo "=== fuzz-$target: ${#files[@]} corpus files, then ${seconds} s"
    log="$work/logs/$target-replay.log"
    if ! "$binary" "${options[@]}" "${files[@]}" >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "fuzz-$target: a corpus file fails (log: $log)" >&2
        exit 1
    fi
    if ((seconds > 0)); then
        # New inputs go to the work corpus; the committed seeds are only read.
        mkdir -p "$work/corpus-$target"
        "$binary" "$work/corpus-$target" "$seeds" "${options[@]}" -max_total_time="$seconds" \
            -max_len="${max_len[$target]}" -print_final_stats=1
    fi
done
