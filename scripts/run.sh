#!/usr/bin/env bash
# Builds the program and starts it against the bundled device simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec build/sim/kx507-sim --tcp 127.0.0.1:8899 --pty --pty-link /tmp/kx507-pty --verbose
