#!/bin/sh
# Runs a command where a screen reader would find the launcher: an Xvfb display at 96 dpi, a
# private session bus (from with-keyring.sh, with its throw-away home) on which the AT-SPI
# bus launcher is activated, and through it the accessibility registry.
# Usage: with-atspi.sh command [arguments...]
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../store/with-keyring.sh" \
    xvfb-run -a -s "-screen 0 1440x1080x24 -dpi 96 -nolisten tcp" "$@"
