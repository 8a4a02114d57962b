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
    n=$(($1 * 10))
    shift
    while [ $n -gt 0 ]; do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.2
        n=$((n - 2))
    done
    return 1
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
