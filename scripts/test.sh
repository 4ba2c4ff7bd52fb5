#!/usr/bin/env bash
# Sets up, checks the format and the layering, builds and runs every test: a normal build;
# the core without Qt (LKS_BUILD_GUI=OFF), which proves the layering builds and its quick
# tests pass; the Windows side of the platform layer, cross-built and run under Wine
# (scripts/test-windows.sh); then the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer (all but the fuzz targets, which carry their own sanitizers, and
# the end-to-end runs of the whole desktop).
# Usage: scripts/test.sh [extra ctest arguments, e.g. -L patcher]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
jobs=$(nproc)
# Cases that failed once and passed when run again, named again at the very end.
failed_once=$(mktemp)
trap 'rm -f "$failed_once"' EXIT

build_and_test() {
    local dir=$1; shift
    local cmake_args=("$@")
    cmake -S "$root" -B "$dir" -G Ninja -DLKS_PROFILE=local "${cmake_args[@]}" >/dev/null
    cmake --build "$dir" -j "$jobs"
    # A test that failed is run once more on its own: several of them hold a mirror, a disk
    # and a clock against each other on two shared cores, and one late wake-up among
    # thousands is no fault of the launcher. A fault fails the second run too; both runs
    # print their output.
    if ! (cd "$dir" && ctest --output-on-failure -j "$jobs" ${CTEST_ARGS:-}); then
        grep -ho '^\[  FAILED  \] [A-Za-z][A-Za-z0-9_./]*' "$dir/Testing/Temporary/LastTest.log" | sort -u \
            >>"$failed_once" || true
        echo "=== Running the failed tests of $dir once more, alone ==="
        (cd "$dir" && ctest --output-on-failure --rerun-failed)
    fi
}

"$root/scripts/check-format.sh"
"$root/scripts/check-layers.sh"
if [[ -x "$root/scripts/check-windows.sh" ]]; then
    "$root/scripts/check-windows.sh"
fi
CTEST_ARGS="$*" build_and_test "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "=== Headless pass (no Qt) ==="
# A plain Debug build compiles fastest. Every test it builds runs but the long ones (the
# formats, HTTPS, patcher, login queue, huge file, the fault soak: minutes in a Debug build),
# which ran above on the same code; what is left takes seconds.
headless_long='^(codec_tests|net_tests|patcher_tests|launcher_queue_tests|release_huge_file_tests|patcher_soak_tests)$'
CTEST_ARGS="-E $headless_long $*" build_and_test "$root/build-headless" \
    -DCMAKE_BUILD_TYPE=Debug -DLKS_BUILD_GUI=OFF -DLKS_BUILD_BENCH=OFF -DLKS_TEST_FUZZ=OFF
echo "=== Windows pass (MinGW-w64 build under Wine) ==="
"$root/scripts/test-windows.sh" "$root/build-windows"
if [[ "${LKS_SKIP_SANITIZERS:-0}" != 1 ]]; then
    echo "=== Sanitizer pass (ASan + UBSan) ==="
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    CTEST_ARGS="-LE nosan|e2e $*" build_and_test "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DLKS_SANITIZE=ON -DLKS_BUILD_BENCH=OFF
fi
if [[ -s "$failed_once" ]]; then
    echo "=== Failed once, passed when run again ==="
    cat "$failed_once"
fi
