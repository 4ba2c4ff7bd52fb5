#!/bin/sh
# Entry point of an installed launcher. An installed launcher would use its own directory as
# the game directory, which is read-only under /usr and inside Flatpak, so the game goes to
# the player's data directory unless PATCHER_BASE says otherwise.
set -e
if [ -z "${PATCHER_BASE+set}" ]; then
    PATCHER_BASE="${XDG_DATA_HOME:-$HOME/.local/share}/larkspire"
    mkdir -p "$PATCHER_BASE"
    export PATCHER_BASE
fi
here=$(dirname "$(readlink -f "$0")")
exec "$here/larkspire-launcher" "$@"
