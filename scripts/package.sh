#!/usr/bin/env bash
# scripts/package.sh [BUILD_DIR]: builds the program in release mode and the
# Debian package kx507_<version>_amd64.deb from it (CPack), in BUILD_DIR
# (default build-pkg, configured without the tests). Prints the package's path
# on the last line. Install it with: apt install ./BUILD_DIR/kx507_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-pkg}
# Configured every time, so that a folder made before hardening gets it too.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKX507_HARDENING=ON >/dev/null
# "all" holds every file the package installs (programs, compressed manual
# pages, manuals when their target exists).
cmake --build "$dir" --parallel "$(nproc)" >/dev/null
rm -f "$dir"/kx507_*.deb
(cd "$dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$dir/cpack.log" >&2; exit 1; }
deb=$(ls "$dir"/kx507_*_amd64.deb)
echo "$deb"
