#!/bin/sh
# The rig's checks inside the guest, run by its /init; the report protocol and
# the helpers are in rig-lib.sh. Asks of this guest (RIG ASK): unplug-serial,
# plug-serial, toggle-serial.
. /rig/lib.sh
CTL="kx507ctl --lang en"
USER_OUT=kxuser # in plugdev, not in dialout
T=/tmp/rig
mkdir -p $T

ended() { ! kill -0 "$1" 2>/dev/null; }

# waitpid_for SECONDS PID: true once PID has ended (its status in $STATUS).
waitpid_for() {
    if until_ok "$1" ended "$2"; then
        wait "$2"
        STATUS=$?
        return 0
    fi
    return 1
}

# run_ctl NAME args...: kx507ctl as root, output in $T/NAME.out / .err, exit in $RC.
run_ctl() {
    name=$1
    shift
    $CTL "$@" >$T/$name.out 2>$T/$name.err
    RC=$?
}
as_user() { su -s /bin/sh $USER_OUT -c "$*"; }

# watch_ends_lost SECONDS PID T0 ERRFILE PATTERN: after an unplug, the watch
# PID ends within SECONDS with exit 5 and a message matching PATTERN.
watch_ends_lost() {
    waitpid_for "$1" "$2" || { why "watch still runs $1 s after the unplug"; kill "$2"; return 1; }
    info "watch ended $(echo "$(uptime_s) $3" | awk '{printf "%.1f", $1 - $2}') s after the unplug, exit $STATUS"
    show "$4" 3
    [ $STATUS -eq 5 ] || { why "exit $STATUS instead of 5 (link lost)"; return 1; }
    grep -q "$5" "$4" || { why "no 'link lost' message: $(head -c 300 "$4")"; return 1; }
}

# ---------------------------------------------------------------- set-up ---

check_boot() {
    while read -r module; do
        insmod "/lib/modules/$module" || { why "insmod $module failed"; return 1; }
    done </rig/modules.order
    /usr/lib/systemd/systemd-udevd --daemon || { why "systemd-udevd did not start"; return 1; }
    udevadm trigger --action=add
    udevadm settle --timeout=120 || { why "udevadm settle timed out"; return 1; }
    until_ok 60 test -c /dev/ttyUSB0 || { why "no /dev/ttyUSB0 from ftdi_sio"; return 1; }
    info "$(cat /sys/class/tty/ttyUSB0/device/../uevent 2>/dev/null | grep -m1 DRIVER)"
    return 0
}

# ---------------------------------------------------------------- serial ---

check_serial_status() {
    run_ctl sstatus --serial ttyUSB0 status
    show $T/sstatus.out 2
    [ $RC -eq 0 ] || { why "exit $RC: $(head -c 300 $T/sstatus.err)"; return 1; }
    grep -q "A<->C status" $T/sstatus.out || { why "no A<->C state line"; return 1; }
}

check_serial_switch() {
    for p in b a; do
        run_ctl sswitch --serial ttyUSB0 switch $p
        [ $RC -eq 0 ] || { why "switch $p: exit $RC: $(head -c 300 $T/sswitch.err)"; return 1; }
        run_ctl sstatus2 --serial ttyUSB0 status
        want=$(echo $p | tr ab AB)
        grep -q "$want<->C status" $T/sstatus2.out ||
            { why "after switch $p the device says: $(cat $T/sstatus2.out)"; return 1; }
    done
}

# Leaves the port at 115200 7E2 with hardware flow control, then watches: the
# settings while open, a change on the device and the settings after.
check_serial_watch() {
    LINES_BEFORE="" LINES_OPEN="" LINES_AFTER=""
    stty -F /dev/ttyUSB0 115200 cs7 parenb -parodd cstopb crtscts ||
        { why "stty could not set 115200 7E2"; return 1; }
    LINES_BEFORE=$(kx507-vm-device lines /dev/ttyUSB0)
    $CTL --serial ttyUSB0 watch >$T/swatch.out 2>$T/swatch.err &
    pid=$!
    until_ok 60 grep -q "A<->C" $T/swatch.out || {
        kill $pid
        why "watch showed no state: $(head -c 300 $T/swatch.err)"
        return 1
    }
    LINES_OPEN=$(kx507-vm-device lines /dev/ttyUSB0)
    say "ASK toggle-serial"
    ok=0
    until_ok 60 grep -q "B<->C" $T/swatch.out && ok=1
    kill -TERM $pid
    waitpid_for 30 $pid || { why "watch did not end on SIGTERM"; return 1; }
    LINES_AFTER=$(kx507-vm-device lines /dev/ttyUSB0)
    show $T/swatch.out 4
    [ $ok -eq 1 ] || { why "the device-side change to B never showed"; return 1; }
    [ $STATUS -eq 0 ] || { why "watch ended by SIGTERM with exit $STATUS"; return 1; }
    say "ASK toggle-serial" # back to A for the checks that follow
    until_ok 60 sh -c "$CTL --serial ttyUSB0 status | grep -q A.-.C" ||
        { why "the device did not go back to A"; return 1; }
}

check_serial_lines() {
    info "before: $LINES_BEFORE"
    info "while open: $LINES_OPEN"
    info "after: $LINES_AFTER"
    case "$LINES_OPEN" in
    "9600 8N1 crtscts=0 raw=1 dtr=1 rts=1") ;;
    *) why "while open the port runs at '$LINES_OPEN', not 9600 8N1 raw with DTR and RTS"; return 1 ;;
    esac
    # Modem lines follow who holds the port open; the settings must come back.
    before=${LINES_BEFORE% dtr=*}
    after=${LINES_AFTER% dtr=*}
    case "$before" in "115200 7E2 crtscts=1"*) ;; *) why "stty did not take: $before"; return 1 ;; esac
    [ "$before" = "$after" ] || { why "left at '$after' instead of '$before'"; return 1; }
    stty -F /dev/ttyUSB0 9600 cs8 -parenb -cstopb -crtscts
}

check_serial_by_id() {
    link=$(ls /dev/serial/by-id/ 2>/dev/null | head -n 1)
    [ -n "$link" ] || { why "udev made no /dev/serial/by-id link"; return 1; }
    info "/dev/serial/by-id/$link -> $(readlink /dev/serial/by-id/$link)"
    run_ctl sbyid --serial "/dev/serial/by-id/$link" status
    [ $RC -eq 0 ] || { why "exit $RC: $(head -c 300 $T/sbyid.err)"; return 1; }
    grep -q "A<->C status" $T/sbyid.out || { why "no state line: $(cat $T/sbyid.out)"; return 1; }
}

check_serial_unplug() {
    $CTL --serial ttyUSB0 watch >$T/sunplug.out 2>$T/sunplug.err &
    pid=$!
    until_ok 60 grep -q "A<->C" $T/sunplug.out || {
        kill $pid
        why "watch showed no state"
        return 1
    }
    t0=$(uptime_s)
    say "ASK unplug-serial"
    until_ok 60 sh -c "! test -e /dev/ttyUSB0" || { why "the port did not go away"; kill $pid; return 1; }
    watch_ends_lost 60 $pid $t0 $T/sunplug.err "link to the device was lost"
}

check_serial_replug() {
    say "ASK plug-serial"
    until_ok 90 test -c /dev/ttyUSB0 || { why "no /dev/ttyUSB0 after plugging back in"; return 1; }
    udevadm settle --timeout=60
    run_ctl sreplug --serial ttyUSB0 status
    [ $RC -eq 0 ] || { why "exit $RC: $(head -c 300 $T/sreplug.err)"; return 1; }
    grep -q "<->C status" $T/sreplug.out || { why "no state line: $(cat $T/sreplug.out)"; return 1; }
}

# ------------------------------------------------------------------- USB ---

check_usb_enumerate() {
    gadget_make || return 1
    until_ok 90 has_hidraw || { why "no hidraw node for the gadget"; return 1; }
    udevadm settle --timeout=60
    node=$(hidraw_node)
    info "$node: $(grep -h -m1 HID_ID /sys/class/hidraw/$node/device/uevent), driver $(basename "$(readlink /sys/class/hidraw/$node/device/driver)")"
    start_device
}

start_device() { # [--short N]
    [ -n "$DEVICE_PID" ] && kill "$DEVICE_PID" 2>/dev/null && wait "$DEVICE_PID" 2>/dev/null
    kx507-vm-device hidg /dev/hidg0 "$@" >$T/device.log 2>&1 &
    DEVICE_PID=$!
    until_ok 30 grep -q serving $T/device.log
}

node_access() { stat -c '%G %a' "/dev/$(hidraw_node)"; }

# udevd runs without the program's rule so far: the node is root's only.
check_access_no_rule() {
    info "/dev/$(hidraw_node): $(node_access)"
    as_user "$CTL --usb status" >$T/nrule.out 2>$T/nrule.err
    rc=$?
    info "as $USER_OUT, exit $rc: $(head -n 1 $T/nrule.err)"
    [ $rc -eq 2 ] || { why "a user without the rule got exit $rc, not 2"; return 1; }
    as_user "$CTL doctor" >$T/ndoc.out 2>&1
    grep -i "70-kx507.rules" $T/ndoc.out | head -n 2 | while IFS= read -r l; do info "  doctor: $l"; done
    grep -q "may not open the node of the USB device" $T/ndoc.out ||
        { why "doctor does not name the node the user may not open"; return 1; }
    grep -q "install the program's udev rule (70-kx507.rules)" $T/ndoc.out ||
        { why "doctor does not name the rule as the fix"; return 1; }
}

check_access_udev_rule() {
    cp /rig/70-kx507.rules /usr/lib/udev/rules.d/ || { why "cannot install the rule"; return 1; }
    udevadm control --reload
    udevadm trigger --action=change --subsystem-match=hidraw
    udevadm settle --timeout=60
    got=$(node_access)
    info "/dev/$(hidraw_node): $got"
    [ "$got" = "plugdev 660" ] || { why "the node is '$got', not 'plugdev 660'"; return 1; }
    udevadm info -q property -n "/dev/$(hidraw_node)" | grep -q "ID_MM_DEVICE_IGNORE=1" ||
        { why "ID_MM_DEVICE_IGNORE is not set on the node"; return 1; }
}

check_access_plugdev_usb() {
    as_user "$CTL --usb status" >$T/puser.out 2>$T/puser.err
    rc=$?
    show $T/puser.out 1
    [ $rc -eq 0 ] || { why "exit $rc: $(head -c 300 $T/puser.err)"; return 1; }
    grep -q "<->C status" $T/puser.out || { why "no state line"; return 1; }
}

check_access_dialout() {
    info "/dev/ttyUSB0: $(stat -c '%G %a' /dev/ttyUSB0)"
    as_user "$CTL --serial ttyUSB0 status" >$T/duser.out 2>$T/duser.err
    rc=$?
    show $T/duser.err 2
    [ $rc -eq 2 ] || { why "a user outside dialout got exit $rc, not 2"; return 1; }
    grep -q "ttyUSB0" $T/duser.err || { why "the open error does not name the port"; return 1; }
    as_user "$CTL doctor" >$T/ddoc.out 2>&1
    grep -q "may not open the port (owner root, group dialout" $T/ddoc.out ||
        { why "doctor does not say the user may not open ttyUSB0"; return 1; }
    grep -i "dialout" $T/ddoc.out | grep -vi "may not open" | head -n 1 | while IFS= read -r l; do info "  doctor: $l"; done
    grep -q "usermod -aG dialout $USER_OUT" $T/ddoc.out ||
        { why "doctor names no fix that adds $USER_OUT to dialout"; return 1; }
}

check_usb_status() {
    run_ctl ustatus --usb status
    show $T/ustatus.out 1
    [ $RC -eq 0 ] || { why "exit $RC: $(head -c 300 $T/ustatus.err)"; return 1; }
    grep -q "A<->C status" $T/ustatus.out || { why "no A<->C state line"; return 1; }
}

check_usb_switch() {
    for p in b a; do
        run_ctl uswitch --usb switch $p
        [ $RC -eq 0 ] || { why "switch $p: exit $RC: $(head -c 300 $T/uswitch.err)"; return 1; }
        run_ctl ustatus2 --usb status
        want=$(echo $p | tr ab AB)
        grep -q "$want<->C status" $T/ustatus2.out ||
            { why "after switch $p the device says: $(cat $T/ustatus2.out)"; return 1; }
    done
}

# The program writes 65 bytes (report id 0 first); the device gets 64.
check_usb_reports() {
    n=$(grep -c "^output report" $T/device.log)
    info "$n output reports, sizes: $(grep "^output report" $T/device.log | sort | uniq -c | tr -s ' ' | tr '\n' ';')"
    [ "$n" -gt 0 ] || { why "the device received no report"; return 1; }
    other=$(grep "^output report" $T/device.log | grep -vc "^output report 64 bytes")
    [ "$other" -eq 0 ] || { why "$other output reports were not 64 bytes"; return 1; }
}

check_usb_watch() {
    $CTL --usb watch >$T/uwatch.out 2>$T/uwatch.err &
    pid=$!
    until_ok 60 grep -q "A<->C" $T/uwatch.out || {
        kill $pid
        why "watch showed no state: $(head -c 300 $T/uwatch.err)"
        return 1
    }
    kill -USR1 "$DEVICE_PID"
    ok=0
    until_ok 60 grep -q "B<->C" $T/uwatch.out && ok=1
    kill -USR1 "$DEVICE_PID"
    until_ok 60 sh -c "tail -n 1 $T/uwatch.out | grep -q A.-.C"
    show $T/uwatch.out 4
    [ $ok -eq 1 ] || { kill $pid; why "the device-side change to B never showed"; return 1; }
    UWATCH_PID=$pid # goes on into the unplug
}

check_usb_unplug() {
    [ -n "$UWATCH_PID" ] || { why "no watch running (usb.watch failed)"; return 1; }
    t0=$(uptime_s)
    gadget_unbind
    until_ok 30 no_hidraw || { why "the hidraw node stayed"; return 1; }
    info "node gone $(echo "$(uptime_s) $t0" | awk '{printf "%.1f", $1 - $2}') s after the unbind"
    watch_ends_lost 90 $UWATCH_PID $t0 $T/uwatch.err "link to the device was lost\|time-out ran out"
}

check_usb_replug() {
    gadget_bind
    until_ok 90 has_hidraw || { why "no hidraw node after plugging back in"; return 1; }
    udevadm settle --timeout=60
    start_device || { why "the device side did not start again"; return 1; }
    run_ctl ureplug --usb status
    [ $RC -eq 0 ] || { why "exit $RC: $(head -c 300 $T/ureplug.err)"; return 1; }
    grep -q "<->C status" $T/ureplug.out || { why "no state line: $(cat $T/ureplug.out)"; return 1; }
}

check_usb_version() {
    gadget_unbind
    until_ok 30 no_hidraw
    echo 0x0201 >$G/bcdDevice
    gadget_bind
    until_ok 90 has_hidraw || { why "no hidraw node for the 0x0201 device"; return 1; }
    udevadm settle --timeout=60
    start_device
    run_ctl uversion --usb status
    show $T/uversion.err 1
    ok=1
    [ $RC -eq 2 ] || { why "a device with release 0x0201 was taken (exit $RC)"; ok=0; }
    got=$(grep -c "^output report" $T/device.log)
    [ "$got" -eq 0 ] || { why "the program wrote $got reports to the 0x0201 device"; ok=0; }
    gadget_unbind
    until_ok 30 no_hidraw
    echo 0x0200 >$G/bcdDevice
    gadget_bind
    until_ok 90 has_hidraw
    udevadm settle --timeout=60
    [ $ok -eq 1 ]
}

# The device answers in 29-byte reports, shorter than its descriptor says.
check_usb_short_report() {
    dmesg -c >/dev/null
    start_device --short 29 || { why "the device side did not start"; return 1; }
    run_ctl ushort --usb --trace status
    kernel=$(dmesg | grep -m 1 "too short")
    info "kernel: $kernel"
    info "exit $RC: $(grep -v ' -> \| <- ' $T/ushort.err | head -n 1)"
    info "$(grep -c ' -> ' $T/ushort.err) frames sent, $(grep -c ' <- ' $T/ushort.err) received, $(grep -c '^input report 29' $T/device.log) short reports sent"
    start_device
    [ -n "$kernel" ] || { why "no 'too short' line from the kernel"; return 1; }
    ! grep -q ' <- ' $T/ushort.err || { why "the program received a short report"; return 1; }
    [ $RC -eq 5 ] || { why "exit $RC instead of 5 (no reply)"; return 1; }
}

# ---------------------------------------------------------------- bridge ---

check_bridge_serial() {
    run_ctl bpre --serial ttyUSB0 switch a
    printf 'listener 1883 127.0.0.1\nallow_anonymous true\nuser root\n' >$T/mosquitto.conf
    mosquitto -c $T/mosquitto.conf >$T/mosquitto.log 2>&1 &
    broker=$!
    until_ok 60 mosquitto_pub -h 127.0.0.1 -p 1883 -t rig/ping -m 1 ||
        { why "mosquitto did not start: $(tail -n 2 $T/mosquitto.log)"; kill $broker; return 1; }
    mosquitto_sub -h 127.0.0.1 -p 1883 -t 'kx507/rig/#' -v >$T/sub.log 2>&1 &
    sub=$!
    kx507-bridge --serial ttyUSB0 --id rig --broker mqtt://127.0.0.1:1883 >$T/bridge.log 2>&1 &
    bridge=$!
    ok=1
    if ! until_ok 90 grep -q "^kx507/rig/state A" $T/sub.log; then
        why "no state A published: $(tail -n 2 $T/bridge.log)"
        ok=0
    fi
    if [ $ok -eq 1 ]; then
        mosquitto_pub -h 127.0.0.1 -p 1883 -t kx507/rig/set -q 1 -m B
        until_ok 90 grep -q "^kx507/rig/state B" $T/sub.log || { why "set B: no state B published"; ok=0; }
    fi
    kill -TERM $bridge
    waitpid_for 30 $bridge || { why "the bridge did not stop on SIGTERM"; kill -9 $bridge; ok=0; }
    kill $sub $broker
    grep "^kx507/rig/\(state\|availability\)" $T/sub.log | head -n 4 | while IFS= read -r l; do info "  $l"; done
    [ $ok -eq 1 ] || return 1
    run_ctl bpost --serial ttyUSB0 status
    grep -q "B<->C status" $T/bpost.out || { why "the device is not at B after set B: $(cat $T/bpost.out)"; return 1; }
    run_ctl bpost2 --serial ttyUSB0 switch a
}

# ------------------------------------------------------------------ main ---

CHECKS="boot serial.status serial.switch serial.watch serial.lines serial.by-id
access.dialout serial.unplug serial.replug bridge.serial
usb.enumerate access.no-rule access.udev-rule access.plugdev-usb usb.status usb.switch
usb.reports usb.watch usb.unplug usb.replug usb.version usb.short-report"
run_checks
