#!/bin/sh
# Runs a command on a private session bus with its own unlocked gnome-keyring-daemon, in a
# throw-away home, so tests use a real Secret Service and never touch the user's keyring.
# With --bus-only the bus has no Secret Service at all (none running, none to activate).
# Usage: with-keyring.sh [--bus-only] command [arguments...]
set -eu
bus_only=0
if [ "${1:-}" = "--bus-only" ]; then
    bus_only=1
    shift
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/lks-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/config" "$scratch/data" "$scratch/cache" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" \
    XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime" \
    LKS_PRIVATE_SESSION_BUS=1
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

if [ $bus_only = 1 ]; then
    # A session bus without service directories: nothing can be activated on it.
    cat >"$scratch/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$scratch/runtime</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    status=0
    dbus-run-session --config-file="$scratch/bus.conf" -- "$@" || status=$?
    exit $status
fi

export LKS_TEST_KEYRING=1
dbus-run-session -- sh -c '
    # The password on standard input creates and unlocks the login keyring. The daemon stays
    # in the foreground so that it can be stopped with the bus instead of outliving it.
    printf "%s" "lks-test-password" |
        gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    daemon=$!
    trap "kill $daemon 2>/dev/null" EXIT
    tries=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
            grep -q "boolean true"; do
        tries=$((tries + 1))
        if [ $tries -gt 100 ]; then
            echo "gnome-keyring-daemon did not start" >&2
            exit 1
        fi
        sleep 0.1
    done
    status=0
    "$@" || status=$?
    exit $status' lks-keyring "$@"
