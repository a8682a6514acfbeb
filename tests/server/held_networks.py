#!/usr/bin/env python3
"""Connections held from 20 loopback /24s leave room for a client from elsewhere.

Two addresses in each of 127.0.1.0/24 .. 127.0.20.0/24 open 64 connections each, each sending
a partial request head and then a byte a second, and reopening when cut. Meanwhile a fresh
client (127.0.0.1, a /24 that holds nothing) asks eight times: at least seven answers must
come within a second each.
Usage: held_networks.py TARNVALE_SERVER_BINARY
"""
import os
import re
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time

NETWORKS = 20
ADDRESSES = 2
PER_ADDRESS = 64
ASKS = 8
TARGET = b"/tarnvale/pcmods2.txt"


def start_server(binary, folder):
    subprocess.run([binary, "demo", folder], check=True, stdout=subprocess.DEVNULL)
    server = subprocess.Popen(
        [binary, "--catalogue", folder, "--listen", "127.0.0.1:0", "--no-access-log"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = server.stdout.readline().decode()
    match = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
    if not match:
        server.kill()
        sys.exit("the service did not start: " + line)
    return server, int(match.group(1))


class Holders:
    """Connections that each hold a half-sent request, reopened when cut."""

    def __init__(self, port):
        self.port = port
        self.selector = selectors.DefaultSelector()
        self.sources = [("127.0.%d.%d" % (n, a + 1))
                        for n in range(1, NETWORKS + 1) for a in range(ADDRESSES)]
        self.slots = {}  # socket -> source
        self.waiting = []  # (when, source): reopen then
        for source in self.sources:
            for _ in range(PER_ADDRESS):
                self.open(source)

    def open(self, source):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.bind((source, 0))
        try:
            s.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            self.waiting.append((time.monotonic() + 1, source))
            return
        try:
            s.send(b"GET " + TARGET + b" HTTP/1.1\r\nHost: x\r\nX-Slow: ")
        except OSError:
            pass  # not connected yet: the trickle sends later
        self.slots[s] = source
        self.selector.register(s, selectors.EVENT_READ)

    def cut(self, s):
        source = self.slots.pop(s)
        self.selector.unregister(s)
        s.close()
        self.waiting.append((time.monotonic() + 1, source))

    def run(self, seconds):
        """Trickles a byte a second on each, reopens the cut ones, for about `seconds`."""
        end = time.monotonic() + seconds
        next_trickle = time.monotonic()
        while time.monotonic() < end:
            for key, _ in self.selector.select(timeout=0.05):
                try:
                    if not key.fileobj.recv(4096):
                        self.cut(key.fileobj)
                except OSError:
                    self.cut(key.fileobj)
            now = time.monotonic()
            if now >= next_trickle:
                next_trickle = now + 1
                for s in list(self.slots):
                    try:
                        s.send(b"a")
                    except BlockingIOError:
                        pass
                    except OSError:
                        self.cut(s)
            due = [w for w in self.waiting if w[0] <= now]
            self.waiting = [w for w in self.waiting if w[0] > now]
            for _, source in due:
                self.open(source)


def ask(port):
    """Seconds the fresh client waited for a whole answer; None when it got none in a second."""
    began = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1, source_address=("127.0.0.1", 0)) as s:
            s.sendall(b"GET " + TARGET + b" HTTP/1.0\r\n\r\n")
            reply = b""
            while True:
                left = 1 - (time.monotonic() - began)
                if left <= 0:
                    return None
                s.settimeout(left)
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
    except OSError as e:
        print("ask: %s after %.3f s" % (e, time.monotonic() - began))
        return None
    if not reply.startswith(b"HTTP/1.1 200"):
        print("ask: %r after %.3f s" % (reply[:40], time.monotonic() - began))
        return None
    return time.monotonic() - began


def main():
    binary = sys.argv[1]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = NETWORKS * ADDRESSES * PER_ADDRESS + 512
    if hard != resource.RLIM_INFINITY and hard < want:
        sys.exit("needs %d descriptors, the hard limit is %d" % (want, hard))
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
    folder = tempfile.mkdtemp()
    server, port = start_server(binary, os.path.join(folder, "catalogue"))
    try:
        holders = Holders(port)
        holders.run(3)
        answered = []
        for _ in range(ASKS):
            answered.append(ask(port))
            holders.run(1.5)
        print("held connections: %d; fresh client answered %d of %d within a second: %s" % (
            len(holders.slots), sum(a is not None for a in answered), ASKS,
            ", ".join("-" if a is None else "%.3f s" % a for a in answered)))
        ok = sum(a is not None for a in answered) >= ASKS - 1
    finally:
        server.terminate()
        server.wait(timeout=30)
        shutil.rmtree(folder, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
