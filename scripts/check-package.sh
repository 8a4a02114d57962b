#!/usr/bin/env bash
# scripts/check-package.sh [BUILD_DIR]: builds the Debian package
# (scripts/package.sh, default build folder build-pkg) and checks it: its
# file list against packaging/files.txt, its control fields, lintian, the
# maintainer scripts (with a stand-in udevadm), then the programs, desktop
# entry, icons, manual pages and manuals unpacked into a temporary root.
# Exits non-zero on the first failed check.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-pkg}
export LC_ALL=C.UTF-8

fail() { echo "check-package: FAILED: $*" >&2; exit 1; }
step() { echo "--- package: $*"; }

deb=$(scripts/package.sh "$dir" | tail -n 1)
tmp=$(mktemp -d /tmp/kx507-pkg.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$tmp/control"

step "name and control fields of $deb"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
[ "$(basename "$deb")" = "kx507_${version}-1_amd64.deb" ] || fail "file name $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Version)" = "${version}-1" ] || fail "Version field"
deb_version=${version}-1
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libqt6widgets6 libhidapi-hidraw0 libsystemd0; do
    grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib (shared-library scan): $depends"
done
# The bridge unit's ExecReload= runs /bin/kill.
grep -q "\bprocps\b" <<<"$depends" || fail "Depends lacks procps (/bin/kill): $depends"
recommends=$(dpkg-deb -f "$deb" Recommends)
for pkg in fonts-liberation2 xdg-utils; do
    grep -q "\b$pkg\b" <<<"$recommends" || fail "Recommends lacks $pkg: $recommends"
done
# Read whole before grep -q: under pipefail a writer cut off by grep's early
# exit (SIGPIPE) would fail the check at random.
description=$(dpkg-deb -f "$deb" Description)
grep -q "kx507-bridge" <<<"$description" || fail "the description does not name kx507-bridge"
# The text's own semicolons survive the build's handling of lists.
grep -q "from scripts; kx507-bridge" <<<"$description" \
    || fail "the description lost its punctuation: $description"
latest=$(zcat "$root/usr/share/doc/kx507/changelog.Debian.gz" | sed -n '/^  \*/,/^ --/p' | sed -n '1,20p')
grep -q "kx507-bridge" <<<"$latest" || fail "the latest changelog entry does not name kx507-bridge"

step "file list against packaging/files.txt"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); sub(/^\.\//, ""); print }' \
    | sort >"$tmp/files.have"
grep -v -e '^#' -e '^$' packaging/files.txt | sort >"$tmp/files.want"
diff -u "$tmp/files.want" "$tmp/files.have" || fail "the package's files differ from packaging/files.txt (- expected, + found)"

step "lintian"
# Accepted tags are overridden in packaging/lintian-overrides, with reasons.
rc=0
lintian --fail-on error,warning --display-info "$deb" >"$tmp/lintian.log" 2>&1 || rc=$?
grep -v 'running with root privileges' "$tmp/lintian.log" | sed 's/^/    /' || true
grep -v '^#' packaging/lintian-overrides | sed 's/^/    accepted: /'
[ "$rc" = 0 ] || fail "lintian reports an error or a warning"
# Informational, so not failed on above: every program is hardened.
! grep -q 'hardening-' "$tmp/lintian.log" || fail "lintian finds a program without hardening"

step "AppStream entry"
metainfo=$(ls "$root"/usr/share/metainfo/*.metainfo.xml)
# --no-net: CI has no network; with no web address in the entry, nothing is
# left that only a network check could find. The id is the program's name:
# the project owns no domain name that a reverse-DNS id would claim.
appstreamcli validate --no-net --pedantic --override=cid-desktopapp-is-not-rdns=info "$metainfo" \
    | sed 's/^/    /' || fail "appstreamcli validate $(basename "$metainfo")"
! grep -n -i -e 'example\.com' -e 'com\.example' -e '<url' "$metainfo" \
    || fail "the AppStream entry names an address the project does not have"
grep -q "<launchable type=\"desktop-id\">kx507.desktop</launchable>" "$metainfo" \
    || fail "the AppStream entry does not launch kx507.desktop"

step "maintainer scripts"
mkdir -p "$tmp/stub" "$tmp/empty"
cat >"$tmp/stub/udevadm" <<'STUB'
#!/bin/sh
echo "$*" >>"$UDEV_LOG"
case "$*" in
    "control --ping") exit "$UDEV_PING" ;;
    *--dry-run*) [ -z "$UDEV_DEVICES" ] || printf '%s\n' $UDEV_DEVICES ;;
esac
exit 0
STUB
chmod +x "$tmp/stub/udevadm"
# The unit tools log their calls (and never touch this machine's units).
for tool in systemctl deb-systemd-helper deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>"${UNIT_LOG:-/dev/null}"\nexit 0\n' "$tool" >"$tmp/stub/$tool"
    chmod +x "$tmp/stub/$tool"
done
sw=/sys/devices/pci0000:00/usb1/1-2
# The switcher's identity as the USB link's constants give it.
usb_id() { sed -n "s/.*USB_$1 = 0x\([0-9A-Fa-f]*\);.*/\1/p" links/UsbPort.h | tr A-F a-f; }
vendor=$(usb_id VENDOR_ID)
product=$(usb_id PRODUCT_ID)
[ -n "$vendor" ] && [ -n "$product" ] || fail "no USB identity in links/UsbPort.h"
query="trigger --dry-run --verbose --subsystem-match=usb --attr-match=idVendor=$vendor --attr-match=idProduct=$product"
# name | script argument | udev answers ping (0) or not | devices | expected udevadm calls
cases=(
    "no udev running|postinst configure|1||control --ping"
    "udev, no switcher|postinst configure|0||control --ping;control --reload;$query"
    "udev, switcher plugged|postinst configure|0|$sw|control --ping;control --reload;$query;trigger --action=change --parent-match=$sw"
    "removal|postrm remove|0|$sw|control --ping;control --reload;$query;trigger --action=change --parent-match=$sw"
    "upgrade leaves udev alone|postrm upgrade|0|$sw|"
    "purge leaves udev alone|postrm purge|0|$sw|"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name call ping devices want <<<"$c"
    : >"$tmp/udev.log"
    read -r script arg <<<"$call"
    DPKG_ROOT=$tmp/empty UDEV_LOG=$tmp/udev.log UDEV_PING=$ping UDEV_DEVICES=$devices PATH="$tmp/stub:/usr/bin:/bin" \
        sh "$tmp/control/$script" "$arg" || fail "$name: $script $arg exits non-zero"
    have=$(paste -sd ';' "$tmp/udev.log")
    [ "$have" = "$want" ] || fail "$name: udevadm calls '$have', expected '$want'"
done
PATH="$tmp/empty" /bin/sh "$tmp/control/postinst" configure || fail "postinst without udevadm"
# An instance enabled by hand (systemctl enable kx507-bridge@room1) leaves a
# link in /etc; a purge takes it away, a remove keeps it for a reinstall.
droot=$tmp/droot
wants=$droot/etc/systemd/system/multi-user.target.wants
mkdir -p "$wants"
for call in "postrm remove|kept" "prerm remove|kept" "postrm purge|gone"; do
    IFS='|' read -r what want <<<"$call"
    ln -sfn /usr/lib/systemd/system/kx507-bridge@.service "$wants/kx507-bridge@room1.service"
    ln -sfn /usr/lib/systemd/system/kx507-bridge.service "$wants/kx507-bridge.service"
    : >"$tmp/units.log"
    read -r script arg <<<"$what"
    DPKG_ROOT=$droot UNIT_LOG=$tmp/units.log PATH="$tmp/stub:/usr/bin:/bin" \
        sh "$tmp/control/$script" "$arg" || fail "$what with an enabled instance exits non-zero"
    for link in kx507-bridge@room1.service kx507-bridge.service; do
        if [ -L "$wants/$link" ]; then have=kept; else have=gone; fi
        [ "$have" = "$want" ] || fail "$what: the enabled $link's link is $have, expected $want"
    done
done
grep -qx "deb-systemd-helper purge kx507-bridge.service kx507-bridge@.service" "$tmp/units.log" \
    || fail "postrm purge does not purge the units' deb-systemd-helper state: $(cat "$tmp/units.log")"

step "the bridge's units"
units=$root/usr/lib/systemd/system
# Every exit code that is not worth a restart, as the program lists them.
codes=$(sed -n 's/^ *BRIDGE_EXIT_[A-Z]* = \([1-9][0-9]*\),.*/\1/p' bridge/BridgeOptions.h | sort -n | paste -sd ' ')
[ -n "$codes" ] || fail "no exit codes in bridge/BridgeOptions.h"
for unit in "$units/kx507-bridge.service" "$units/kx507-bridge@.service"; do
    prevent=$(sed -n 's/^RestartPreventExitStatus=//p' "$unit")
    [ "$prevent" = "$codes" ] || fail "$(basename "$unit"): RestartPreventExitStatus=$prevent, the program's exit codes are $codes"
done
# The service of many switchers: systemd waits for its READY=1, keeps its
# watchdog, reloads it with SIGHUP once the edited file passes --check-config
# (so a broken file fails the reload), and it reads the conffile in place (a
# credential would be a copy that no reload refreshes).
unit=$units/kx507-bridge.service
key() { sed -n "s/^$1=//p" "$unit"; }
[ "$(key Type)" = notify ] || fail "kx507-bridge.service: Type=$(key Type), expected notify"
[ -n "$(key WatchdogSec)" ] || fail "kx507-bridge.service has no WatchdogSec="
reload=$(key ExecReload | paste -sd ';')
[ "$reload" = '/usr/bin/kx507-bridge --check-config /etc/kx507/bridge.conf;/bin/kill -HUP $MAINPID' ] \
    || fail "kx507-bridge.service: ExecReload=$reload"
[ "$(key ExecStart)" = "/usr/bin/kx507-bridge --config /etc/kx507/bridge.conf" ] \
    || fail "kx507-bridge.service: ExecStart=$(key ExecStart)"
grep -qx /etc/kx507/bridge.conf "$tmp/control/conffiles" || fail "/etc/kx507/bridge.conf is not a conffile"
[ "$(stat -c %a "$root/etc/kx507/bridge.conf")" = 644 ] || fail "bridge.conf mode $(stat -c %a "$root/etc/kx507/bridge.conf")"
# The secrets come from systemd's credential store, each one optional.
for secret in bridge.password bridge.key; do
    grep -qxF "LoadCredential=$secret" "$unit" || fail "kx507-bridge.service lacks LoadCredential=$secret"
done
# The shipped file is taken by the program as it stands (it lists no switcher
# yet: the service starts with none and waits for a reload).
rc=0
err=$("$root/usr/bin/kx507-bridge" --check-config "$root/etc/kx507/bridge.conf" 2>&1) || rc=$?
[ "$rc" = 0 ] && [ -z "$err" ] || fail "the shipped bridge.conf: exit $rc, '$err'"
# The template of one switcher per process.
unit=$units/kx507-bridge@.service
for secret in 'config:/etc/kx507/bridge-%i.conf' 'bridge-%i.password' 'bridge-%i.key'; do
    grep -qxF "LoadCredential=$secret" "$unit" || fail "the unit lacks LoadCredential=$secret"
done
# A switcher costs up to three descriptors; systemd's default soft limit of
# 1024 would hold a few hundred.
for unit in "$units/kx507-bridge.service" "$units/kx507-bridge@.service"; do
    grep -qx "LimitNOFILE=65536" "$unit" || fail "$(basename "$unit") lacks LimitNOFILE=65536"
done
# systemd's own reading of both units, on a root of the package's files and
# this machine's units: it ignores a line it cannot parse with no more than a
# warning (and exit 0), so any output fails.
vroot=$tmp/verify
cp -a "$root/." "$vroot"
cp -a -n /usr/lib/systemd/system/. "$vroot/usr/lib/systemd/system/"
ln -s usr/bin "$vroot/bin"
cp /usr/bin/kill "$vroot/usr/bin/"
rc=0
out=$(cd "$tmp" && MANPATH=$vroot/usr/share/man systemd-analyze verify --root="$vroot" \
    kx507-bridge.service kx507-bridge@room1.service 2>&1) || rc=$?
[ "$rc" = 0 ] && [ -z "$out" ] || fail "systemd-analyze verify (systemd $(systemd-analyze --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')), exit $rc: $out"
echo "    systemd-analyze verify: both units clean (systemd $(systemd-analyze --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p'))"

step "programs from the unpacked package"
bin=$root/usr/bin
# The usage in English (kx507ctl and kx507 speak Chinese unless told).
help_of() { if [ "$1" = kx507ctl ]; then "$bin/$1" --lang en --help; elif [ "$1" = kx507 ]; then "$bin/$1" --lang=en --help; else "$bin/$1" --help; fi; }
for prog in kx507 kx507ctl kx507-sim kx507-bridge; do
    out=$(unset DISPLAY WAYLAND_DISPLAY; help_of "$prog") || fail "$prog --help exits non-zero"
    grep -q "^Usage: $prog" <<<"$out" || fail "$prog --help prints no usage"
done
version=$(env -u DISPLAY -u WAYLAND_DISPLAY "$bin/kx507" --version) || fail "kx507 --version exits non-zero"
# The first line is the package's version; the next says which of the
# window's version texts (the title's, About's) is which.
[ "$(head -n 1 <<<"$version")" = "kx507 ${deb_version%-*}" ] || fail "kx507 --version says '$version'"
grep -q "DA-RI1.01" <<<"$version" || fail "kx507 --version does not name the title's version text: '$version'"
# Without a display the window says so and ends without a core dump.
rc=0
err=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$bin/kx507" --lang=en 2>&1 >/dev/null) || rc=$?
[ "$rc" = 1 ] && grep -q "no display" <<<"$err" || fail "kx507 without a display: exit $rc, '$err'"
# The switches end the program before any window: no display is needed.
for sw in /RegServer -unregserver; do
    timeout 60 env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$bin/kx507" "$sw" \
        || fail "kx507 $sw exits non-zero"
done

step "desktop entry and icons"
desktop=$root/usr/share/applications/kx507.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate"
key() { sed -n "s/^$1=//p" "$desktop"; }
[ -x "$bin/$(key Exec)" ] || fail "Exec=$(key Exec) is not a program of the package"
[ "$(key Path)" = /usr/share/kx507 ] || fail "Path=$(key Path)"
for png in "$root"/usr/share/icons/hicolor/*x*/apps/"$(key Icon)".png; do
    size=$(basename "$(dirname "$(dirname "$png")")")
    [ "$(identify -format '%wx%h' "$png")" = "$size" ] || fail "$png is not $size"
done
python3 -c 'import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); sys.exit(r.tag != "{http://www.w3.org/2000/svg}svg")' \
    "$root/usr/share/icons/hicolor/scalable/apps/$(key Icon).svg" || fail "the scalable icon is not an SVG"

step "manual pages"
for page in "$root"/usr/share/man/man1/*.1.gz; do
    # Also in the C locale: a glyph that plain ASCII terminals lack warns there.
    for locale in C.UTF-8 C; do
        warnings=$(LC_ALL=$locale MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$(basename "$page") ($locale): $warnings"
    done
    lexgrog "$page" >/dev/null || fail "lexgrog cannot read $(basename "$page")"
done
# Each page points to the other programs.
for prog in kx507 kx507ctl kx507-sim kx507-bridge; do
    also=$(zcat "$root/usr/share/man/man1/$prog.1.gz" | sed -n '/^\.SH "\?SEE ALSO/,/^\.SH [^S]/p' | sed 's/\\-/-/g')
    for other in kx507 kx507ctl kx507-sim kx507-bridge; do
        [ "$other" = "$prog" ] || grep -q "^\.BR $other (1)" <<<"$also" \
            || fail "$prog.1: SEE ALSO lacks $other(1)"
    done
done
# Every option, command, exit code and variable that a tool's --help names
# is in its page.
roff_text() { zcat "$1" | sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g'; }
for prog in kx507 kx507ctl kx507-sim kx507-bridge; do
    help=$(help_of "$prog")
    page=$(roff_text "$root/usr/share/man/man1/$prog.1.gz")
    for opt in $(grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
        grep -qE -- "$opt([^a-z-]|$)" <<<"$page" || fail "$prog.1 lacks $opt (from --help)"
    done
    for cmd in $(sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\).*/\1/p' <<<"$help"); do
        grep -q "^\.BR\? $cmd\b" <<<"$page" || fail "$prog.1 lacks the command $cmd (from --help)"
    done
    for code in $(sed -n '/^Exit codes:/,/^$/s/^  \([0-9][0-9]*\) .*/\1/p' <<<"$help"); do
        grep -q "^\.B $code\$" <<<"$page" || fail "$prog.1 lacks the exit code $code (from --help)"
    done
    for var in $(grep -o 'KX507_[A-Z_]*' <<<"$help" | sort -u); do
        grep -q "$var" <<<"$page" || fail "$prog.1 lacks the variable $var (from --help)"
    done
done

step "manuals"
# Where the desktop entry starts the program, Help finds both manuals.
for pdf in QZ-HelpCHS.pdf QZ-HelpEN.pdf; do
    file=$root$(key Path)/$pdf
    [ -f "$file" ] || fail "$pdf is not in $(key Path)"
    [ "$(readlink -f "$root/usr/share/doc/kx507/$pdf")" = "$(readlink -f "$file")" ] \
        || fail "/usr/share/doc/kx507/$pdf does not lead to $(key Path)/$pdf"
    png=$tmp/${pdf%.pdf}
    pdftoppm -png -r 40 -f 1 -l 1 -singlefile "$file" "$png" || fail "pdftoppm $pdf"
    spread=$(convert "$png.png" -colorspace Gray -format '%[fx:standard_deviation]' info:)
    awk -v s="$spread" 'BEGIN { exit !(s > 0.02) }' || fail "the first page of $pdf is blank (spread $spread)"
    echo "    $pdf: first page rendered, grey spread $spread"
done
echo "--- package: $(basename "$deb") passed every check"
