#!/bin/sh
# /init of the rig's systemd guest, in a small initramfs: loads the drivers of
# the root disk and of the devices the checks use, mounts the Debian root
# (a copy-on-write disk, left as it was when QEMU ends), puts this run's files
# (the package, the checks and their unit) into it and hands over to systemd.
export PATH=/usr/sbin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
fail() {
    echo "rig init: $*" >/dev/console
    echo "RIG FAIL boot: $*" >/dev/ttyS1
    echo "RIG DONE" >/dev/ttyS1
    poweroff -f
}
stty -F /dev/ttyS1 raw -echo 115200
while read -r module; do
    insmod "/lib/modules/$module" || fail "insmod $module failed"
done </rig/modules.order
n=0
while [ ! -b /dev/vda ] && [ $n -lt 300 ]; do
    sleep 0.1
    n=$((n + 1))
done
mkdir -p /newroot
mount -t ext4 /dev/vda /newroot || fail "cannot mount the root disk /dev/vda"
rm -rf /newroot/rig
cp -a /rig /newroot/rig
# The checks' unit (they run once the system is up) and the broker's settings.
cp -a /rig/etc/. /newroot/etc/
umount /proc /sys
mount --move /dev /newroot/dev 2>/dev/null || umount /dev
exec switch_root /newroot /lib/systemd/systemd
