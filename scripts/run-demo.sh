#!/usr/bin/env bash
# Sets up, builds the launcher for the local demo service, and starts it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DLKS_PROFILE=local >/dev/null
cmake --build "$root/build" -j "$(nproc)"
if [[ -x "$root/build/src/larkspire-launcher" ]]; then
    exec "$root/build/src/larkspire-launcher" "$@"
fi
echo "The launcher executable is not built yet in this version of the project."
