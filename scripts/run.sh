#!/usr/bin/env bash
# Builds the program and the device simulator, starts the simulator in the
# background (TCP on 127.0.0.1:8899 and a pseudo-terminal linked at
# /tmp/kx507-pty), then the window preset to 127.0.0.1. Closing the window
# stops the simulator. Extra arguments go to the window (e.g. --lang=en).
# KX507_BUILD_DIR chooses the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${KX507_BUILD_DIR:-build}
pty_link=/tmp/kx507-pty

if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$dir" --parallel "$(nproc)" --target kx507 kx507-sim

pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    if ! command -v Xvfb >/dev/null; then
        echo "run.sh: no display (DISPLAY is not set) and no Xvfb: run this from a desktop session." >&2
        exit 1
    fi
    display=:77
    Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    pids+=($!)
    export DISPLAY=$display
    sleep 1
    echo "run.sh: DISPLAY was not set: started a virtual display (Xvfb) on $display." >&2
    echo "run.sh: the window is not visible there; attach a viewer or take screenshots with" >&2
    echo "        'DISPLAY=$display import -window root shot.png'. Close it with Ctrl-C." >&2
fi

"$dir/sim/kx507-sim" --tcp 127.0.0.1:8899 --pty --pty-link "$pty_link" --verbose &
pids+=($!)
for _ in $(seq 50); do
    [ -e "$pty_link" ] && break
    sleep 0.1
done
echo "run.sh: simulator on TCP 127.0.0.1:8899 and on the serial port $pty_link" \
     "($(readlink -f "$pty_link" 2>/dev/null || echo 'not ready'))." >&2
echo "run.sh: network: click the network button; serial: type $(readlink -f "$pty_link" 2>/dev/null || echo "$pty_link")" \
     "into the port list, then click the serial button." >&2

"$dir/app/kx507" --ip=127.0.0.1 "$@"
