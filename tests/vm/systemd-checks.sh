#!/bin/sh
# The checks of the rig's systemd guest, run by kx507-rig.service once Debian's
# systemd has brought the system up; the report protocol and the helpers are
# in rig-lib.sh.
# The broker (Debian's mosquitto service) listens on 127.0.0.1: 1883 for
# anyone, 1884 with a password, 8883 with a password and a client
# certificate. The switchers are kx507-sim processes on loopback addresses.
# Waits poll for the awaited event with a generous deadline: the guest runs
# under TCG on a loaded machine.
. /rig/lib.sh
T=/tmp/rig
CONF=/etc/kx507/bridge.conf
STORE=/etc/credstore
UNIT=kx507-bridge.service
DROPIN=/etc/systemd/system/$UNIT.d
mkdir -p $T

since() { echo "$(uptime_s) $1" | awk '{printf "%.1f", $1 - $2}'; }

prop() { systemctl show -p "$2" --value "$1"; }
status_is() { [ "$(prop "$1" StatusText)" = "$2" ]; }

# retained TOPIC: the retained message on TOPIC, empty when there is none.
retained() {
    mosquitto_sub -h 127.0.0.1 -p 1883 -t "$1" -C 1 -W 3 --retained-only 2>/dev/null
}
retained_is() { [ "$(retained "$1")" = "$2" ]; }

# sims NET FIRST LAST: a kx507-sim on each 127.0.NET.FIRST..LAST, port 8899.
sims() {
    i=$2
    while [ "$i" -le "$3" ]; do
        kx507-sim --tcp "127.0.$1.$i:8899" </dev/null >/dev/null 2>&1 &
        echo $! >>$T/sims.$1
        i=$((i + 1))
    done
}
stop_sims() { [ -f $T/sims.$1 ] && kill $(cat $T/sims.$1) 2>/dev/null; rm -f $T/sims.$1; }

# conf BROKER NET COUNT [setting...]: the service's file with COUNT switchers
# sw1.. on 127.0.NET.1.., then the settings given, one a line.
conf() {
    broker=$1 net=$2 count=$3
    shift 3
    {
        echo "broker = $broker"
        echo "bridge-id = rig"
        for s in "$@"; do echo "$s"; done
        i=1
        while [ "$i" -le "$count" ]; do
            printf '\n[device sw%s]\nnet = 127.0.%s.%s\n' "$i" "$net" "$i"
            i=$((i + 1))
        done
    } >$CONF
}

# secret NAME [FILE]: NAME in the credential store, root's alone, made from
# FILE or holding the broker password; without FILE and text: removed.
secret() {
    mkdir -p $STORE
    chmod 700 $STORE
    if [ -n "$2" ]; then cp "$2" "$STORE/$1"; else echo rig-secret >"$STORE/$1"; fi
    chmod 600 "$STORE/$1"
}
no_secrets() { rm -f $STORE/*; }

unit_status() { systemctl status --no-pager --lines=8 "$1" >$T/status.out 2>&1; }

# started UNIT COUNT: UNIT starts (for Type=notify: READY=1 reached) and
# stays active, and its status says all COUNT switchers are online.
started() {
    t0=$(uptime_s)
    if ! systemctl start "$1" 2>$T/start.err; then
        unit_status "$1"
        show $T/status.out 12
        why "systemctl start $1 failed: $(head -c 200 $T/start.err)"
        return 1
    fi
    info "systemctl start returned after $(since "$t0") s (READY=1)"
    [ "$(prop "$1" ActiveState)" = active ] || { why "$1 is $(prop "$1" ActiveState) after start"; return 1; }
    want="$2 of $2 switchers online"
    [ "$2" = 1 ] && want="1 of 1 switcher online"
    until_ok 180 status_is "$1" "$want" || { why "status '$(prop "$1" StatusText)', not '$want'"; return 1; }
    info "all online $(since "$t0") s after the start"
    unit_status "$1"
    grep -q "Status: \"$want\"" $T/status.out || {
        show $T/status.out 12
        why "systemctl status does not show \"$want\""
        return 1
    }
    grep "Status:\|Active:" $T/status.out | while IFS= read -r l; do info "  $l"; done
    until_ok 30 retained_is kx507/bridge/rig/availability online ||
        { why "the bridge's availability is '$(retained kx507/bridge/rig/availability)', not online"; return 1; }
}

stopped() {
    systemctl stop "$1" || { why "systemctl stop $1 failed"; return 1; }
    state=$(prop "$1" ActiveState)
    [ "$state" = inactive ] || { why "$1 is $state after stop, not inactive"; return 1; }
}

# ---------------------------------------------------------------- set-up ---

check_install() {
    deb=$(ls /rig/kx507_*.deb)
    dpkg -i "$deb" >$T/dpkg.out 2>&1 || {
        show $T/dpkg.out 10
        why "dpkg -i $(basename "$deb") failed"
        return 1
    }
    info "$(basename "$deb") installed; systemd $(systemctl --version | head -n 1 | cut -d' ' -f2)"
    info "$(systemd-analyze time 2>/dev/null | head -n 1)"
    systemctl cat $UNIT >/dev/null 2>&1 || { why "systemd does not know $UNIT after the install"; return 1; }
    until_ok 60 systemctl is-active --quiet mosquitto || { why "mosquitto is $(prop mosquitto ActiveState)"; return 1; }
    sims 1 1 4
    sims 2 1 100
}

# ----------------------------------------------------------- credentials ---

# A password in the store, no key: the README's own example.
check_start_password() {
    no_secrets
    conf mqtt://127.0.0.1:1884 1 3 "user = rig" "password-file = $STORE/bridge.password"
    # Named in the file but not there: the bridge says so and is not restarted.
    if systemctl start $UNIT 2>/dev/null; then
        why "started without the password file it names"
        systemctl stop $UNIT
        return 1
    fi
    result=$(prop $UNIT Result)
    info "without the file: $result, exit $(prop $UNIT ExecMainStatus)"
    # The bridge's own last words, not systemd's.
    journalctl _SYSTEMD_UNIT=$UNIT -n 1 --no-pager -o cat >$T/journal.out
    show $T/journal.out 1
    [ "$(prop $UNIT ExecMainStatus)" = 2 ] || { why "without the file: exit $(prop $UNIT ExecMainStatus), not 2"; return 1; }
    grep -q "$STORE/bridge.password" $T/journal.out || { why "the log does not name the missing file"; return 1; }
    [ "$(prop $UNIT NRestarts)" = 0 ] || { why "restarted $(prop $UNIT NRestarts) times without the file"; return 1; }
    systemctl reset-failed $UNIT
    secret bridge.password
    started $UNIT 3 && stopped $UNIT
}

check_start_anonymous() {
    no_secrets
    conf mqtt://127.0.0.1:1883 1 3
    started $UNIT 3 && stopped $UNIT
}

# The password and a client certificate's key, over TLS.
check_start_both() {
    no_secrets
    secret bridge.password
    secret bridge.key /rig/tls/bridge.key
    conf mqtts://127.0.0.1:8883 1 3 "user = rig" "password-file = $STORE/bridge.password" \
        "ca-file = /rig/tls/ca.crt" "cert-file = /rig/tls/bridge.crt" "key-file = $STORE/bridge.key"
    started $UNIT 3 && stopped $UNIT
}

# ---------------------------------------------------------------- service ---

WATCHDOG=8
RESTART=2
# A shorter watchdog than the unit's (a drop-in) keeps the check short.
check_watchdog() {
    no_secrets
    conf mqtt://127.0.0.1:1883 1 3
    mkdir -p $DROPIN
    printf '[Service]\nWatchdogSec=%s\nRestartSec=%s\n' $WATCHDOG $RESTART >$DROPIN/rig-watchdog.conf
    systemctl daemon-reload
    ok=1
    if started $UNIT 3; then
        pid=$(prop $UNIT MainPID)
        restarts=$(prop $UNIT NRestarts)
        t0=$(uptime_s)
        kill -STOP "$pid"
        if until_ok 120 sh -c "p=\$(systemctl show -p MainPID --value $UNIT); [ \$p != 0 ] && [ \$p != $pid ]"; then
            took=$(since "$t0")
            info "stopped with SIGSTOP: a new process $took s later (WatchdogSec=$WATCHDOG, RestartSec=$RESTART)"
            journalctl -u $UNIT --no-pager -o cat | grep -m 1 -i "watchdog timeout" | while IFS= read -r l; do info "  $l"; done
            journalctl -u $UNIT --no-pager -o cat | grep -qi "watchdog timeout" ||
                { why "the journal shows no watchdog time-out"; ok=0; }
            [ "$(prop $UNIT NRestarts)" = $((restarts + 1)) ] ||
                { why "NRestarts $(prop $UNIT NRestarts), expected $((restarts + 1))"; ok=0; }
            # The allowance over WatchdogSec + RestartSec: the emulated guest.
            awk -v t="$took" -v max=$((WATCHDOG + RESTART + 10)) 'BEGIN { exit !(t <= max) }' ||
                { why "restarted after $took s"; ok=0; }
            until_ok 120 status_is $UNIT "3 of 3 switchers online" ||
                { why "after the restart: '$(prop $UNIT StatusText)'"; ok=0; }
        else
            why "still process $pid 120 s after SIGSTOP"
            kill -CONT "$pid"
            ok=0
        fi
    else
        ok=0
    fi
    systemctl stop $UNIT
    rm -f $DROPIN/rig-watchdog.conf
    systemctl daemon-reload
    [ $ok = 1 ]
}

# The path a simulator is at, asked directly.
sim_path() { kx507ctl --lang en --net "$1" status 2>/dev/null | sed -n 's/^\([AB]\)<->C status.*/\1/p'; }

# A good edit (sw3 out, sw4 in) and a broken one.
check_reload() {
    no_secrets
    conf mqtt://127.0.0.1:1883 1 3
    started $UNIT 3 || { systemctl stop $UNIT; return 1; }
    pid=$(prop $UNIT MainPID)
    until_ok 30 sh -c "[ -n \"\$(mosquitto_sub -h 127.0.0.1 -p 1883 -t homeassistant/device/kx507_sw3/config -C 1 -W 3 --retained-only)\" ]" ||
        { why "no discovery entry for sw3 before the reload"; systemctl stop $UNIT; return 1; }
    sed -i 's/^\[device sw3\]$/[device sw4]/; s/^net = 127\.0\.1\.3$/net = 127.0.1.4/' $CONF
    ok=1
    if systemctl reload $UNIT 2>$T/reload.err; then
        until_ok 120 status_is $UNIT "3 of 3 switchers online" || { why "after the reload: '$(prop $UNIT StatusText)'"; ok=0; }
        until_ok 30 retained_is kx507/sw4/availability online || { why "sw4 is not online"; ok=0; }
        until_ok 30 sh -c "[ -z \"\$(mosquitto_sub -h 127.0.0.1 -p 1883 -t homeassistant/device/kx507_sw3/config -C 1 -W 3 --retained-only)\" ]" ||
            { why "sw3's discovery entry is still retained"; ok=0; }
        # One connection keeps the order: once sw4 has moved, sw3's command was seen.
        mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -t kx507/sw3/set -m B
        mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -t kx507/sw4/set -m B
        until_ok 60 retained_is kx507/sw4/state B || { why "sw4 did not take its command"; ok=0; }
        [ "$(sim_path 127.0.1.3)" = A ] || { why "the removed sw3 took a command: its device is at $(sim_path 127.0.1.3)"; ok=0; }
        [ "$(prop $UNIT MainPID)" = "$pid" ] || { why "the bridge was restarted by the reload"; ok=0; }
    else
        journalctl -u $UNIT -n 8 --no-pager -o cat >$T/journal.out
        show $T/journal.out 8
        why "systemctl reload failed on a good file: $(head -c 200 $T/reload.err)"
        ok=0
    fi
    # A broken file: the reload fails and says why, the switchers keep running.
    echo "this line is no setting" >>$CONF
    if systemctl reload $UNIT 2>$T/reload.err; then
        why "systemctl reload succeeded on a broken file"
        ok=0
    fi
    unit_status $UNIT
    grep -m 2 "bridge.conf:[0-9]" $T/status.out | while IFS= read -r l; do info "  $l"; done
    grep -q "bridge.conf:[0-9]" $T/status.out || { show $T/status.out 12; why "systemctl status does not show the broken line"; ok=0; }
    [ "$(prop $UNIT ActiveState)" = active ] || { why "the bridge is $(prop $UNIT ActiveState) after the broken reload"; ok=0; }
    [ "$(prop $UNIT MainPID)" = "$pid" ] || { why "the bridge was restarted"; ok=0; }
    status_is $UNIT "3 of 3 switchers online" || { why "after the broken reload: '$(prop $UNIT StatusText)'"; ok=0; }
    stopped $UNIT || ok=0
    [ $ok = 1 ]
}

# A hundred switchers under the unit's own limits.
check_fleet() {
    no_secrets
    conf mqtt://127.0.0.1:1883 2 100
    started $UNIT 100 || { systemctl stop $UNIT; return 1; }
    pid=$(prop $UNIT MainPID)
    limit=$(prop $UNIT LimitNOFILE)
    info "LimitNOFILE=$limit, $(ls /proc/"$pid"/fd | wc -l) descriptors open, $(grep "Max open files" /proc/"$pid"/limits | tr -s ' ')"
    ok=1
    [ "$limit" = 65536 ] || { why "LimitNOFILE=$limit, not 65536 as the unit sets it"; ok=0; }
    grep -q "Max open files *65536 *65536" /proc/"$pid"/limits || { why "the process's limit is not 65536"; ok=0; }
    [ $ok = 1 ] || systemctl stop $UNIT
    [ $ok = 1 ] # running on into the stop
}

# After a stop nothing is left online: every switcher's and the bridge's
# availability retained offline, no claim (the fleet's hundred switchers).
check_stop() {
    if ! status_is $UNIT "100 of 100 switchers online"; then
        no_secrets
        conf mqtt://127.0.0.1:1883 2 100
        started $UNIT 100 || { systemctl stop $UNIT; return 1; }
    fi
    stopped $UNIT || return 1
    mosquitto_sub -h 127.0.0.1 -p 1883 -t 'kx507/+/availability' -t 'kx507/+/owner' \
        -t 'kx507/bridge/rig/availability' -t 'kx507/bridge/rig/owner' -v -W 5 --retained-only \
        2>/dev/null | grep '^kx507/\(sw[0-9]*\|bridge/rig\)/' >$T/left.out
    offline=$(grep -c ' offline$' $T/left.out)
    info "retained after the stop: $offline offline, $(grep -c ' online$' $T/left.out) online, $(grep -c '/owner ' $T/left.out) claims"
    [ "$offline" = 101 ] || { why "$offline of the 100 switchers and the bridge retained offline"; return 1; }
    ! grep -v ' offline$' $T/left.out | grep -q . || { why "left: $(grep -v ' offline$' $T/left.out | head -n 3 | tr '\n' ';')"; return 1; }
}

# The template: one switcher, its file and password handed over by systemd.
check_template() {
    no_secrets
    secret bridge-room1.password
    printf 'broker = mqtt://127.0.0.1:1884\nuser = rig\npassword-file = %s\nid = room1\nnet = 127.0.1.1\n' \
        $STORE/bridge-room1.password >/etc/kx507/bridge-room1.conf
    chmod 600 /etc/kx507/bridge-room1.conf
    unit=kx507-bridge@room1.service
    systemctl start $unit 2>$T/start.err || { why "systemctl start $unit failed: $(head -c 200 $T/start.err)"; return 1; }
    ok=1
    until_ok 120 retained_is kx507/room1/availability online ||
        { why "kx507/room1/availability is '$(retained kx507/room1/availability)'"; ok=0; }
    [ "$(prop $unit ActiveState)" = active ] || { why "$unit is $(prop $unit ActiveState)"; ok=0; }
    [ "$(prop $unit LimitNOFILE)" = 65536 ] || { why "LimitNOFILE=$(prop $unit LimitNOFILE)"; ok=0; }
    unit_status $unit
    grep "Active:" $T/status.out | while IFS= read -r l; do info "  $l"; done
    stopped $unit || ok=0
    retained_is kx507/room1/availability offline ||
        { why "after the stop kx507/room1/availability is '$(retained kx507/room1/availability)'"; ok=0; }
    [ -z "$(retained kx507/room1/owner)" ] || { why "the claim on room1 is left after the stop"; ok=0; }
    [ $ok = 1 ]
}

# ---------------------------------------------------------------- sandbox ---

# The service's dynamic user, in dialout and plugdev, opens the FT232 port
# (QEMU's adapter, a simulator on the host behind it) and the HID gadget's
# node (the package's udev rule), and reads the password as a credential.
check_sandbox() {
    until_ok 60 test -c /dev/ttyUSB0 || { why "no /dev/ttyUSB0"; return 1; }
    gadget_make || return 1
    until_ok 90 has_hidraw || { why "no hidraw node for the gadget"; return 1; }
    udevadm settle --timeout=60
    /rig/kx507-vm-device hidg /dev/hidg0 >$T/device.log 2>&1 &
    device=$!
    until_ok 30 grep -q serving $T/device.log || { why "the gadget's device side did not start"; kill $device; return 1; }
    node=/dev/$(hidraw_node)
    info "/dev/ttyUSB0 $(stat -c '%U:%G %a' /dev/ttyUSB0), $node $(stat -c '%U:%G %a' "$node")"
    no_secrets
    secret bridge.password
    printf 'broker = mqtt://127.0.0.1:1884\nuser = rig\npassword-file = %s\nbridge-id = rig\n' $STORE/bridge.password >$CONF
    printf '\n[device hall]\nserial = ttyUSB0\n\n[device desk]\nusb = true\n' >>$CONF
    ok=1
    if started $UNIT 2; then
        pid=$(prop $UNIT MainPID)
        uid=$(awk '/^Uid:/ { print $2 }' /proc/"$pid"/status)
        groups=$(awk '/^Groups:/ { $1 = ""; print }' /proc/"$pid"/status)
        info "the bridge runs as uid $uid ($(prop $UNIT User)), groups$groups"
        [ "$uid" != 0 ] || { why "the bridge runs as root"; ok=0; }
        for g in dialout plugdev; do
            gid=$(getent group $g | cut -d: -f3)
            case " $groups " in *" $gid "*) ;; *) why "the bridge is not in $g ($gid)"; ok=0 ;; esac
        done
        for id in hall desk; do
            mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -t kx507/$id/set -m B
            until_ok 60 retained_is kx507/$id/state B || { why "$id did not switch to B"; ok=0; }
            mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -t kx507/$id/set -m A
            until_ok 60 retained_is kx507/$id/state A || { why "$id did not switch back to A"; ok=0; }
        done
    else
        ok=0
    fi
    stopped $UNIT || ok=0
    kill $device
    [ $ok = 1 ]
}

# ------------------------------------------------------------------ purge ---

check_purge() {
    systemctl enable $UNIT kx507-bridge@room1.service >/dev/null 2>&1 ||
        { why "systemctl enable failed"; return 1; }
    links=$(ls /etc/systemd/system/*.wants/ | grep -c kx507-bridge)
    info "$links enable links before the purge"
    dpkg -P kx507 >$T/purge.out 2>&1 || { show $T/purge.out; why "dpkg -P kx507 failed"; return 1; }
    left=$(ls /etc/systemd/system/*.wants/ /usr/lib/systemd/system/ 2>/dev/null | grep kx507-bridge)
    [ -z "$left" ] || { why "left: $left"; return 1; }
    known=$(systemctl list-unit-files --no-legend 'kx507-bridge*' | wc -l)
    [ "$known" = 0 ] || { why "systemd still lists $known kx507-bridge units"; return 1; }
    users=$(cat /etc/passwd /etc/group | grep -c kx507)
    [ "$users" = 0 ] || { why "$users kx507 users or groups left"; return 1; }
    getent passwd kx507-bridge >/dev/null && { why "the dynamic user kx507-bridge is still known"; return 1; }
    [ ! -e $CONF ] || { why "$CONF left after the purge"; return 1; }
    return 0
}

# ------------------------------------------------------------------ main ---

# KX507_VM_ONLY comes on the kernel's command line.
KX507_VM_ONLY=$(sed -n 's/.*KX507_VM_ONLY=\([^ ]*\).*/\1/p' /proc/cmdline)
CHECKS="install start.password start.anonymous start.both watchdog reload fleet stop template sandbox purge"
run_checks
stop_sims 1
stop_sims 2
sync
systemctl poweroff --force --force
