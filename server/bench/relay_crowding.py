#!/usr/bin/env python3
"""The relay against clients that would crowd others out, measured. Two trials, run by hand,
loopback only and bounded in time:

  liveries: one key uploads --pictures distinct pictures of 1,500,000 bytes as fast as it can;
            reports the answers, the time taken and what the livery folder holds afterwards.
  flood:    a relay node with a local redis-server (--redis); a pair of its own pilots side by
            side, 20 States a second each; after 2 s another "node" publishes --flood pilots
            through Redis right next to them, every one of them once a second, for --seconds.
            Reports how many of the pair's States arrived during the flood, and their latency.

    server/bench/relay_crowding.py liveries --relay build/server/corvane-relay
    server/bench/relay_crowding.py flood --relay build/server/corvane-relay --seconds 12
"""

import argparse
import hashlib
import math
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from relay_attack import Reader, Relay, frame, pct, state, upgrade

PAIR = {"ORB-PAIR-AAAA-AAAA": "Pair A", "ORB-PAIR-BBBB-BBBB": "Pair B"}
UPLOADER = "ORB-PAIR-AAAA-AAAA"


def post_picture(port, key, picture):
    digest = hashlib.sha256(picture).hexdigest()[:32]
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall((f"POST /api/livery?h={digest} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ORB-Key: {key}\r\n"
                   f"Content-Type: image/png\r\nContent-Length: {len(picture)}\r\nConnection: close\r\n\r\n").encode()
                  + picture)
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]) if head else -1, body.decode(errors="replace")


def liveries(args):
    with tempfile.TemporaryDirectory(prefix="relay-crowding-") as folder:
        relay = Relay(args.relay, folder, keys=PAIR)
        answers, texts = {}, {}
        t0 = time.monotonic()
        for i in range(args.pictures):
            picture = b"\x89PNG\r\n\x1a\n" + struct.pack("<I", i) + os.urandom(16) + bytes(1_500_000 - 28)
            status, text = post_picture(relay.port, UPLOADER, picture)
            answers[status] = answers.get(status, 0) + 1
            texts.setdefault(status, text)
        took = time.monotonic() - t0
        folder_bytes, count = 0, 0
        for name in os.listdir(os.path.join(folder, "liveries")):
            count += 1
            folder_bytes += os.path.getsize(os.path.join(folder, "liveries", name))
        relay.stop()
    print(f"one key, {args.pictures} pictures of 1,500,000 bytes in {took:.1f} s")
    for status, n in sorted(answers.items()):
        print(f"  {status}: {n} ({texts[status].strip()!r})")
    print(f"livery folder afterwards: {count} files, {folder_bytes / 1e6:.1f} MB")
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cell_channel(lat, lon):
    deg = 100.0 / 60.0
    row = min(max(int(math.floor((lat + 90.0) / deg)), 0), 107)
    col = min(int(math.floor(((lon + 180.0) % 360.0) / deg)), 215)
    return f"cell:{row}:{col}".encode()


def spublish(channel, payload):
    return (b"*3\r\n$8\r\nSPUBLISH\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n" % (len(channel), channel, len(payload), payload))


def flooder(redis_port, count, start, stop, published):
    """Another node's worth of pilots within 4 nm of the pair, each State once a second."""
    node = struct.pack("<Q", 0xF100D)
    s = socket.create_connection(("127.0.0.1", redis_port))
    threading.Thread(target=lambda: [None for _ in iter(lambda: s.recv(1 << 20), b"")], daemon=True).start()
    seq = 0
    while not stop.is_set():
        if time.monotonic() < start:
            time.sleep(0.05)
            continue
        seq += 1
        second = time.monotonic()
        batch = []
        for i in range(count):
            lat, lon = 47.0 + 0.001 * (i % 100), 8.0 + 0.001 * (i // 100 % 100)
            batch.append(spublish(cell_channel(lat, lon), node + state(0x100000 + i, seq, second, lat, lon)))
            if len(batch) == 500:
                s.sendall(b"".join(batch))
                batch.clear()
        s.sendall(b"".join(batch))
        published[0] += count
        stop.wait(max(0.0, 1.0 - (time.monotonic() - second)))
    s.close()


def flood(args):
    with tempfile.TemporaryDirectory(prefix="relay-crowding-") as folder:
        redis_port = free_port()
        redis = subprocess.Popen(["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1", "--save", "",
                                  "--appendonly", "no", "--loglevel", "warning"], stdout=subprocess.DEVNULL)
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", redis_port)).close()
                    break
                except OSError:
                    time.sleep(0.05)
            relay = Relay(args.relay, folder, extra=("--redis", f"127.0.0.1:{redis_port}"), keys=PAIR)
            return flood_trial(args, relay, redis_port)
        finally:
            redis.terminate()
            redis.wait(timeout=10)


def flood_trial(args, relay, redis_port):
    a, _ = upgrade(relay.port, "ORB-PAIR-AAAA-AAAA", 0xA)
    b, _ = upgrade(relay.port, "ORB-PAIR-BBBB-BBBB", 0xB)
    warmup = 2.0
    t0 = time.monotonic()
    flood_from, flood_to = t0 + warmup, t0 + warmup + args.seconds
    got = {"before": [], "during": []}

    def on_state(packet):
        if struct.unpack_from("<I", packet, 6)[0] != 0xA:
            return  # the flood's, which B is shown as well
        sent = struct.unpack_from("<d", packet, 14)[0]
        if flood_from + 1 <= sent < flood_to:  # the flood has been published for a second
            got["during"].append(time.monotonic() - sent)
        elif sent < flood_from:
            got["before"].append(time.monotonic() - sent)

    Reader(b[0], b[1], on_state)
    Reader(a[0], a[1], lambda p: None)
    stop, published = threading.Event(), [0]
    threading.Thread(target=flooder, args=(redis_port, args.flood, flood_from, stop, published), daemon=True).start()
    seq, sent_during = 0, 0
    while time.monotonic() < flood_to:
        seq += 1
        now = time.monotonic()
        a[0].sendall(frame(2, state(0xA, seq, now, 47.01, 8.0)))
        b[0].sendall(frame(2, state(0xB, seq, now, 47.0, 8.0)))
        sent_during += flood_from + 1 <= now < flood_to
        time.sleep(0.05)
    stop.set()
    time.sleep(0.5)
    for c in (a, b):
        c[0].close()
    relay.stop()
    during = got["during"]
    print(f"flood: {args.flood} pilots of another node, each once a second, {args.seconds:.0f} s; "
          f"{published[0]} States published")
    print(f"pair before the flood: {len(got['before'])} States received, latency median "
          f"{pct(got['before'], 50) * 1000:.2f} ms")
    print(f"pair during the flood (from its second second): sent {sent_during}, received {len(during)}, "
          f"lost {sent_during - len(during)}; latency median {pct(during, 50) * 1000:.2f} ms, "
          f"p99 {pct(during, 99) * 1000:.2f} ms")
    return 0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("trial", choices=["liveries", "flood"])
    ap.add_argument("--relay", default=os.path.join(here, "..", "..", "build", "server", "corvane-relay"))
    ap.add_argument("--pictures", type=int, default=400)
    ap.add_argument("--flood", type=int, default=10_000)
    ap.add_argument("--seconds", type=float, default=12)
    args = ap.parse_args()
    return liveries(args) if args.trial == "liveries" else flood(args)


if __name__ == "__main__":
    sys.exit(main())
