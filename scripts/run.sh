#!/usr/bin/env bash
# Builds everything (the window, kx507ctl, kx507-bridge, the device simulator
# and the manual PDFs), starts the simulator in the background (TCP on
# 127.0.0.1:8899 and a pseudo-terminal linked at /tmp/kx507-pty), then the
# window preset to 127.0.0.1, started in the manuals' folder so that Help
# finds them. Closing the window stops the simulator. Extra arguments go to
# the window (e.g. --lang=en). KX507_BUILD_DIR chooses the build folder
# (default: build), KX507_SIM_TCP the simulator's ADDRESS:PORT (default:
# 127.0.0.1:8899; the window is preset to its address), KX507_SIM_PTY_LINK
# the link to its pseudo-terminal (default: /tmp/kx507-pty). KX507_SKIP_BUILD=1
# runs what the build folder already holds. With QT_QPA_PLATFORM=offscreen
# the window needs no display.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${KX507_BUILD_DIR:-build}
pty_link=${KX507_SIM_PTY_LINK:-/tmp/kx507-pty}
sim_tcp=${KX507_SIM_TCP:-127.0.0.1:8899}
sim_address=${sim_tcp%:*}

if [ "${KX507_SKIP_BUILD:-0}" != "1" ]; then
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    # The whole build: the README's next steps use every program and the manuals.
    cmake --build "$dir" --parallel "$(nproc)"
fi

pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT

# Qt's offscreen and minimal platforms draw without any display.
case "${QT_QPA_PLATFORM:-}" in
offscreen* | minimal*) needs_display=false ;;
*) needs_display=true ;;
esac
if $needs_display && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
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

# A link left by an earlier run would pass for this simulator's.
if [ -L "$pty_link" ]; then rm -f "$pty_link"; fi
sim_err=$(mktemp)
trap 'cleanup; rm -f "$sim_err"' EXIT
"$dir/sim/kx507-sim" --tcp "$sim_tcp" --pty --pty-link "$pty_link" --verbose 2>"$sim_err" &
sim=$!
pids+=("$sim")
# Ready once its pty is linked (after its TCP port); gone: its error says why.
for _ in $(seq 100); do
    [ -L "$pty_link" ] && break
    if ! kill -0 "$sim" 2>/dev/null; then
        wait "$sim" || true
        echo "run.sh: the simulator did not start: $(cat "$sim_err")" >&2
        echo "run.sh: is another program listening on $sim_tcp? (ss -ltnp; or set KX507_SIM_TCP)" >&2
        exit 1
    fi
    sleep 0.1
done
pty=$(readlink -f "$pty_link" 2>/dev/null || true)
if [ -z "$pty" ] || [ "${pty#/dev/}" = "$pty" ]; then
    echo "run.sh: the simulator's pseudo-terminal did not appear at $pty_link" >&2
    exit 1
fi
# Its later complaints go to the terminal too.
tail -n +1 -f "$sim_err" >&2 &
pids+=($!)
echo "run.sh: simulator on TCP $sim_tcp and on the serial port $pty." >&2
echo "run.sh: network: click the network button; serial: type $pty into the port list," \
     "then click the serial button." >&2
echo "run.sh: kx507ctl: $dir/ctl/kx507ctl --net $sim_tcp status" >&2

# Help opens the manual from the folder the window starts in.
app=$(realpath "$dir/app/kx507")
(cd "$dir/manual" && "$app" --ip="$sim_address" "$@")
