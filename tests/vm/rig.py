#!/usr/bin/env python3
"""The kernel rig: the serial and USB links through real Linux drivers.

Builds an initramfs from a build folder and Debian packages, boots a stock
Debian kernel under QEMU (TCG, no network device) and runs the checks of
guest-checks.sh inside it. The serial link goes through QEMU's emulated FTDI
adapter (xhci-hcd, usbserial, ftdi_sio) to a kx507-sim on a pseudo-terminal of
this machine; the USB link through a HID gadget on dummy_hcd inside the guest
(usbcore, usbhid, hidraw, libudev, hidapi). Prints one line per check and a
closing "N passed, M failed"; exits 1 when a check failed or the guest did not
run them all, with the reason.

Usage: rig.py BUILD-DIR     (packages: scripts/deps.sh)
Environment: KX507_VM_CACHE    the downloaded kernel and udev packages
                               (default /var/cache/kx507-vm)
             KX507_VM_DEADLINE seconds for the guest, boot included (330)
             KX507_VM_ONLY     run only the checks whose names start so
                               (comma-separated, e.g. usb,access)
"""

import glob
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

# Loaded in this order with their dependencies from modules.dep.
MODULES = ["xhci-pci", "ftdi_sio", "dummy_hcd", "libcomposite", "usb_f_hid", "usbhid", "hid-generic"]
PACKAGES = {  # what the cache must hold: the kernel, and udev unpacked (never installed here)
    "kernel": "linux-image-*-amd64_*.deb",
    "udev": "udev_*.deb",
    "systemd-shared": "libsystemd-shared_*.deb",
}
HOST_TOOLS = {"qemu-system-x86_64": "qemu-system-x86", "cpio": "cpio", "mosquitto": "mosquitto",
              "mosquitto_pub": "mosquitto-clients", "mosquitto_sub": "mosquitto-clients"}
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

    def build(self, image):
        with open(image, "wb") as out:
            find = subprocess.Popen(["find", "."], cwd=self.root, stdout=subprocess.PIPE)
            subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=self.root, stdin=find.stdout,
                           stdout=out, check=True)
            find.wait()


def module_order(modules_dir):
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

    for name in MODULES:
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

    fs.copy(BUSYBOX, "/usr/bin/busybox")
    for applet in run([BUSYBOX, "--list"]).split():
        if applet not in ("busybox", "init", "linuxrc"):
            os.symlink("busybox", os.path.join(root, "usr/bin", applet))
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
    order = module_order(modules_dir)
    for path in order:
        fs.copy(os.path.join(modules_dir, path), f"/usr/lib/modules/{version}/{path}")
    for index in glob.glob(os.path.join(modules_dir, "modules.*")):
        fs.copy(index, f"/usr/lib/modules/{version}/{os.path.basename(index)}")
    with open(os.path.join(root, "rig/modules.order"), "w") as f:
        f.writelines(f"{version}/{p}\n" for p in order)

    fs.copy(os.path.join(HERE, "guest-init.sh"), "/init")
    fs.copy(os.path.join(HERE, "guest-checks.sh"), "/rig/checks.sh")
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


def boot_and_check(build, work, vmlinuz, initrd, deadline):
    console = os.path.join(work, "console.log")
    report = os.path.join(work, "report.log")
    monitor_path = os.path.join(work, "monitor.sock")
    for p in (console, report, monitor_path):
        if os.path.exists(p):
            os.unlink(p)
    sim = Sim(build, os.path.join(work, "sim.log"))
    # no_timer_check: on a loaded machine the emulated timer can miss the
    # kernel's IO-APIC check, which then panics.
    # mitigations=off: page-table isolation alone makes every system call of
    # the emulated guest flush its TLB.
    append = "console=ttyS0 rdinit=/init panic=-1 loglevel=4 no_timer_check mitigations=off"
    if os.environ.get("KX507_VM_ONLY"):  # the kernel hands it to /init
        append += " KX507_VM_ONLY=" + os.environ["KX507_VM_ONLY"]
    qemu = subprocess.Popen([
        "qemu-system-x86_64", "-machine", "pc", "-accel", "tcg", "-m", "1024", "-smp", "1",
        "-display", "none", "-no-reboot", "-nic", "none", "-no-user-config", "-nodefaults",
        "-kernel", vmlinuz, "-initrd", initrd,
        "-append", append,
        "-serial", "file:" + console, "-serial", "file:" + report,
        "-monitor", f"unix:{monitor_path},server=on,wait=off",
        "-device", "qemu-xhci,id=xhci",
        "-chardev", f"serial,id=ftdi0,path={sim.pty}",
        "-device", SERIAL_DEVICE,
    ], stdin=subprocess.DEVNULL, stdout=open(os.path.join(work, "qemu.log"), "w"), stderr=subprocess.STDOUT)
    monitor = Monitor(monitor_path, os.path.join(work, "monitor.log"))
    actions = {
        "toggle-serial": lambda: sim.proc.send_signal(signal.SIGUSR1),
        "unplug-serial": lambda: monitor.command("device_del ftdi"),
        "plug-serial": lambda: monitor.command("device_add " + SERIAL_DEVICE),
    }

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
                with open(report, "rb") as f:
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
                    log(f"vm: guest up after {now:.0f} s, {len(plan)} checks")
                elif kind == "START":
                    started[rest] = now
                elif kind in ("PASS", "FAIL"):
                    name, _, why = rest.partition(": ")
                    took = now - started.get(name, now)
                    results[name] = (kind, why)
                    log(f"vm: {kind} {name} ({took:.1f} s)" + (f": {why}" if why else ""))
                elif kind == "INFO":
                    log(f"vm:      {rest}")
                elif kind == "ASK":
                    log(f"vm:      host: {rest}")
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
        sim.stop()

    total = time.monotonic() - start
    if not plan:
        failure = (failure or "no report") + ": the guest did not boot"
    if failure:
        log(f"vm: {failure}; last lines of the guest console ({console}):")
        log(tail(console))
        qemu_log = os.path.join(work, "qemu.log")
        if os.path.getsize(qemu_log):
            log("vm: QEMU said:\n" + tail(qemu_log, 10))
    for name in plan:
        if name not in results:
            results[name] = ("FAIL", "not run: " + (failure or "the guest ended early"))
            log(f"vm: FAIL {name}: {results[name][1]}")
    if not plan:
        results["boot"] = ("FAIL", failure)
    return results, boot_seconds, total


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    work = os.path.join(build, "vm")
    os.makedirs(work, exist_ok=True)
    cache = os.environ.get("KX507_VM_CACHE", "/var/cache/kx507-vm")
    deadline = float(os.environ.get("KX507_VM_DEADLINE", "330"))
    t0 = time.monotonic()
    try:
        missing = [f"{tool} (package {pkg})" for tool, pkg in HOST_TOOLS.items() if not shutil.which(tool)]
        if not os.path.exists(BUSYBOX) or "statically linked" not in run(["file", "-L", BUSYBOX]):
            missing.append(f"{BUSYBOX}, statically linked (package busybox-static)")
        if missing:
            raise RigError("missing: " + ", ".join(missing) + ": run scripts/deps.sh")
        packages = find_packages(cache)
        vmlinuz, initrd = make_initramfs(build, work, packages)
        log(f"vm: initramfs {os.path.getsize(initrd) >> 20} MiB from {os.path.basename(packages['kernel'])} "
            f"in {time.monotonic() - t0:.0f} s")
        results, boot, total = boot_and_check(build, work, vmlinuz, initrd, deadline)
    except (RigError, subprocess.CalledProcessError, OSError) as e:
        reason = e.stderr.strip() if isinstance(e, subprocess.CalledProcessError) and e.stderr else str(e)
        log(f"vm: FAIL rig: {reason}")
        log("0 passed, 1 failed")
        return 1
    passed = sum(1 for kind, _ in results.values() if kind == "PASS")
    failed = len(results) - passed
    cpu = resource.getrusage(resource.RUSAGE_CHILDREN)
    log(f"vm: boot {boot or 0:.0f} s, guest {total:.0f} s, whole rig {time.monotonic() - t0:.0f} s "
        f"(processor time {cpu.ru_utime + cpu.ru_stime:.0f} s); logs in {work}")
    log(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
