#!/usr/bin/env bash
# Screenshots of the window under Xvfb, idle and connected, both languages,
# and the controls gallery, into docs/. Needs xvfb, xdotool, imagemagick and
# the fonts of scripts/deps.sh. KX507_SHOT_DISPLAY picks the display number.
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}   # a build folder holding kx507 and kx507-sim
export LANG=C.UTF-8 LC_ALL=C.UTF-8
N=${KX507_SHOT_DISPLAY:-91}
export DISPLAY=:$N
export XDG_RUNTIME_DIR=/tmp/xdg-shots; mkdir -p -m 700 $XDG_RUNTIME_DIR
Xvfb $DISPLAY -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
XPID=$!
trap 'kill $XPID 2>/dev/null; kill ${SIM:-} 2>/dev/null || true' EXIT
for i in $(seq 50); do [ -e /tmp/.X11-unix/X$N ] && break; sleep 0.1; done
# The address scripts/run.sh gives the simulator, so that the pictures show
# what a user of the run command sees.
$B/sim/kx507-sim --tcp 127.0.0.1:8899 >/tmp/sim-shots.log 2>&1 &
SIM=$!
sleep 0.5
kill -0 $SIM 2>/dev/null || { cat /tmp/sim-shots.log >&2; echo "screenshots: the simulator did not start" >&2; exit 1; }
for lang in zh en; do
  $B/app/kx507 --ip=127.0.0.1 --lang=$lang &
  APP=$!
  WID=""
  for i in $(seq 50); do WID=$(xdotool search --onlyvisible --pid $APP --name "DA-RI1.01" 2>/dev/null | head -1 || true); [ -n "$WID" ] && break; sleep 0.1; done
  sleep 1
  eval $(xdotool getwindowgeometry --shell $WID)
  import -window root -crop ${WIDTH}x${HEIGHT}+${X}+${Y} +repage docs/window-$lang-idle.png
  WX=$X; WY=$Y
  # The network button: template position 108,139 (50x14) of 367x242 units.
  X=$(( WIDTH * 125 / 367 )); Y=$(( HEIGHT * 146 / 242 ))
  xdotool mousemove --window $WID $X $Y click 1
  sleep 1.5
  # Move the pointer off the buttons so no hover picture shows.
  xdotool mousemove --window $WID 5 5
  sleep 0.5
  import -window root -crop ${WIDTH}x${HEIGHT}+${WX}+${WY} +repage docs/window-$lang-connected.png
  kill $APP; wait $APP 2>/dev/null || true
done
# Every control in each of its looks.
$B/controls/gallery/kx507_gallery --shot docs/gallery.png
