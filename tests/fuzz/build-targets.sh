#!/usr/bin/env bash
# Configures and builds the fuzz targets with clang (libFuzzer, ASan, UBSan; every object of
# ours instrumented) in a build directory of their own, and prints that directory.
# Usage: tests/fuzz/build-targets.sh <build dir>
#   LKS_FUZZ_CXX and LKS_FUZZ_CC name the compilers (default clang++ and clang).
#   LKS_FUZZ_PLAIN=1 builds them without the sanitizers, at -O2: several times the inputs a
#   second, for long differential campaigns (use a build directory of their own).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:?usage: build-targets.sh <build dir>}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# -O1 with the assertions kept: the usual trade of speed and findings for fuzzing.
optimise="-O1 -g"
sanitizers=ON
if [[ "${LKS_FUZZ_PLAIN:-0}" == 1 ]]; then
    optimise="-O2 -g"
    sanitizers=OFF
fi
if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DLKS_PROFILE=local -DLKS_FUZZ=ON \
        -DLKS_FUZZ_SANITIZERS="$sanitizers" \
        -DCMAKE_C_COMPILER="${LKS_FUZZ_CC:-clang}" -DCMAKE_CXX_COMPILER="${LKS_FUZZ_CXX:-clang++}" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="$optimise" \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimise" -DLKS_BUILD_GUI=OFF -DLKS_BUILD_TESTS=OFF \
        -DLKS_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
fi
cmake --build "$build" --target fuzz-targets -j "$(nproc)" >&2
echo "$build"
