# What both guests' checks share (sourced as /rig/lib.sh). The report goes to
# descriptor 3, one line each, read by the host (tests/vm/rig.py):
#   RIG PLAN name...       the checks, in order, before the first one runs
#   RIG PASS name          RIG FAIL name: why       RIG INFO name: what was seen
#   RIG ASK action         the host acts (see rig.py)
#   RIG DONE
# Waits poll for the awaited event with a generous deadline: the guest runs
# under TCG on a loaded machine.

say() { echo "RIG $*" >&3; }
info() { say "INFO $CHECK: $*"; }
# The first lines of a file, one INFO line each (what the user saw).
show() { head -n "${2:-6}" "$1" 2>/dev/null | while IFS= read -r line; do info "  $line"; done; }
uptime_s() { cut -d' ' -f1 /proc/uptime; }

WHY=""
why() { WHY="$*"; }

# until_ok SECONDS command...: true once the command succeeds.
until_ok() {
    # By the clock: a command that itself waits must not stretch the bound.
    end=$(($(date +%s) + $1))
    shift
    while :; do
        "$@" >/dev/null 2>&1 && return 0
        [ "$(date +%s)" -lt $end ] || return 1
        sleep 0.2
    done
}

# --------------------------------------------------------- the HID gadget ---

G=/sys/kernel/config/usb_gadget/kx507

hidraw_node() { ls /sys/class/hidraw 2>/dev/null | head -n 1; }
has_hidraw() { [ -n "$(hidraw_node)" ]; }
no_hidraw() { [ -z "$(hidraw_node)" ]; }

gadget_bind() {
    udc=$(ls /sys/class/udc | head -n 1)
    echo "$udc" >$G/UDC
}
gadget_unbind() { echo "" >$G/UDC; }

# gadget_make: the switcher as a USB HID device with 64-byte reports and no report ids.
gadget_make() {
    mount -t configfs none /sys/kernel/config 2>/dev/null
    mkdir -p $G/strings/0x409 $G/configs/c.1/strings/0x409 $G/functions/hid.usb0 ||
        { why "no configfs gadget support"; return 1; }
    echo 0x0483 >$G/idVendor
    echo 0x5750 >$G/idProduct
    echo 0x0200 >$G/bcdDevice
    echo rig0001 >$G/strings/0x409/serialnumber
    echo KX507 >$G/strings/0x409/product
    echo rig >$G/strings/0x409/manufacturer
    echo 0 >$G/functions/hid.usb0/protocol
    echo 0 >$G/functions/hid.usb0/subclass
    echo 64 >$G/functions/hid.usb0/report_length
    # Vendor page, 64 bytes in, 64 bytes out, no report id.
    printf '\006\000\377\011\001\241\001\025\000\046\377\000\165\010\225\100\011\001\201\002\225\100\011\001\221\002\300' \
        >$G/functions/hid.usb0/report_desc
    ln -s $G/functions/hid.usb0 $G/configs/c.1/
    gadget_bind || { why "no UDC to bind the gadget to"; return 1; }
}

# run_checks: each check named in $CHECKS (function check_NAME, '.' and '-'
# as '_'), reported as it ends. The first one sets the guest up: it always
# runs, and when it fails nothing else does. KX507_VM_ONLY, a list of name
# prefixes, leaves out the others it does not name.
run_checks() {
    first=${CHECKS%% *}
    if [ -n "$KX507_VM_ONLY" ]; then
        all=$CHECKS
        CHECKS=$first
        for c in $all; do
            for p in $(echo "$KX507_VM_ONLY" | tr , ' '); do
                case $c in "$first") ;; $p*) CHECKS="$CHECKS $c" ;; esac
            done
        done
    fi
    say "PLAN" $CHECKS
    for CHECK in $CHECKS; do
        func=check_$(echo "$CHECK" | tr '.-' '__')
        WHY=""
        say "START $CHECK"
        if $func; then
            say "PASS $CHECK"
        else
            say "FAIL $CHECK: ${WHY:-failed}"
            [ "$CHECK" = "$first" ] && break
        fi
    done
    say "DONE"
}
