#!/usr/bin/env python3
"""The group map's live feed against pages that never read: PILOTS pilots share on the map (each
with the largest metadata, moving, one State a second) while FEEDS live feeds from ADDRESSES
loopback addresses (127.0.0.1 to 127.0.0.ADDRESSES) ask for the feed and never read a byte; a
feed the relay closes is opened again at once, as an attacker would. Meanwhile, every few seconds,
a new page from an address of its own asks for the feed and waits for its first whole map.

Reports how long the new pages waited (median, p99, max; and their answers), and the relay's
queued bytes: in the kernel, the send queues of every relay socket of its port (from
/proc/net/tcp, closing ones included), and in user space, the growth of its resident memory
since the pilots were in (an upper bound). Loopback only, bounded in time. Run by hand:

    server/bench/map_page_hold.py --relay build/server/corvane-relay [--pilots 200] [--feeds 500]
        [--addresses 63] [--seconds 60]
"""

import argparse
import os
import select
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_attack import Relay, frame, state, upgrade  # noqa: E402

MODEL = "m" * 260


def pilot_key(i):
    return f"ORB-HOLD-{i // 10000:04d}-{i % 10000:04d}"


def open_pilots(port, count):
    """Pilots on the map only (sim=0: nothing is forwarded to them, so they need not read)."""
    socks = []
    for i in range(count):
        (s, _), status = upgrade(port, pilot_key(i), 0x5000 + i, sim=0)
        if status != 101:
            raise RuntimeError(f"pilot {i}: {status}")
        s.sendall(frame(1, (f'{{"t":"meta","cs":"HOLD{i}","type":"C172","model":"{MODEL}",'
                             f'"reg":"N{i}","from":"LSZH","to":"EDDF"}}').encode()))
        socks.append(s)
    return socks


def fly(socks, stop):
    seq = 0
    while not stop.is_set():
        seq += 1
        for i, s in enumerate(socks):
            try:
                s.sendall(frame(2, state(0x5000 + i, seq, time.time(), 47.0 + 0.001 * seq, 8.0 + 0.01 * i)))
            except OSError:
                pass
        stop.wait(1.0)


def request_feed(port, source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /api/map/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    return s


def hold_feeds(port, count, addresses, stop, reopened):
    """Feeds that never read; each one the relay closes is opened again."""
    sources = [f"127.0.0.{1 + i % addresses}" for i in range(count)]
    socks = {}
    for i, source in enumerate(sources):
        try:
            socks[i] = request_feed(port, source)
        except OSError:
            pass
    while not stop.is_set():
        poller = select.poll()
        by_fd = {}
        for i, s in socks.items():
            poller.register(s, select.POLLERR | select.POLLHUP | select.POLLRDHUP)
            by_fd[s.fileno()] = i
        for fd, _ in poller.poll(200):
            i = by_fd[fd]
            socks.pop(i).close()
            reopened[0] += 1
            try:
                socks[i] = request_feed(port, sources[i])
            except OSError:
                pass
        for i in [i for i in range(count) if i not in socks]:
            try:
                socks[i] = request_feed(port, sources[i])
            except OSError:
                pass
    for s in socks.values():
        s.close()


def new_page(port):
    """Seconds until a new page has its first whole map, and the answer's status."""
    start = time.monotonic()
    s = request_feed(port, "127.0.0.200")
    s.settimeout(10)
    text = b""
    try:
        while b'"whole":1' not in text:
            chunk = s.recv(65536)
            if not chunk:
                break
            text += chunk
    except OSError:
        pass
    s.close()
    status = int(text.split(b" ", 2)[1]) if text.startswith(b"HTTP/1.1 ") else -1
    return time.monotonic() - start, status, b'"whole":1' in text


def relay_send_queues(port):
    """Bytes in the send queues of the relay's sockets on its port, from /proc/net/tcp."""
    total = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local_port = int(fields[1].rsplit(":", 1)[1], 16)
                    if local_port == port and fields[3] != "0A":  # not the listening socket
                        total += int(fields[4].split(":")[0], 16)
        except OSError:
            pass
    return total


def pct(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--relay", required=True)
    ap.add_argument("--pilots", type=int, default=200)
    ap.add_argument("--feeds", type=int, default=500)
    ap.add_argument("--addresses", type=int, default=63)
    ap.add_argument("--seconds", type=float, default=60)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        keys = {pilot_key(i): f"Hold {i}" for i in range(args.pilots)}
        relay = Relay(args.relay, folder, keys=keys)
        stop = threading.Event()
        try:
            pilots = open_pilots(relay.port, args.pilots)
            threading.Thread(target=fly, args=(pilots, stop), daemon=True).start()
            time.sleep(3)  # a few updates with every pilot on the map
            base_kb = relay.rss_kb()
            reopened = [0]
            holder = threading.Thread(target=hold_feeds,
                                      args=(relay.port, args.feeds, args.addresses, stop, reopened), daemon=True)
            holder.start()
            waits, answers, kernel, rss = [], {}, [], []
            end = time.monotonic() + args.seconds
            while time.monotonic() < end:
                time.sleep(2)
                kernel.append(relay_send_queues(relay.port))
                rss.append(relay.rss_kb() - base_kb)
                took, status, whole = new_page(relay.port)
                answers[status] = answers.get(status, 0) + 1
                if whole:
                    waits.append(took)
            stop.set()
            holder.join(timeout=30)
        finally:
            stop.set()
            relay.stop()
    print(f"{args.feeds} never-reading feeds from {args.addresses} addresses, {args.pilots} pilots on the map, "
          f"{args.seconds:.0f} s; feeds the relay closed and the holder opened again: {reopened[0]}")
    print(f"new pages: {len(waits)} of {sum(answers.values())} got the whole map (answers {answers}); wait "
          + (f"median {statistics.median(waits):.2f} s, p99 {pct(waits, 0.99):.2f} s, max {max(waits):.2f} s"
             if waits else "-"))
    print(f"relay's kernel send queues: median {statistics.median(kernel) / 1e6:.1f} MB, "
          f"max {max(kernel) / 1e6:.1f} MB; resident memory growth: max {max(rss) / 1024:.1f} MB; "
          f"queued in all at most {(max(kernel) + max(rss) * 1024) / 1e6:.1f} MB")
    return 0 if waits and len(waits) == sum(answers.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
