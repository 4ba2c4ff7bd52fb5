#!/usr/bin/env bash
# Redraws the launcher's artwork (background, button images, icons) into this folder with
# the small Qt program in artwork/draw.cpp. The PNG files are committed; run this after a
# change to the drawing and commit the results.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O1 -fPIC "$here/artwork/draw.cpp" -o "$work/draw" \
    $(pkg-config --cflags --libs Qt5Gui)
QT_QPA_PLATFORM=offscreen "$work/draw" "$here"
