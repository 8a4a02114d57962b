#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests and the demo need.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
    build-essential cmake ninja-build pkg-config git python3 \
    qt6-base-dev qt6-base-dev-tools libgl-dev \
    libhidapi-dev libudev-dev nlohmann-json3-dev \
    libmosquitto-dev mosquitto mosquitto-clients \
    libgtest-dev libgmock-dev libbenchmark-dev \
    clang libclang-rt-14-dev clang-format \
    xvfb xauth imagemagick xdotool poppler-utils \
    fonts-liberation2 fonts-wqy-zenhei fonts-dejavu-core qt6-translations-l10n \
    dpkg-dev file lintian desktop-file-utils man-db strace \
    >/dev/null
