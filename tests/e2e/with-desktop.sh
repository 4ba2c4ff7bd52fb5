#!/usr/bin/env bash
# Runs a command on a private desktop, as the end-to-end tests need it: a network namespace
# of its own where the system allows one (its own loopback, so the demo service's fixed ports
# never meet a running demo), a private session bus with an unlocked keyring in a throw-away
# home, and an Xvfb display.
# Usage: with-desktop.sh command [arguments...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ -z ${LKS_E2E_NAMESPACE:-} ]]; then
    if unshare --user --map-root-user --net true 2>/dev/null; then
        export LKS_E2E_NAMESPACE=own
        exec unshare --user --map-root-user --net "$0" "$@"
    fi
    export LKS_E2E_NAMESPACE=shared
fi
if [[ $LKS_E2E_NAMESPACE == own ]]; then
    ip link set lo up
fi
# 96 dpi exactly (1440 pixels are 381 mm), as desktops present a 100 % screen: the window is
# then 900 x 680 pixels and the fixed control positions the tests click hold.
exec "$here/../store/with-keyring.sh" \
    xvfb-run -a -s "-screen 0 1440x1024x24 -dpi 96 -nolisten tcp" "$@"
