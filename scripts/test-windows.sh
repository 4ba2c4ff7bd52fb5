#!/usr/bin/env bash
# The Windows pass: cross-builds the Windows side of the platform layer (atomic replacement,
# processes and the game's environment, threads, the Credential Manager, UTF-16 paths, the
# console, crash reports and the throw hook) and its tests with MinGW-w64 and GoogleTest from
# Debian's sources, and runs them under wine64 in a private Wine prefix that is made for this
# run and removed after it. Prints one summary line.
# Usage: scripts/test-windows.sh [build directory, default build-windows] [gtest arguments]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-windows}"
shift || true
started=$(date +%s)

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
for tool in "$wine" "$wineserver"; do
    if [[ ! -x "$tool" ]]; then
        echo "windows-tests: $tool is missing (Debian package wine64)" >&2
        exit 1
    fi
done

# Header-only libraries that serve Windows too, from a folder of their own so that no Linux
# system header leaks into the Windows build.
headers="$build/windows-headers"
mkdir -p "$headers"
for library in boost nlohmann; do
    [[ -d /usr/include/$library ]] && ln -sfn "/usr/include/$library" "$headers/$library"
done
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root/tests/windows" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DLKS_WINDOWS_HEADERS="$headers" "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"

# A prefix of our own, so nothing of a player's or another run's Wine setup takes part, and
# nothing of ours stays behind. Wine writes a great deal to standard error; only the tests
# speak. No display: Wine's console is given a terminal by script(1) instead.
prefix=$(mktemp -d "${TMPDIR:-/tmp}/lks-wine-XXXXXX")
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe,mscoree,mshtml=d"
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
    WINEPREFIX="$prefix" timeout 30 "$wineserver" -k >/dev/null 2>&1 || true
    rm -rf "$prefix"
}
trap cleanup EXIT
# Making the prefix is most of the pass's time; Wine says so on standard error, which only
# matters when it fails.
if ! timeout 300 "$wine" wineboot --init >"$build/wineboot.log" 2>&1; then
    cat "$build/wineboot.log" >&2
    echo "windows-tests: Wine could not make its prefix" >&2
    exit 1
fi

# Everything but the console on plain pipes, so the results read as they are written; then
# the console's tests on a terminal from script(1), where Wine gives the program a console (its
# control sequences and carriage returns are taken out of what reaches the log).
status=0
rm -f "$build"/windows-tests*.json
(cd "$build" && timeout 900 "$wine" platform_windows_tests.exe --gtest_filter='-ConsoleOnWindows.*' \
    --gtest_output=json:windows-tests.json "$@" </dev/null 2>&1) || status=$?
console=$(printf '%q ' timeout 300 "$wine" platform_windows_tests.exe \
    --gtest_filter='ConsoleOnWindows.*' --gtest_output=json:windows-tests-console.json "$@")
(cd "$build" && timeout 400 script -qefc "$console" /dev/null </dev/null) \
    | sed -u -e 's/\x1b\[\([0-9]*\)C/ /g' -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' \
        -e 's/\x1b\][^\x07]*\x07//g' -e 's/\r//g' || status=$?
elapsed=$(($(date +%s) - started))
# The first "tests" and "failures" of a GoogleTest JSON report are the whole run's.
tests=0 failures=0 skipped=0
for report in "$build"/windows-tests*.json; do
    [[ -f "$report" ]] || continue
    tests=$((tests + $(grep -m1 -o '"tests": [0-9]*' "$report" | grep -o '[0-9]*$')))
    failures=$((failures + $(grep -m1 -o '"failures": [0-9]*' "$report" | grep -o '[0-9]*$')))
    skipped=$((skipped + $(grep -c '"result": "SKIPPED"' "$report" || true)))
done
if ((tests == 0)) || ((failures > 0)); then
    ((status != 0)) || status=1
fi
echo "windows-tests: $tests tests under $("$wine" --version 2>/dev/null), $failures failed," \
    "$skipped skipped, ${elapsed}s with a fresh Wine prefix"
exit "$status"
