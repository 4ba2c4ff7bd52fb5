#!/usr/bin/env bash
# Builds the BSDIFF40 applier's fuzz target with clang (libFuzzer + ASan + UBSan) straight
# from the sources it needs, and runs it for a bounded time over the committed seed corpus.
# A crash leaves its input in the work directory and fails the run.
# Usage: tests/fuzz/run-fuzz.sh [work dir]   (LKS_FUZZ_SECONDS sets the time, default 60)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="$(mkdir -p "${1:-$root/build/tests/fuzz}" && cd "${1:-$root/build/tests/fuzz}" && pwd)"
seconds="${LKS_FUZZ_SECONDS:-60}"
cxx="${LKS_FUZZ_CXX:-clang++}"

binary="$work/bsdiff_apply_fuzz"
sources=("$here/bsdiff_apply_fuzz.cpp" "$root/src/platform/bsdiff_apply.cpp"
         "$root/src/platform/bz2.cpp")
if [[ ! -x "$binary" ]] || [[ -n "$(find "${sources[@]}" "$root/src/platform/bsdiff.h" \
        "$root/src/platform/bsdiff_format.h" "$root/src/platform/bz2.h" -newer "$binary")" ]]; then
    "$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
        -fno-sanitize-recover=undefined -I "$root/src" "${sources[@]}" -lbz2 -pthread \
        -o "$binary"
fi

mkdir -p "$work/corpus" "$work/crashes"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# New inputs go to the work corpus; the committed seeds are only read.
"$binary" "$work/corpus" "$here/corpus/bsdiff" -max_total_time="$seconds" -timeout=20 \
    -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$work/crashes/"
