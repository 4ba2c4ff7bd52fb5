#!/usr/bin/env bash
# One scripted login on an X display without a person in front of it (run under xvfb-run by
# scripts/run-demo.sh): the two-step account, from the news page through the patch progress
# and the two-step dialog to the game and back, with a screenshot of each stage.
# Usage: scripted-demo.sh LAUNCHER SCREENSHOT_DIR STATE_DIR
set -euo pipefail
launcher=$1 shots=$2 state=$3
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/xdrive.sh"
export LKS_ENGINE_AUTOCLOSE=${LKS_ENGINE_AUTOCLOSE:-4}

mkdir -p "$shots"
rm -f "$shots"/*.png
"$launcher" >"$state/launcher.log" 2>&1 &
launcher_pid=$!
trap 'kill "$launcher_pid" 2>/dev/null || true' EXIT

step() { echo "scripted demo: $*"; }
fail() {
    xd_shot "$shots/failed.png" || true
    echo "scripted demo: $* (see $shots/failed.png and $state/launcher.log)" >&2
    exit 1
}

window=$(xd_wait_window "$LKS_LAUNCHER_TITLE" 60) || fail "the launcher window did not open"
sleep 2
xd_shot "$shots/01-news-and-login.png"
step "window open; logging in as twostep"

xd_login "$window" twostep larkspire
sleep 1.5
xd_shot "$shots/02-patch-progress.png"
step "patching"

dialog=$(xd_wait_window "$LKS_TFA_TITLE" 180) || fail "no two-step dialog"
sleep 0.5
xd_shot "$shots/03-two-step-dialog.png"
step "two-step dialog open; answering it"
xd_answer_dialog "$dialog" 246810

xd_wait_window "$LKS_ENGINE_TITLE" 60 >/dev/null || fail "the game did not start"
sleep 1
xd_shot "$shots/04-game.png"
step "the game runs"

window=$(xd_wait_window "$LKS_LAUNCHER_TITLE" 60) || fail "the launcher did not come back"
sleep 2
xd_shot "$shots/05-back-in-launcher.png"
step "back in the launcher; opening the settings menu"

xd_open_settings "$window"
sleep 1
xd_shot "$shots/06-settings-menu.png"
xdotool key Escape
sleep 0.5
step "closing the launcher"

xd_close_launcher "$window"
for _ in $(seq 50); do
    kill -0 "$launcher_pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$launcher_pid" 2>/dev/null; then
    fail "the launcher did not close"
fi
trap - EXIT
step "done"
