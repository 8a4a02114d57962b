#!/usr/bin/env python3
"""Checks kx507-sim from outside: builds request frames itself and checks the
answers to a version query, a state query and a set request over TCP.

Usage: external_client.py PATH-TO-kx507-sim
Standard library only; shares no code with the program or the simulator.
"""
import os
import selectors
import signal
import socket
import subprocess
import sys
import time

TIMEOUT = 5.0


def xor(data):
    x = 0
    for b in data:
        x ^= b
    return x


def request(cmd, subject, link, nonce, payload=bytes(15)):
    body = bytes([cmd, link, nonce, 0, 0, subject, 1, len(payload)]) + payload
    return b"\x5a\x5a\x5a\xae" + body + bytes([xor(body), 0xAA])


def read_reply(sock):
    """One reply: skip to three 0x5A in a row, then Length + 14 bytes."""
    data = b""
    deadline = time.monotonic() + TIMEOUT

    def more():
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(1)
        if not chunk:
            raise AssertionError("connection closed before a whole reply")
        return chunk

    while not data.endswith(b"\x5a\x5a\x5a"):
        data += more()
    frame = b"\x5a\x5a\x5a"
    while len(frame) < 12 or len(frame) < frame[11] + 14:
        frame += more()
    return frame


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def check_reply(frame, req, code, subject):
    n = frame[11]
    check(len(frame) == n + 14, "frame length")
    check(n <= 100, "Length at most 100")
    check(frame[4] == code, "code 0x%02X, expected 0x%02X" % (frame[4], code))
    check(frame[5] == req[5], "link byte copied")
    check(frame[6] == req[6], "nonce copied")
    check(frame[8] == req[8], "echo byte copied")
    check(frame[9] == subject, "subject")
    check(frame[12 + n] == xor(frame[4:12 + n]), "XOR check")
    check(frame[13 + n] == 0xAA, "terminator")
    return frame[12:12 + n]


def start_simulator(binary, address):
    proc = subprocess.Popen([binary, "--tcp", address + ":0"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + TIMEOUT
    line = b""
    while time.monotonic() < deadline:
        if not sel.select(timeout=deadline - time.monotonic()):
            break
        line = proc.stdout.readline()
        if not line:
            break
        if line.startswith(b"kx507-sim: TCP "):
            return proc, int(line.rsplit(b":", 1)[1])
    proc.kill()
    proc.wait()
    raise AssertionError("kx507-sim did not start: %r" % line)


def main():
    binary = sys.argv[1]
    # A loopback address of its own, so parallel tests never collide.
    address = "127.0.%d.%d" % (100 + os.getpid() % 100, 1 + os.getpid() % 250)
    proc, port = start_simulator(binary, address)
    try:
        with socket.create_connection((address, port), timeout=TIMEOUT) as sock:
            # Version query, the worked example: nonce 0 on the serial link.
            req = request(0xA2, 1, 1, 0)
            check(req.hex() == "5a5a5aaea20100000001010f" + "00" * 15 + "acaa", "own frame builder")
            sock.sendall(req)
            payload = check_reply(read_reply(sock), req, 0x53, 1)
            check(payload[:9] == b"QZ-DV1.02", "version text %r" % payload)
            check(payload[14] == 1, "host flag in payload byte 14")

            # State query on the network link, sent one byte at a time.
            req = request(0xA2, 2, 3, 0x2A)
            for b in req:
                sock.sendall(bytes([b]))
            payload = check_reply(read_reply(sock), req, 0x53, 2)
            check(payload[0] == 0 and payload[1] == 1, "state A<->C, host: %r" % payload)

            # Set B<->C with carried bytes; the next state query gives them back.
            wanted = bytes([1, 1]) + bytes(range(0x20, 0x2D))
            req = request(0xA1, 2, 3, 7, wanted)
            check_reply(read_reply_after(sock, req), req, 0x51, 2)
            req = request(0xA2, 2, 3, 8)
            payload = check_reply(read_reply_after(sock, req), req, 0x53, 2)
            check(payload == wanted, "state after the set: %r" % payload)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise AssertionError("kx507-sim did not stop on SIGTERM")
    check(code == 0, "kx507-sim exit code %d" % code)
    print("external client: version, state and set answered correctly")


def read_reply_after(sock, req):
    sock.sendall(req)
    return read_reply(sock)


if __name__ == "__main__":
    try:
        main()
    except (AssertionError, OSError) as e:  # OSError: time-outs, refused connections
        print("external client: FAILED: %s" % (e or type(e).__name__))
        sys.exit(1)
