#!/usr/bin/env bash
# scripts/gen-images.sh [BUILD_DIR]: builds the picture generator on demand
# and redraws every picture under res/ (bitmaps, the icon at the icon theme's
# sizes and as SVG, cursor). Needs the fonts
# fonts-dejavu-core and fonts-wqy-zenhei. Commit the PNGs it writes.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-gen}
if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DKX507_WERROR=ON >/dev/null
fi
cmake --build "$dir" --target kx507_gen_images
QT_QPA_PLATFORM=offscreen "$dir/res/gen/kx507_gen_images" res
