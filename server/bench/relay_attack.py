#!/usr/bin/env python3
"""The relay under attack, measured: a well-behaved pair of pilots keeps connecting and exchanging
States while other clients send a fragment that announces 2^64-1 bytes, flood pings without
reading, hold 256 slow keep-alive sockets, and try to squat a pilot's id after a restart.

Reports the pair's State latency (median, p99), how often it connected, and the relay's peak
resident memory. Loopback only, bounded in time. Run by hand:

    server/bench/relay_attack.py --relay build/server/corvane-relay --seconds 20
"""

import argparse
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

KEYS = {"ORB-PAIR-AAAA-AAAA": "Pair A", "ORB-PAIR-BBBB-BBBB": "Pair B",
        "ORB-EVIL-FRAG-0001": "Frag", "ORB-EVIL-PING-0002": "Ping", "ORB-EVIL-SQUA-0003": "Squat"}


def state(sender, seq, sent_at, lat=47.0, lon=8.0):
    """A State packet (89 bytes: no missiles) whose time field carries the send instant."""
    body = struct.pack("<IIdddd ffff BB", sender, seq, sent_at, lat, lon, 1000.0, 0, 0, 0, 0, 0, 0)
    return b"XPCV\x01\x01" + body + bytes(10 + 6 + 8) + b"\x00"


def frame(op, payload, fin=True):
    head = bytes([(0x80 if fin else 0) | op])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    key = b"\x01\x02\x03\x04"
    return head + key + bytes(b ^ key[i & 3] for i, b in enumerate(payload))


def upgrade(port, key, sender, timeout=5.0, sim=1):
    """A WebSocket connection after its 101, or the HTTP status it got instead."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall((f"GET /api/traffic?id=xpc{sender:08x}&view=0&sim={sim}&key={key} HTTP/1.1\r\n"
               "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            s.close()
            return None, -1
        head += chunk
    status = int(head.split(b" ", 2)[1])
    if status != 101:
        s.close()
        return None, status
    return (s, head.split(b"\r\n\r\n", 1)[1]), 101


class Reader:
    """Server frames from a socket, in a background thread."""

    def __init__(self, sock, rest, on_binary):
        self.sock, self.buf, self.on_binary = sock, bytearray(rest), on_binary
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        try:
            while True:
                while len(self.buf) >= 2:
                    n, at = self.buf[1] & 0x7f, 2
                    if n == 126:
                        if len(self.buf) < 4:
                            break
                        n, at = struct.unpack(">H", self.buf[2:4])[0], 4
                    elif n == 127:
                        if len(self.buf) < 10:
                            break
                        n, at = struct.unpack(">Q", self.buf[2:10])[0], 10
                    if len(self.buf) < at + n:
                        break
                    op, payload = self.buf[0] & 0x0f, bytes(self.buf[at:at + n])
                    del self.buf[:at + n]
                    if op == 2:
                        self.on_binary(payload)
                    elif op == 8:
                        return
                chunk = self.sock.recv(65536)
                if not chunk:
                    return
                self.buf += chunk
        except OSError:
            return


class Relay:
    def __init__(self, binary, folder, extra=(), keys=KEYS):
        path = os.path.join(folder, "keys.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.writelines(f"{k} {cs}\n" for k, cs in keys.items())
        self.proc = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--keys", path, "--data", folder,
                                      "--refresh-ms", "50", *extra], stderr=subprocess.PIPE, text=True)
        match = re.search(r"listening on 127\.0\.0\.1:(\d+)", self.proc.stderr.readline())
        if not match:
            raise RuntimeError("relay did not start")
        self.port = int(match.group(1))
        threading.Thread(target=lambda: [None for _ in self.proc.stderr], daemon=True).start()

    def rss_kb(self):
        try:
            with open(f"/proc/{self.proc.pid}/status", encoding="ascii") as f:
                return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
        except (OSError, AttributeError):
            return 0

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def squatting(binary, folder):
    """A pilot flies, the relay restarts, another account tries the pilot's id first."""
    relay = Relay(binary, folder)
    conn, status = upgrade(relay.port, "ORB-PAIR-AAAA-AAAA", 0xA11CE)
    if conn:
        conn[0].close()
    time.sleep(0.2)
    relay.stop()
    relay = Relay(binary, folder)
    _, squat = upgrade(relay.port, "ORB-EVIL-SQUA-0003", 0xA11CE)
    conn, back = upgrade(relay.port, "ORB-PAIR-AAAA-AAAA", 0xA11CE)
    if conn:
        conn[0].close()
    print(f"id squatting after a restart: first flight {status}, squatter {squat}, owner {back}")
    return relay


def fragment_overflow(port, stop):
    while not stop.is_set():
        conn, _ = upgrade(port, "ORB-EVIL-FRAG-0001", 0xF4A6)
        if not conn:
            time.sleep(0.1)
            continue
        s = conn[0]
        try:
            s.sendall(frame(1, b"a", fin=False) + b"\x80\xff" + b"\xff" * 8 + b"abcd")
            junk = b"z" * 65536
            while not stop.is_set():
                s.sendall(junk)
        except OSError:
            pass
        s.close()


def ping_flood(port, stop):
    ping = frame(9, b"p" * 125) * 512
    while not stop.is_set():
        conn, _ = upgrade(port, "ORB-EVIL-PING-0002", 0x9196)
        if not conn:
            time.sleep(0.1)
            continue
        s = conn[0]
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            while not stop.is_set():
                s.sendall(ping)  # never reads a pong
        except OSError:
            pass
        s.close()


def slow_keepalive(port, stop, count=256):
    socks = []
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=2)
            socks.append(s)
        except OSError:
            pass
    while not stop.is_set():
        for s in list(socks):
            try:
                s.sendall(b"GET /plugin/none HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            except OSError:
                socks.remove(s)
                try:  # closed by the relay: come back, as an attacker would
                    socks.append(socket.create_connection(("127.0.0.1", port), timeout=2))
                except OSError:
                    pass
        stop.wait(20)
    for s in socks:
        s.close()


def pair(port, stop, latencies, counts):
    """Two pilots side by side sending 20 States a second each; they reconnect every 3 s."""
    while not stop.is_set():
        t0 = time.monotonic()
        a, sa = upgrade(port, "ORB-PAIR-AAAA-AAAA", 0xA)
        b, sb = upgrade(port, "ORB-PAIR-BBBB-BBBB", 0xB)
        if not (a and b):
            counts["refused"] += 1
            for c in (a, b):
                if c:
                    c[0].close()
            time.sleep(0.2)
            continue
        counts["connected"] += 1
        counts["connect_s"].append(time.monotonic() - t0)
        got = lambda p: latencies.append(time.monotonic() - struct.unpack_from("<d", p, 14)[0])
        Reader(a[0], a[1], got)
        Reader(b[0], b[1], got)
        seq = 0
        until = time.monotonic() + 3
        try:
            while time.monotonic() < until and not stop.is_set():
                seq += 1
                a[0].sendall(frame(2, state(0xA, seq, time.monotonic())))
                b[0].sendall(frame(2, state(0xB, seq, time.monotonic())))
                counts["sent"] += 2
                time.sleep(0.05)
        except OSError:
            counts["dropped"] += 1
        for c in (a, b):
            c[0].close()


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))] if values else float("nan")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--relay", default=os.path.join(here, "..", "..", "build", "server", "corvane-relay"))
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--no-attacks", action="store_true", help="the pair alone, for comparison")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="relay-attack-") as folder:
        relay = squatting(args.relay, folder)
        stop = threading.Event()
        latencies, counts = [], {"connected": 0, "refused": 0, "dropped": 0, "sent": 0, "connect_s": []}
        threads = [threading.Thread(target=pair, args=(relay.port, stop, latencies, counts))]
        if not args.no_attacks:
            threads += [threading.Thread(target=f, args=(relay.port, stop))
                        for f in (fragment_overflow, ping_flood, slow_keepalive)]
        for t in threads:
            t.daemon = True
            t.start()
        peak, end = 0, time.monotonic() + args.seconds
        while time.monotonic() < end:
            peak = max(peak, relay.rss_kb())
            time.sleep(0.25)
        stop.set()
        time.sleep(0.5)
        relay.stop()

    attacks = "none" if args.no_attacks else "fragment overflow, ping flood without reading, 256 slow keep-alive sockets"
    print(f"attacks: {attacks}; {args.seconds:.0f} s")
    print(f"pair: connected {counts['connected']} times, refused {counts['refused']}, dropped {counts['dropped']}; "
          f"connect median {pct(counts['connect_s'], 50) * 1000:.1f} ms, p99 {pct(counts['connect_s'], 99) * 1000:.1f} ms")
    print(f"pair States: sent {counts['sent']}, received {len(latencies)}; latency median "
          f"{pct(latencies, 50) * 1000:.2f} ms, p99 {pct(latencies, 99) * 1000:.2f} ms")
    print(f"relay peak resident memory: {peak / 1024:.1f} MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
