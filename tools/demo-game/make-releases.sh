#!/usr/bin/env bash
# Makes the two releases of the demo game and publishes the second for the demo service:
#   OUT/releases/1, OUT/releases/2   the game trees as a player would have them installed
#   OUT/mirror                       the ".bz2" copies of release 2 and the patches from
#                                    release 1, served below /patches/ by both mirrors
#   OUT/patchmanifest.txt            the patch manifest, served at /content/patchmanifest.txt
# Usage: make-releases.sh --engine LKSEngine --release-tool lks-release --out DIR
# The game data is pseudo-random but fixed, so every run makes the same releases.
set -euo pipefail

engine="" release_tool="" out=""
while (($#)); do
    case $1 in
    --engine) engine=$2; shift 2 ;;
    --release-tool) release_tool=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: $0 --engine FILE --release-tool FILE --out DIR" >&2; exit 2 ;;
    esac
done
if [[ -z $engine || -z $release_tool || -z $out ]]; then
    echo "usage: $0 --engine FILE --release-tool FILE --out DIR" >&2
    exit 2
fi
if [[ ! -x $engine ]]; then
    echo "make-releases: the demo engine $engine is not built" >&2
    exit 1
fi
if [[ ! -x $release_tool ]]; then
    echo "make-releases: the release tool $release_tool is not built" >&2
    exit 1
fi

# Bytes that look random but are the same on every run: AES-CTR over zeros with a fixed key.
pseudo_random() { # SIZE SEED
    head -c "$1" /dev/zero |
        openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$2")" -iv 0 2>/dev/null
}

# Overwrites COUNT blocks of 64 KiB spread over FILE, as a content update would.
touch_up() { # FILE SEED COUNT
    local file=$1 seed=$2 count=$3 size blocks i
    size=$(stat -c %s "$file")
    blocks=$((size / 65536))
    for ((i = 0; i < count; i++)); do
        pseudo_random 65536 $((seed + i)) |
            dd of="$file" bs=65536 seek=$(((i * 7 + 3) % blocks)) conv=notrunc status=none
    done
}

out=$(mkdir -p "$out" && cd "$out" && pwd)
rm -rf "$out/releases" "$out/mirror"
r1=$out/releases/1 r2=$out/releases/2
mkdir -p "$r1"/data/{config,music,linux,directx}

# ---- release 1
install -m 755 "$engine" "$r1/LKSEngine"
cat >"$r1/README.txt" <<'TEXT'
Larkspire demo game, release 1.
This tree is installed by the Larkspire Launcher; files here are replaced on update.
TEXT
cat >"$r1/data/config/settings.ini" <<'TEXT'
[realm]
name = Larkspire Coast
season = autumn
max_players = 64
TEXT
pseudo_random $((12 * 1024 * 1024)) 1 >"$r1/data/world.pak"       # large: progress shows
pseudo_random $((1536 * 1024)) 2 >"$r1/data/music/theme.ogg"
pseudo_random $((256 * 1024)) 3 >"$r1/data/linux/vulkan-shaders.pak" # Linux only
pseudo_random $((256 * 1024)) 4 >"$r1/data/directx/d3d-shaders.pak"  # Windows only

# ---- release 2: some files changed (patched), one new (downloaded), some unchanged
cp -a "$r1" "$r2"
cat >"$r2/README.txt" <<'TEXT'
Larkspire demo game, release 2: the Winter Festival update.
This tree is installed by the Larkspire Launcher; files here are replaced on update.
TEXT
sed -i 's/season = autumn/season = winter\nfestival = lanterns/' "$r2/data/config/settings.ini"
touch_up "$r2/data/world.pak" 100 6
touch_up "$r2/data/linux/vulkan-shaders.pak" 200 1
mkdir -p "$r2/data/maps"
pseudo_random $((640 * 1024)) 5 >"$r2/data/maps/harbour.map"

# Which platforms get which files; every other file goes to all of them.
cat >"$out/only-rules.txt" <<'TEXT'
# The demo engine here is a Linux build.
LKSEngine         linux2
data/linux/*      linux2
data/directx/*    win32 win64
TEXT

# ---- publish release 2 with patches from release 1 (the release tool of tools/release)
"$release_tool" --only-rules "$out/only-rules.txt" --output "$out/patchmanifest.txt" \
    --publish "$out/mirror" "$r2" "$r1"
echo "Demo releases ready: $r1, $r2; mirror tree $out/mirror; manifest $out/patchmanifest.txt"
