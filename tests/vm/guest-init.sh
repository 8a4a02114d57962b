#!/bin/sh
# /init of the rig's guest: mounts the kernel's file systems, then runs the
# checks with their report on the second serial port (the first one is the
# kernel's console). The guest powers off when they are done.
export PATH=/usr/sbin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts -o gid=5,mode=620 devpts /dev/pts
mount -t tmpfs -o mode=755 tmpfs /run
mount -t tmpfs -o mode=1777 tmpfs /tmp
hostname kx507-rig
ip link set lo up
stty -F /dev/ttyS1 raw -echo 115200
/rig/checks.sh 3>/dev/ttyS1 >/dev/console 2>&1
sync
poweroff -f
