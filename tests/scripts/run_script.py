#!/usr/bin/env python3
"""Runs scripts/run.sh, the README's run command, on a finished build with the
window offscreen, and checks what it tells the user:

  busy port     another program listens on the simulator's TCP address:
                run.sh stops with the simulator's own error and a non-zero
                status, and never says that the simulator runs;
  serial port   the port it says to type is the /dev/pts/N that the
                simulator's link points to, not the link.

Usage: run_script.py PATH-TO-run.sh BUILD-DIR
Each run of run.sh has a process group of its own, ended after the case, also
when the case fails. Standard library only.
"""
import os
import re
import select
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

TIMEOUT = 60.0  # for every wait: a loaded machine and sanitizer builds

# This test's own loopback addresses.
BUSY_ADDRESS = "127.71.0.1"
SERIAL_ADDRESS = "127.71.0.2"


def check(cond, what, run=None):
    if not cond:
        if run is not None:
            what += "\n--- run.sh said:\n" + run.text()
        raise AssertionError(what)


def group_members(pgid):
    """The live (not zombie) processes of a process group."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # ended meanwhile
        # After the name: state, ppid, pgrp.
        if int(fields[2]) == pgid and fields[0] != "Z":
            pids.append(int(entry))
    return pids


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def wait_until(pred, deadline):
    while True:
        if pred():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)  # polling a condition, bounded by the deadline


class RunScript:
    """scripts/run.sh in a process group of its own; its output as it comes."""

    def __init__(self, script, build_dir, sim_tcp, pty_link):
        env = dict(os.environ)
        # No display at all: the window must start offscreen, and run.sh must
        # not start a virtual display for it.
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.update(KX507_BUILD_DIR=build_dir, KX507_SKIP_BUILD="1", KX507_SIM_TCP=sim_tcp,
                   KX507_SIM_PTY_LINK=pty_link, QT_QPA_PLATFORM="offscreen")
        self.proc = subprocess.Popen(["bash", script], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                     start_new_session=True)
        self.pgid = self.proc.pid
        self.output = b""
        self.eof = False

    def text(self):
        return self.output.decode(errors="replace")

    def _read(self, deadline):
        """More output; False at the end of it or at the deadline."""
        left = deadline - time.monotonic()
        if self.eof or left <= 0:
            return False
        ready, _, _ = select.select([self.proc.stdout], [], [], left)
        if not ready:
            return False
        chunk = os.read(self.proc.stdout.fileno(), 65536)
        if not chunk:
            self.eof = True
            return False
        self.output += chunk
        return True

    def wait_for(self, pattern, deadline):
        """The first match of `pattern` in the output; None at its end or the deadline."""
        while True:
            match = re.search(pattern, self.output)
            if match or not self._read(deadline):
                return match

    def wait_exit(self, deadline):
        """run.sh's exit status, once it ended and its output is closed; None at the deadline."""
        while self._read(deadline):
            pass
        try:
            return self.proc.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        """Ends every process of the group: SIGTERM, then SIGKILL past the deadline."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.pgid, sig)
            except ProcessLookupError:
                break
            if wait_until(lambda: not group_members(self.pgid), time.monotonic() + TIMEOUT / 3):
                break
        self.proc.wait(timeout=TIMEOUT)
        self.proc.stdout.close()
        check(not group_members(self.pgid), "processes of run.sh survived SIGKILL")


def busy_port(script, build_dir, workdir):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind((BUSY_ADDRESS, 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        sim_tcp = "%s:%d" % (BUSY_ADDRESS, port)
        link = os.path.join(workdir, "busy-pty")
        run = RunScript(script, build_dir, sim_tcp, link)
        try:
            deadline = time.monotonic() + TIMEOUT
            check(run.wait_for(rb"simulator on TCP|into the port list", deadline) is None,
                  "run.sh said the simulator was running", run)
            code = run.wait_exit(deadline)
            check(code is not None, "run.sh went on although the simulator could not start", run)
            check(code != 0, "run.sh ended with status 0", run)
            said = run.text()
            check("run.sh: the simulator did not start: kx507-sim: cannot listen on %s" % sim_tcp
                  in said, "the simulator's own error is not passed on", run)
            check("Address already in use" in said, "the cause is not named", run)
            check(not os.path.lexists(link), "a pty link was made")
            # run.sh ended its own processes: nothing of it is left to kill.
            check(wait_until(lambda: not group_members(run.pgid), time.monotonic() + TIMEOUT),
                  "processes of run.sh outlived it: %s"
                  % [process_name(p) for p in group_members(run.pgid)], run)
        finally:
            run.stop()


def serial_port(script, build_dir, workdir):
    link = os.path.join(workdir, "serial-pty")
    # Port 0: the simulator takes a free one, so parallel runs never collide.
    run = RunScript(script, build_dir, SERIAL_ADDRESS + ":0", link)
    try:
        deadline = time.monotonic() + TIMEOUT
        told = run.wait_for(rb"serial: type (\S+) into the port list", deadline)
        check(told is not None, "run.sh never said which port to type", run)
        typed = told.group(1).decode()
        said = run.text()
        running = re.search(r"simulator on TCP \S+ and on the serial port (\S+)\.", said)
        check(running is not None and running.group(1) == typed,
              "the serial port it names differs from the one to type", run)
        check(typed != link, "it says to type the link, not the terminal", run)
        check(typed.startswith("/dev/pts/"), "%s is not under /dev/pts" % typed, run)
        check(stat.S_ISCHR(os.stat(typed).st_mode), "%s is no character device" % typed, run)
        check(os.path.realpath(link) == typed, "the link points to %s, run.sh names %s"
              % (os.path.realpath(link), typed), run)
        # The simulator's own line may come after run.sh's.
        simulator = run.wait_for(rb"kx507-sim: pty (\S+) \(linked at %s\)"
                                 % re.escape(link.encode()), deadline)
        check(simulator is not None and simulator.group(1).decode() == typed,
              "the simulator serves another pseudo-terminal", run)
        # Then the window, offscreen: no display server was started for it.
        def names():
            return [process_name(p) for p in group_members(run.pgid)]

        check(wait_until(lambda: "kx507" in names(), deadline), "the window did not start", run)
        check("Xvfb" not in names(), "run.sh started a virtual display: %s" % names(), run)
    finally:
        run.stop()


def main():
    script, build_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    for program in ("sim/kx507-sim", "app/kx507"):
        check(os.access(os.path.join(build_dir, program), os.X_OK),
              "%s is not built in %s" % (program, build_dir))
    with tempfile.TemporaryDirectory(prefix="kx507-run-") as workdir:
        for name, case in (("busy port", busy_port), ("serial port", serial_port)):
            case(script, build_dir, workdir)
            print("run.sh, %s: ok" % name)


if __name__ == "__main__":
    try:
        main()
    except (AssertionError, OSError) as e:  # OSError: a path it names that is not there
        print("run.sh test: FAILED: %s" % (e or type(e).__name__))
        sys.exit(1)
