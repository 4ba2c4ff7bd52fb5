#!/usr/bin/env bash
# Type-checks the Windows-only units with Debian's mingw-w64 cross compiler: the update
# service and the Windows branches of units that need no Qt or curl (neither exists for
# mingw here). A unit is skipped, and named, when one of its includes has no Windows copy on
# this machine; any other compile error fails the check.
# Usage: scripts/check-windows.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# The posix thread model: the win32 one of this toolchain has no std::mutex or std::thread.
compiler=x86_64-w64-mingw32-g++-posix
if ! command -v "$compiler" >/dev/null; then
    echo "check-windows: $compiler is missing (Debian package g++-mingw-w64-x86-64)" >&2
    exit 1
fi

# Header-only libraries that serve Windows too are offered from a folder of their own, so
# that no Linux system header leaks into the Windows compile.
headers="$(mktemp -d)"
trap 'rm -rf "$headers"' EXIT
for library in nlohmann boost; do
    [[ -d /usr/include/$library ]] && ln -s "/usr/include/$library" "$headers/$library"
done
# The header CMake generates at configure time, with the values of a default configure.
sed -e 's/@LKS_PROFILE@/production/' -e 's/@LKS_LOCAL_PORT_BASE@/47100/' \
    -e 's/@[A-Z_]*@/unset/' -e 's|^#cmakedefine \([A-Z_]*\).*|/* #undef \1 */|' \
    src/build_config.h.in >"$headers/build_config.h"

mapfile -t units < <(ls src/updater/*.cpp src/platform/windows/*.cpp src/platform/*.cpp src/codec/*.cpp \
    src/net/*.cpp src/config/settings.cpp src/gui/processexit.cpp src/gui/resourcepath.cpp 2>/dev/null)
checked=0
failed=0
for unit in "${units[@]}"; do
    if output=$("$compiler" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Wshadow \
            -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DBOOST_STACKTRACE_USE_WINDBG \
            -Isrc -isystem "$headers" "$unit" 2>&1); then
        checked=$((checked + 1))
        [[ -n "$output" ]] && echo "$output"
    elif grep -q 'fatal error: .*: No such file or directory' <<<"$output"; then
        missing=$(grep -o 'fatal error: [^:]*' <<<"$output" | head -1 | sed 's/fatal error: //')
        echo "check-windows: skipped $unit (no Windows copy of $missing here)"
    else
        echo "$output"
        echo "check-windows: $unit does not compile for Windows"
        failed=$((failed + 1))
    fi
done
echo "check-windows: $checked unit(s) type-checked for Windows, $failed failed"
((failed == 0))
