#!/usr/bin/env bash
# Builds the fuzz targets of the patch and bzip2 layers with clang (libFuzzer + ASan + UBSan)
# straight from the sources they need, and runs each for a bounded time over its committed
# seed corpus. A crash leaves its input under <work dir>/crashes and fails the run.
# Usage: tests/fuzz/run-fuzz.sh [work dir] [target...]
#   LKS_FUZZ_SECONDS sets the time per target (default 30).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="${1:-$root/build/tests/fuzz}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
shift || true
targets=("$@")
((${#targets[@]})) || targets=(bsdiff_apply bz2_decompress bz2_stream)
seconds="${LKS_FUZZ_SECONDS:-30}"
cxx="${LKS_FUZZ_CXX:-clang++}"
platform="$root/src/platform"
# The decoders start their threads through the thread helper, which reports a failure that
# escapes a thread with the crash report: both come along.
common=("$platform/bsdiff_apply.cpp" "$platform/bz2.cpp" "$platform/bz2_parallel.cpp"
        "$platform/bz2_parallel_stream.cpp" "$platform/thread.cpp" "$platform/crashreport.cpp"
        "$platform/throwhook.cpp")
headers=("$platform/bsdiff.h" "$platform/bsdiff_format.h" "$platform/bz2.h"
         "$platform/bz2_parallel.h" "$platform/bz2_parallel_stream.h" "$platform/huge_pages.h"
         "$platform/thread.h" "$platform/crashreport.h" "$platform/throwtrace.h")

# libbacktrace's header ships with gcc, where clang does not look.
backtrace_header="$(gcc -print-file-name=include/backtrace.h)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
for target in "${targets[@]}"; do
    source="$here/${target}_fuzz.cpp"
    binary="$work/${target}_fuzz"
    corpus="$here/corpus/${target%%_*}"
    if [[ ! -x "$binary" ]] ||
        [[ -n "$(find "$source" "${common[@]}" "${headers[@]}" -newer "$binary")" ]]; then
        "$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
            -fno-sanitize-recover=undefined -DBOOST_STACKTRACE_USE_BACKTRACE \
            -DBOOST_STACKTRACE_BACKTRACE_INCLUDE_FILE="<$backtrace_header>" -I "$root/src" \
            "$source" "${common[@]}" -lbz2 -lboost_stacktrace_backtrace -lbacktrace -ldl \
            -pthread -o "$binary"
    fi
    mkdir -p "$work/corpus-$target" "$work/crashes"
    echo "=== $target: ${seconds} s"
    # New inputs go to the work corpus; the committed seeds are only read.
    "$binary" "$work/corpus-$target" "$corpus" -max_total_time="$seconds" -timeout=20 \
        -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
        -artifact_prefix="$work/crashes/$target-"
done
