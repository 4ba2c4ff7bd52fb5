#!/usr/bin/env bash
# The demo in one command: installs what is missing, builds the "local" profile, makes the
# demo PKI and the two demo releases, starts the local demo service and opens the launcher
# on a fresh game directory. Closing the launcher window stops the service.
#
# Usage: scripts/run-demo.sh [--from-release 1] [--keep-game] [--headless]
#   --from-release 1  start from a game directory holding release 1, to see the update by patch
#   --keep-game       keep the game directory of the last run (to see "up to date")
#   --headless        play one scripted login under Xvfb and save screenshots (the default
#                     when there is no display)
# Environment: LKS_BUILD_DIR (default: build), LKS_DEMO_MIRROR_RATE (bytes per second each
# mirror sends, default 3000000, so the progress bar can be seen; 0 for no limit),
# LKS_DEMO_SERVICE_ARGS (more options for the demo service, e.g. "--fault corrupt-mirror" or
# "--launcher-version 1.5.5"; see lks-demo-service --help).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=${LKS_BUILD_DIR:-$root/build}
from_release="" keep_game=0 headless=0
[[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]] || headless=1
while (($#)); do
    case $1 in
    --from-release) from_release=$2; shift 2 ;;
    --keep-game) keep_game=1; shift ;;
    --headless) headless=1; shift ;;
    -h | --help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run-demo: unknown option $1 (try --help)" >&2; exit 2 ;;
    esac
done
if [[ -n $from_release && $from_release != 1 ]]; then
    echo "run-demo: only release 1 can be the starting point" >&2
    exit 2
fi

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DLKS_PROFILE=local >/dev/null
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
if [[ $(cache LKS_PROFILE) != local ]]; then
    echo "run-demo: $build is configured for the $(cache LKS_PROFILE) profile; use LKS_BUILD_DIR" >&2
    exit 1
fi

# Only what the demo runs, and only the targets this version of the project has.
targets=(lks-demo-service LKSEngine)
for optional in larkspire-launcher lks-release; do
    if ninja -C "$build" -t query "$optional" >/dev/null 2>&1; then
        targets+=("$optional")
    fi
done
cmake --build "$build" --target "${targets[@]}" -j "$(nproc)"

launcher=$build/src/larkspire-launcher
release_tool=$build/tools/release/lks-release
service=$build/tools/demo-service/lks-demo-service
engine=$build/tools/demo-game/LKSEngine
ca_file=$(cache LKS_LOCAL_CA_FILE)
port_base=$(cache LKS_LOCAL_PORT_BASE)
demo=$(cache LKS_DEMO_DIR)
state=$demo/state

"$root/tools/demo-service/make-pki.sh" "$ca_file"

# The releases are made again only when the engine or the scripts are newer than them.
manifest=$demo/patchmanifest.txt
if [[ ! -s $manifest || $engine -nt $manifest || $release_tool -nt $manifest ||
    $root/tools/demo-game/make-releases.sh -nt $manifest ]]; then
    "$root/tools/demo-game/make-releases.sh" --engine "$engine" --release-tool "$release_tool" \
        --out "$demo"
fi

# A fresh game directory; the saved-login file in it is kept, so "Remember Me" outlives a run.
game=$demo/game
if ((!keep_game)); then
    mkdir -p "$game"
    find "$game" -mindepth 1 -maxdepth 1 ! -name .users -exec rm -rf {} +
    if [[ $from_release == 1 ]]; then
        cp -a "$demo/releases/1/." "$game/"
        rm -rf "$game/data/directx" # release 1 as a Linux player has it: no Windows-only files
    fi
fi
mkdir -p "$game" "$state"

rm -f "$state/service.json"
"$service" --port-base "$port_base" --cert "$(dirname "$ca_file")/server.pem" \
    --key "$(dirname "$ca_file")/server.key" --mirror-dir "$demo/mirror" --manifest "$manifest" \
    --state-file "$state/service.json" --cookie-file "$state/cookies.txt" \
    --mirror-rate "${LKS_DEMO_MIRROR_RATE:-3000000}" ${LKS_DEMO_SERVICE_ARGS:-} \
    >"$state/service.log" 2>&1 &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    [[ -s $state/service.json ]] && break
    if ! kill -0 "$service_pid" 2>/dev/null; then
        cat "$state/service.log" >&2
        echo "run-demo: the demo service did not start (is another demo running?)" >&2
        exit 1
    fi
    sleep 0.1
done
sed -n '1,9p' "$state/service.log"
echo "Service log: $state/service.log; game directory: $game"

if [[ ! -x $launcher ]]; then
    echo "The launcher executable is not built yet in this version of the project; the demo" \
        "service keeps running until you press Enter."
    read -r _ || true
    exit 0
fi

export PATCHER_BASE=$game
export RESOURCES_BASE=${RESOURCES_BASE:-$root}
export LKS_ENGINE_RECORD=$state/engine-record.jsonl
if ((headless)); then
    shots=$demo/screenshots
    xvfb-run -a -s "-screen 0 1440x900x24 -dpi 96" \
        "$root/tools/demo-service/scripted-demo.sh" "$launcher" "$shots" "$state"
    echo "Screenshots of the scripted login: $shots"
else
    "$launcher"
fi
