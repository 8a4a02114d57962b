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
    libmosquitto-dev mosquitto mosquitto-clients libsystemd-dev libboost-dev libssl-dev \
    chromium chromium-driver python3-selenium \
    libgtest-dev libgmock-dev libbenchmark-dev \
    clang libclang-rt-14-dev clang-format \
    xvfb xauth imagemagick xdotool poppler-utils \
    fonts-liberation2 fonts-wqy-zenhei fonts-dejavu-core qt6-translations-l10n \
    ccache dpkg-dev file lintian desktop-file-utils appstream man-db strace \
    qemu-system-x86 busybox-static cpio debootstrap e2fsprogs openssl \
    >/dev/null
# The package check reads the units with systemd-analyze (Debian's systemd).
if ! command -v systemd-analyze >/dev/null; then
    $SUDO apt-get install -y -qq --no-install-recommends systemd >/dev/null
fi

# The kernel rig (tests/vm) boots Debian's own kernel and runs Debian's udev in
# a guest: their packages are downloaded and unpacked there, not installed
# here. The kernel is the one linux-image-amd64 currently depends on. (The
# root disk of its systemd guest is made by tests/vm/rig.py with debootstrap,
# once for each list of packages, into the same folder.)
vm_cache=${KX507_VM_CACHE:-/var/cache/kx507-vm}
kernel=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1)
if [ -z "$kernel" ]; then
    echo "deps.sh: apt names no kernel package for linux-image-amd64" >&2
    exit 1
fi
$SUDO mkdir -p "$vm_cache"
if ! ls "$vm_cache/${kernel}_"*.deb >/dev/null 2>&1; then
    # Older downloads give way to the current ones.
    $SUDO rm -f "$vm_cache"/*.deb
    (cd "$vm_cache" && $SUDO apt-get download -qq "$kernel" udev libsystemd-shared 2>&1 |
        grep -v "couldn't be accessed by user '_apt'" || true)
fi
for p in "$kernel" udev libsystemd-shared; do
    if ! ls "$vm_cache/${p}_"*.deb >/dev/null 2>&1; then
        echo "deps.sh: apt-get download $p failed (into $vm_cache)" >&2
        exit 1
    fi
done
