#!/usr/bin/env python3
"""The kernel rig: the serial and USB links through real Linux drivers, and
the bridge's service under systemd.

Two guests, one after the other, each a stock Debian kernel under QEMU (TCG,
no network device):
- drivers: an initramfs from a build folder and Debian packages runs the
  checks of guest-checks.sh. The serial link goes through QEMU's emulated FTDI
  adapter (xhci-hcd, usbserial, ftdi_sio) to a kx507-sim on a pseudo-terminal
  of this machine; the USB link through a HID gadget on dummy_hcd inside the
  guest (usbcore, usbhid, hidraw, libudev, hidapi).
- systemd: Debian 12's own systemd is PID 1 on a root disk made with
  debootstrap (cached, keyed on its package list), the build's Debian package
  is installed with dpkg -i, and systemd-checks.sh starts, reloads, stops and
  purges the bridge's units there.
Prints one line per check and a closing "N passed, M failed"; exits 1 when a
check failed or a guest did not run them all, with the reason.

Usage: rig.py BUILD-DIR     (packages: scripts/deps.sh; the package:
                             scripts/check-package.sh BUILD-DIR)
Environment: KX507_VM_CACHE    the downloaded kernel and udev packages and the
                               systemd guest's root disk
                               (default /var/cache/kx507-vm)
             KX507_VM_DEADLINE seconds for a guest, boot included (drivers
                               330, systemd 600)
             KX507_VM_GUESTS   the guests to run (default drivers,systemd)
             KX507_VM_ONLY     run only the checks whose names start so
                               (comma-separated, e.g. usb,access)
             KX507_VM_MIRROR   the Debian mirror for debootstrap
"""

import glob
import hashlib
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))

# Loaded in this order with their dependencies from each module's modinfo.
MODULES = ["xhci-pci", "ftdi_sio", "dummy_hcd", "libcomposite", "usb_f_hid", "usbhid", "hid-generic"]
# The systemd guest's root disk first (crc32c: ext4's checksums).
ROOT_MODULES = ["virtio_pci", "virtio_blk", "crc32c_generic", "ext4"]
PACKAGES = {  # what the cache must hold: the kernel, and udev unpacked (never installed here)
    "kernel": "linux-image-*-amd64_*.deb",
    "udev": "udev_*.deb",
    "systemd-shared": "libsystemd-shared_*.deb",
}
HOST_TOOLS = {"qemu-system-x86_64": "qemu-system-x86", "cpio": "cpio", "mosquitto": "mosquitto",
              "mosquitto_pub": "mosquitto-clients", "mosquitto_sub": "mosquitto-clients",
              "mosquitto_passwd": "mosquitto", "debootstrap": "debootstrap", "mkfs.ext4": "e2fsprogs",
              "openssl": "openssl"}
BUSYBOX = "/bin/busybox"  # busybox-static
SERIAL_DEVICE = "usb-serial,id=ftdi,chardev=ftdi0,bus=xhci.0"


class RigError(Exception):
    """A reason the rig cannot run: reported as a failure, never a skip."""


def log(text):
    print(text, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


# ------------------------------------------------------------ initramfs ---

def find_packages(cache):
    found = {}
    for name, pattern in PACKAGES.items():
        debs = glob.glob(os.path.join(cache, pattern))
        if not debs:
            raise RigError(f"no {pattern} in {cache}: run scripts/deps.sh (it downloads the "
                           "kernel and udev packages there through apt)")
        # The newest, if an older download is still there.
        found[name] = run(["sh", "-c", 'printf "%s\\n" "$@" | sort -V | tail -n 1', "-"] + debs).strip()
    return found


def unpack(deb, into):
    stamp = os.path.join(into, ".unpacked-" + os.path.basename(deb))
    if not os.path.exists(stamp):
        shutil.rmtree(into, ignore_errors=True)
        os.makedirs(into)
        run(["dpkg-deb", "-x", deb, into])
        open(stamp, "w").close()
    return into


class Initramfs:
    def __init__(self, root, lib_path):
        self.root = root
        self.lib_path = lib_path  # extra library folders for ldd (unpacked packages)
        self.unpacked = []        # (folder, prefix) pairs: unpacked files keep their paths

    def guest_path(self, host_path):
        for folder in self.unpacked:
            if host_path.startswith(folder + "/"):
                return host_path[len(folder):]
        return host_path

    def copy(self, src, dest):
        target = self.root + dest
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.realpath(src), target)

    def binary(self, src, dest):
        self.copy(src, dest)
        env = dict(os.environ, LD_LIBRARY_PATH=":".join(self.lib_path))
        out = subprocess.run(["ldd", src], capture_output=True, text=True, env=env).stdout
        for line in out.splitlines():
            if "not found" in line:
                raise RigError(f"{src}: library {line.split()[0]} not found (ldd)")
            m = re.search(r"(/\S+) \(0x", line)
            if m:
                lib = m.group(1)
                self.copy(lib, self.guest_path(lib))

    def busybox(self):
        self.copy(BUSYBOX, "/usr/bin/busybox")
        for applet in run([BUSYBOX, "--list"]).split():
            if applet not in ("busybox", "init", "linuxrc"):
                os.symlink("busybox", os.path.join(self.root, "usr/bin", applet))

    def modules(self, modules_dir, version, names):
        """The modules and those they need, with their load order for /init
        in /rig/modules.order."""
        order = module_order(modules_dir, names)
        for path in order:
            self.copy(os.path.join(modules_dir, path), f"/usr/lib/modules/{version}/{path}")
        with open(os.path.join(self.root, "rig/modules.order"), "w") as f:
            f.writelines(f"{version}/{p}\n" for p in order)

    def build(self, image):
        with open(image, "wb") as out:
            find = subprocess.Popen(["find", "."], cwd=self.root, stdout=subprocess.PIPE)
            subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=self.root, stdin=find.stdout,
                           stdout=out, check=True)
            find.wait()


def module_order(modules_dir, modules=MODULES):
    # The package has no modules.dep (depmod makes it on install): each
    # module names its dependencies in its own modinfo.
    by_name = {}
    for folder, _, files in os.walk(modules_dir):
        for f in files:
            if f.endswith(".ko"):
                by_name[f[:-3].replace("-", "_")] = os.path.relpath(os.path.join(folder, f), modules_dir)
    order = []

    def load(name):
        path = by_name.get(name.replace("-", "_"))
        if not path:
            raise RigError(f"module {name} is not in the kernel package")
        if path in order:
            return
        with open(os.path.join(modules_dir, path), "rb") as f:
            m = re.search(rb"\0depends=([^\0]*)\0", f.read())
        for dep in (m.group(1).decode().split(",") if m and m.group(1) else []):
            load(dep)
        order.append(path)

    for name in modules:
        load(name)
    return order


def make_initramfs(build, work, packages):
    kernel_dir = unpack(packages["kernel"], os.path.join(work, "kernel"))
    udev_dir = unpack(packages["udev"], os.path.join(work, "udev"))
    shared_dir = unpack(packages["systemd-shared"], os.path.join(work, "systemd-shared"))
    versions = os.listdir(os.path.join(kernel_dir, "lib/modules"))
    if len(versions) != 1:
        raise RigError(f"kernel package holds modules for {versions}")
    version = versions[0]
    vmlinuz = os.path.join(kernel_dir, "boot", "vmlinuz-" + version)

    root = os.path.join(work, "root")
    shutil.rmtree(root, ignore_errors=True)
    for d in ("usr/bin", "usr/sbin", "usr/lib", "usr/lib64", "etc", "proc", "sys", "dev", "run",
              "tmp", "root", "rig", "var/lib/mosquitto"):
        os.makedirs(os.path.join(root, d))
    for link in ("bin", "sbin", "lib", "lib64"):  # merged /usr, as Debian's
        os.symlink("usr/" + link, os.path.join(root, link))

    systemd_libs = [os.path.join(shared_dir, "usr/lib/x86_64-linux-gnu/systemd"),
                    os.path.join(shared_dir, "lib/x86_64-linux-gnu/systemd")]
    fs = Initramfs(root, systemd_libs)
    fs.unpacked = [shared_dir, udev_dir]

    fs.busybox()
    for name in ("kx507ctl", "kx507-bridge", "kx507-sim"):
        path = glob.glob(os.path.join(build, "*", name))
        if not path:
            raise RigError(f"{name} is not built in {build}")
        fs.binary(path[0], "/usr/bin/" + name)
    helper = os.path.join(build, "tests/vm/kx507-vm-device")
    if not os.path.exists(helper):
        raise RigError(f"{helper} is not built")
    fs.binary(helper, "/usr/bin/kx507-vm-device")
    for tool in ("mosquitto", "mosquitto_pub", "mosquitto_sub"):
        fs.binary(shutil.which(tool), "/usr/bin/" + tool)
    # systemd-udevd and udevadm are one program that looks at its name.
    udevadm = next((p for p in (os.path.join(udev_dir, "bin/udevadm"), os.path.join(udev_dir, "usr/bin/udevadm"))
                    if os.path.exists(p)), None)
    if not udevadm:
        raise RigError(f"no udevadm in {packages['udev']}")
    fs.binary(udevadm, "/usr/bin/udevadm")
    fs.binary(udevadm, "/usr/lib/systemd/systemd-udevd")
    for rules in ("lib/udev", "usr/lib/udev"):
        if os.path.isdir(os.path.join(udev_dir, rules)):
            shutil.copytree(os.path.join(udev_dir, rules), os.path.join(root, "usr/lib/udev"),
                            dirs_exist_ok=True, symlinks=True)

    modules_dir = os.path.join(kernel_dir, "lib/modules", version)
    fs.modules(modules_dir, version, MODULES)
    for index in glob.glob(os.path.join(modules_dir, "modules.*")):
        fs.copy(index, f"/usr/lib/modules/{version}/{os.path.basename(index)}")

    fs.copy(os.path.join(HERE, "guest-init.sh"), "/init")
    fs.copy(os.path.join(HERE, "guest-checks.sh"), "/rig/checks.sh")
    fs.copy(os.path.join(HERE, "rig-lib.sh"), "/rig/lib.sh")
    fs.copy(os.path.join(SOURCE, "packaging/70-kx507.rules"), "/rig/70-kx507.rules")
    files = {
        "etc/passwd": "root:x:0:0:root:/root:/bin/sh\nkxuser:x:1000:1000:rig user:/tmp:/bin/sh\n"
                      "mosquitto:x:101:101::/var/lib/mosquitto:/bin/false\n",
        "etc/group": "root:x:0:\ntty:x:5:\nkmem:x:15:\ndialout:x:20:\ndisk:x:6:\naudio:x:29:\n"
                     "video:x:44:\nplugdev:x:46:kxuser\ninput:x:101:\nrender:x:102:\nkvm:x:103:\n"
                     "sgx:x:104:\nmosquitto:x:105:\nkxuser:x:1000:\n",
        "etc/nsswitch.conf": "passwd: files\ngroup: files\nshadow: files\nhosts: files\n",
        "etc/hosts": "127.0.0.1 localhost\n",
    }
    for name, text in files.items():
        with open(os.path.join(root, name), "w") as f:
            f.write(text)
    image = os.path.join(work, "initrd.cpio")
    fs.build(image)
    return vmlinuz, image


# --------------------------------------------------------- systemd guest ---

# The root disk of the systemd guest: Debian 12 as debootstrap makes it, with
# the package's own dependencies (from its Depends) added at make time.
ROOT_PACKAGES = ["systemd", "udev", "mosquitto", "mosquitto-clients"]
ROOT_RECIPE = "1"  # part of the cache key: raise it when make_root_disk changes
# Units the guest does without (masked at each run): timers, gettys, a
# first-boot dialogue.
ROOT_MASKED = ["apt-daily.timer", "apt-daily-upgrade.timer", "dpkg-db-backup.timer", "e2scrub_all.timer",
               "fstrim.timer", "e2scrub_reap.service", "getty@tty1.service", "serial-getty@ttyS0.service",
               "systemd-pstore.service", "systemd-firstboot.service", "systemd-timesyncd.service",
               "getty-static.service", "getty.target"]


def as_root(cmd, **kw):
    return run(([] if os.geteuid() == 0 else ["sudo", "-n"]) + cmd, **kw)


def find_deb(build):
    debs = glob.glob(os.path.join(build, "kx507_*_amd64.deb"))
    if not debs:
        raise RigError(f"no kx507_*_amd64.deb in {build}: scripts/check-package.sh {build} builds it")
    return max(debs, key=os.path.getmtime)


def deb_depends(deb):
    names = []
    for item in run(["dpkg-deb", "-f", deb, "Depends"]).split(","):
        first = item.split("|")[0].split()
        if first:
            names.append(first[0].split(":")[0])
    return names


def make_root_disk(cache, work, deb):
    packages = sorted(set(ROOT_PACKAGES + deb_depends(deb)))
    key = hashlib.sha256((ROOT_RECIPE + " " + " ".join(packages)).encode()).hexdigest()[:16]
    image = os.path.join(cache, f"systemd-root-{key}.img")
    if os.path.exists(image):
        return image
    t0 = time.monotonic()
    log(f"vm systemd: making the root disk {image} (debootstrap, once for this package list)")
    folder = os.path.join(work, "debootstrap")
    as_root(["rm", "-rf", folder])
    mirror = os.environ.get("KX507_VM_MIRROR", "http://deb.debian.org/debian")
    try:
        as_root(["debootstrap", "--variant=minbase", "--include=" + ",".join(packages), "bookworm", folder, mirror])
    except subprocess.CalledProcessError as e:
        raise RigError(f"debootstrap failed: {(e.stdout or '')[-600:]} {(e.stderr or '')[-600:]}")
    as_root(["sh", "-ec", """
        cd "$1"
        rm -rf var/cache/apt/*.bin var/cache/apt/archives/*.deb var/lib/apt/lists/* \
            usr/share/doc/* usr/share/locale/* usr/share/man/*
        echo kx507-rig >etc/hostname
        printf '127.0.0.1 localhost\n127.0.1.1 kx507-rig\n' >etc/hosts
        """, "-", folder])
    size = int(as_root(["du", "-s", "-m", folder]).split()[0])
    tmp = image + ".tmp"
    as_root(["mkfs.ext4", "-q", "-F", "-L", "kx507root", "-d", folder, tmp, f"{size + size // 3 + 512}M"])
    as_root(["sh", "-c", 'rm -f "$1"/systemd-root-*.img && mv "$2" "$3"', "-", cache, tmp, image])
    as_root(["rm", "-rf", folder])
    log(f"vm systemd: root disk made in {time.monotonic() - t0:.0f} s ({size} MiB of files)")
    return image


def make_tls_files(folder):
    """A CA, the broker's certificate for 127.0.0.1 and the bridge's client
    certificate: the rig's own, made afresh."""
    os.makedirs(folder, exist_ok=True)

    def ssl(*args):
        run(["openssl"] + list(args), cwd=folder)

    ssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
        "-subj", "/CN=kx507 rig CA", "-keyout", "ca.key", "-out", "ca.crt")
    for name, ext in (("broker", "subjectAltName=IP:127.0.0.1"), ("bridge", "extendedKeyUsage=clientAuth")):
        ssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-subj", f"/CN=kx507 rig {name}", "-keyout", f"{name}.key", "-out", f"{name}.csr")
        with open(os.path.join(folder, f"{name}.ext"), "w") as f:
            f.write(ext + "\n")
        ssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.crt")


def make_systemd_initramfs(build, work, kernel_dir, version, deb):
    root = os.path.join(work, "initramfs")
    shutil.rmtree(root, ignore_errors=True)
    for d in ("usr/bin", "usr/lib", "proc", "sys", "dev", "newroot", "rig/etc/systemd/system",
              "rig/etc/mosquitto/conf.d"):
        os.makedirs(os.path.join(root, d))
    for link, target in (("bin", "usr/bin"), ("sbin", "usr/bin"), ("lib", "usr/lib")):
        os.symlink(target, os.path.join(root, link))
    fs = Initramfs(root, [])
    fs.busybox()
    fs.modules(os.path.join(kernel_dir, "lib/modules", version), version, ROOT_MODULES + MODULES)
    fs.copy(os.path.join(HERE, "systemd-init.sh"), "/init")
    fs.copy(os.path.join(HERE, "systemd-checks.sh"), "/rig/checks.sh")
    fs.copy(os.path.join(HERE, "rig-lib.sh"), "/rig/lib.sh")
    fs.copy(os.path.join(HERE, "kx507-rig.service"), "/rig/etc/systemd/system/kx507-rig.service")
    for unit in ROOT_MASKED:
        os.symlink("/dev/null", os.path.join(root, "rig/etc/systemd/system", unit))
    wants = os.path.join(root, "rig/etc/systemd/system/multi-user.target.wants")
    os.makedirs(wants)
    os.symlink("/etc/systemd/system/kx507-rig.service", os.path.join(wants, "kx507-rig.service"))
    fs.copy(deb, "/rig/" + os.path.basename(deb))
    helper = os.path.join(build, "tests/vm/kx507-vm-device")
    if not os.path.exists(helper):
        raise RigError(f"{helper} is not built")
    fs.copy(helper, "/rig/kx507-vm-device")  # its libraries are the root's
    # The broker: anonymous on 1883, a password on 1884, a password and a
    # client certificate over TLS on 8883.
    tls = os.path.join(work, "tls")
    make_tls_files(tls)
    for name in ("ca.crt", "broker.crt", "broker.key", "bridge.crt", "bridge.key"):
        os.chmod(os.path.join(tls, name), 0o644)  # the broker reads its key as its own user
        fs.copy(os.path.join(tls, name), "/rig/tls/" + name)
    passwd = os.path.join(work, "mosquitto.passwd")
    if os.path.exists(passwd):
        os.unlink(passwd)
    run(["mosquitto_passwd", "-b", "-c", passwd, "rig", "rig-secret"])
    fs.copy(passwd, "/rig/etc/mosquitto/rig.passwd")
    with open(os.path.join(root, "rig/etc/mosquitto/conf.d/rig.conf"), "w") as f:
        f.write("per_listener_settings true\n"
                "listener 1883 127.0.0.1\nallow_anonymous true\n"
                "listener 1884 127.0.0.1\nallow_anonymous false\npassword_file /etc/mosquitto/rig.passwd\n"
                "listener 8883 127.0.0.1\nallow_anonymous false\npassword_file /etc/mosquitto/rig.passwd\n"
                "cafile /rig/tls/ca.crt\ncertfile /rig/tls/broker.crt\nkeyfile /rig/tls/broker.key\n"
                "require_certificate true\n")
    image = os.path.join(work, "initrd.cpio")
    fs.build(image)
    return image


def run_systemd_guest(build, work, cache, packages, deadline):
    t0 = time.monotonic()
    deb = find_deb(build)
    disk = make_root_disk(cache, work, deb)
    kernel_dir = unpack(packages["kernel"], os.path.join(os.path.dirname(work), "kernel"))
    version = os.listdir(os.path.join(kernel_dir, "lib/modules"))[0]
    vmlinuz = os.path.join(kernel_dir, "boot", "vmlinuz-" + version)
    initrd = make_systemd_initramfs(build, work, kernel_dir, version, deb)
    log(f"vm systemd: {os.path.basename(deb)} on {os.path.basename(disk)}, ready in {time.monotonic() - t0:.0f} s")
    guest = Guest("systemd", work)
    sim = Sim(build, os.path.join(work, "sim.log"))
    try:
        return guest.run(vmlinuz, initrd, "rdinit=/init systemd.firstboot=off", [
            "-drive", f"file={disk},format=raw,if=virtio,snapshot=on",
            "-device", "qemu-xhci,id=xhci",
            "-chardev", f"serial,id=ftdi0,path={sim.pty}",
            "-device", SERIAL_DEVICE,
        ], deadline, {}, memory="1536")
    finally:
        sim.stop()


# ---------------------------------------------------------------- guest ---

class Sim:
    """kx507-sim on a pseudo-terminal of this machine: the far end of the FTDI."""

    def __init__(self, build, logfile):
        self.proc = subprocess.Popen([os.path.join(build, "sim/kx507-sim"), "--no-tcp", "--pty"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.log = open(logfile, "w")
        self.pty = None
        for line in self.proc.stdout:
            self.log.write(line)
            m = re.match(r"kx507-sim: pty (/dev/pts/\d+)", line)
            if m:
                self.pty = m.group(1)
                break
        if not self.pty:
            raise RigError("kx507-sim did not start on a pseudo-terminal")
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.proc.stdout:
            self.log.write(line)
            self.log.flush()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Monitor:
    def __init__(self, path, logfile):
        self.path = path
        self.sock = None
        self.log = open(logfile, "w")

    def command(self, text):
        if self.sock is None:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.connect(self.path)
            self.sock.settimeout(0.5)
        self.sock.sendall((text + "\n").encode())
        self.log.write(f"> {text}\n")
        try:
            self.log.write(self.sock.recv(65536).decode(errors="replace"))
        except socket.timeout:
            pass
        self.log.flush()


def tail(path, lines=25):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return "(no console output)\n"


class Guest:
    """One QEMU guest: its logs in a folder of its own, its report read from
    its second serial port."""

    def __init__(self, name, work):
        self.name = name
        self.work = work
        os.makedirs(work, exist_ok=True)
        self.console = os.path.join(work, "console.log")
        self.report = os.path.join(work, "report.log")
        self.monitor_path = os.path.join(work, "monitor.sock")
        for p in (self.console, self.report, self.monitor_path):
            if os.path.exists(p):
                os.unlink(p)
        self.monitor = Monitor(self.monitor_path, os.path.join(work, "monitor.log"))

    def run(self, vmlinuz, initrd, append, devices, deadline, actions, memory="1024"):
        # no_timer_check: on a loaded machine the emulated timer can miss the
        # kernel's IO-APIC check, which then panics.
        # mitigations=off: page-table isolation alone makes every system call of
        # the emulated guest flush its TLB.
        append = "console=ttyS0 panic=-1 loglevel=4 no_timer_check mitigations=off " + append
        if os.environ.get("KX507_VM_ONLY"):  # the kernel hands it to /init
            append += " KX507_VM_ONLY=" + os.environ["KX507_VM_ONLY"]
        qemu_log = os.path.join(self.work, "qemu.log")
        qemu = subprocess.Popen([
            "qemu-system-x86_64", "-machine", "pc", "-accel", "tcg", "-m", memory, "-smp", "1",
            "-display", "none", "-no-reboot", "-nic", "none", "-no-user-config", "-nodefaults",
            "-kernel", vmlinuz, "-initrd", initrd,
            "-append", append,
            "-serial", "file:" + self.console, "-serial", "file:" + self.report,
            "-monitor", f"unix:{self.monitor_path},server=on,wait=off",
        ] + devices, stdin=subprocess.DEVNULL, stdout=open(qemu_log, "w"), stderr=subprocess.STDOUT)
        prefix = f"vm {self.name}:"
        start = time.monotonic()
        plan, results, started, done = [], {}, {}, False
        boot_seconds = None
        seen = 0
        failure = None
        try:
            while not done:
                now = time.monotonic() - start
                if qemu.poll() is not None:
                    failure = f"the guest stopped (QEMU exit {qemu.returncode}) before its checks were done"
                    break
                if now > deadline:
                    failure = f"the guest did not finish within {deadline} s"
                    break
                try:
                    with open(self.report, "rb") as f:
                        f.seek(seen)
                        data = f.read()
                except FileNotFoundError:
                    data = b""
                end = data.rfind(b"\n")
                if end < 0:
                    time.sleep(0.1)
                    continue
                seen += end + 1
                for raw in data[:end].decode(errors="replace").splitlines():
                    line = raw.strip("\r")
                    if not line.startswith("RIG "):
                        continue
                    kind, _, rest = line[4:].partition(" ")
                    if kind == "PLAN":
                        plan = rest.split()
                        boot_seconds = now
                        log(f"{prefix} guest up after {now:.0f} s, {len(plan)} checks")
                    elif kind == "START":
                        started[rest] = now
                    elif kind in ("PASS", "FAIL"):
                        name, _, why = rest.partition(": ")
                        took = now - started.get(name, now)
                        results[name] = (kind, why)
                        log(f"{prefix} {kind} {name} ({took:.1f} s)" + (f": {why}" if why else ""))
                    elif kind == "INFO":
                        log(f"{prefix}      {rest}")
                    elif kind == "ASK":
                        log(f"{prefix}      host: {rest}")
                        if rest in actions:
                            actions[rest]()
                    elif kind == "DONE":
                        done = True
            if done:
                try:
                    qemu.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    pass
        finally:
            if qemu.poll() is None:
                qemu.kill()
                qemu.wait()

        total = time.monotonic() - start
        if not plan and not results:
            failure = (failure or "no report") + ": the guest did not boot"
        if failure:
            log(f"{prefix} {failure}; last lines of the guest console ({self.console}):")
            log(tail(self.console))
            if os.path.getsize(qemu_log):
                log(f"{prefix} QEMU said:\n" + tail(qemu_log, 10))
        for name in plan:
            if name not in results:
                results[name] = ("FAIL", "not run: " + (failure or "the guest ended early"))
                log(f"{prefix} FAIL {name}: {results[name][1]}")
        if not plan and not results:
            results["boot"] = ("FAIL", failure)
        log(f"{prefix} boot {boot_seconds or 0:.0f} s, guest {total:.0f} s; logs in {self.work}")
        return {f"{self.name}.{name}": result for name, result in results.items()}


def run_drivers_guest(build, work, packages, deadline):
    t0 = time.monotonic()
    vmlinuz, initrd = make_initramfs(build, work, packages)
    log(f"vm drivers: initramfs {os.path.getsize(initrd) >> 20} MiB from "
        f"{os.path.basename(packages['kernel'])} in {time.monotonic() - t0:.0f} s")
    guest = Guest("drivers", work)
    sim = Sim(build, os.path.join(work, "sim.log"))
    try:
        actions = {
            "toggle-serial": lambda: sim.proc.send_signal(signal.SIGUSR1),
            "unplug-serial": lambda: guest.monitor.command("device_del ftdi"),
            "plug-serial": lambda: guest.monitor.command("device_add " + SERIAL_DEVICE),
        }
        return guest.run(vmlinuz, initrd, "rdinit=/init", [
            "-device", "qemu-xhci,id=xhci",
            "-chardev", f"serial,id=ftdi0,path={sim.pty}",
            "-device", SERIAL_DEVICE,
        ], deadline, actions)
    finally:
        sim.stop()


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    # Stopped, the rig still ends its guest and simulator (the finally blocks).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    build = os.path.abspath(sys.argv[1])
    work = os.path.join(build, "vm")
    os.makedirs(work, exist_ok=True)
    cache = os.environ.get("KX507_VM_CACHE", "/var/cache/kx507-vm")
    deadlines = {"drivers": 330, "systemd": 600}
    if os.environ.get("KX507_VM_DEADLINE"):
        deadlines = dict.fromkeys(deadlines, float(os.environ["KX507_VM_DEADLINE"]))
    guests = os.environ.get("KX507_VM_GUESTS", "drivers,systemd").split(",")
    t0 = time.monotonic()
    results = {}
    try:
        missing = [f"{tool} (package {pkg})" for tool, pkg in HOST_TOOLS.items() if not shutil.which(tool)]
        if not os.path.exists(BUSYBOX) or "statically linked" not in run(["file", "-L", BUSYBOX]):
            missing.append(f"{BUSYBOX}, statically linked (package busybox-static)")
        if missing:
            raise RigError("missing: " + ", ".join(missing) + ": run scripts/deps.sh")
        packages = find_packages(cache)
        for name in guests:
            try:
                if name == "drivers":
                    results.update(run_drivers_guest(build, work, packages, deadlines[name]))
                elif name == "systemd":
                    results.update(run_systemd_guest(build, os.path.join(work, "systemd"), cache, packages,
                                                     deadlines[name]))
                else:
                    raise RigError(f"no guest named {name} (KX507_VM_GUESTS: drivers, systemd)")
            except (RigError, subprocess.CalledProcessError, OSError) as e:
                reason = e.stderr.strip() if isinstance(e, subprocess.CalledProcessError) and e.stderr else str(e)
                log(f"vm {name}: FAIL rig: {reason}")
                results[f"{name}.rig"] = ("FAIL", reason)
    except RigError as e:
        log(f"vm: FAIL rig: {e}")
        results["rig"] = ("FAIL", str(e))
    passed = sum(1 for kind, _ in results.values() if kind == "PASS")
    failed = len(results) - passed
    cpu = resource.getrusage(resource.RUSAGE_CHILDREN)
    log(f"vm: whole rig {time.monotonic() - t0:.0f} s (processor time {cpu.ru_utime + cpu.ru_stime:.0f} s)")
    log(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
