"""Forged source addresses against the direct link, from many loopback addresses (each one another
sending host on Linux).

A flood from 1, 60 or 1,250 source addresses, 16 forged ids each that say hello and send States at
the own aircraft's altitude 0.5 to 3 nm away, puts no target on the simulator's TCAS that did not
prove its return path; meanwhile a configured peer and a pilot met through the relay stay drawn and
on TCAS, and a copy of ours that joins unlisted proves itself and is drawn within 5 s.

A forged address, which never answers, is sent no more than twice what was sent from it, in bytes
and in datagrams, for three patterns of Hellos: one; three over 1.2 s, then one every 8 s; one
every 2 s.
"""

import math
import os
import socket
import struct
import threading
import time
import unittest

from simrun import Relay, Runner, distance_m, own_at, own_track, wall0
from test_flood import first_drawn, hello_packet, state_packet

DELAY = 0.15
FLOOD_SECONDS = float(os.environ.get("CORVANE_FLOOD_SECONDS", "8"))
LAT, LON, ALT_M = 47.0, 8.0, 914.4
SPEED = 150 * 1852 / 3600  # m/s east, as every runner flies
METRES_PER_DEGREE = 6371000.0 * math.pi / 180.0
IDS_PER_ADDRESS = 16
FLOOD_RATE = 6000  # datagrams a second, over all the addresses
ACF = "Aircraft/Laminar Research/Cessna 172 SP/Cessna_172SP.acf"
KEYS = {"ORB-OWNA-0000-0001": "OWNA", "ORB-RELR-0000-0002": "RELR"}


def source_address(i):
    """The i-th forged source host on the loopback network, away from the pilots' 127.0.0.1."""
    return f"127.1.{i // 250}.{i % 250 + 1}"


class ForgedSources:
    """`count` loopback addresses sending forged ids to `port` until stopped: each id a Hello now
    and then and a State, placed around where the own aircraft that started at `start_wall` is."""

    def __init__(self, count, port, start_wall):
        self.port, self.start_wall = port, start_wall
        self.socks = []
        for i in range(count):
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind((source_address(i), 0))
            self.socks.append(sock)
        self.stop = threading.Event()
        self.sent = 0
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _at(self, n, flown):
        bearing = math.radians(n * 37 % 360)
        nm = 0.5 + 2.5 * (n % 97) / 96
        north = nm * 1852 * math.cos(bearing)
        east = nm * 1852 * math.sin(bearing) + SPEED * flown
        return (LAT + north / METRES_PER_DEGREE, LON + east / (METRES_PER_DEGREE * math.cos(math.radians(LAT))), ALT_M)

    def _run(self):
        clock0, seq, sent_round = time.monotonic(), 0, 0
        while not self.stop.is_set():
            for a, sock in enumerate(self.socks):
                flown = time.time() - self.start_wall
                for k in range(IDS_PER_ADDRESS):
                    n = a * IDS_PER_ADDRESS + k
                    pid = 3_000_000 + n
                    seq += 1
                    lat, lon, elev = self._at(n, flown)
                    try:
                        if sent_round % 4 == 0:
                            sock.sendto(hello_packet(pid, f"F{n}", "Aircraft/X/x.acf"), ("127.0.0.1", self.port))
                        sock.sendto(state_packet(pid, seq, time.monotonic() - clock0, lat, lon, elev),
                                    ("127.0.0.1", self.port))
                        self.sent += 2
                    except OSError:
                        pass  # a full buffer: the next round sends again
                if self.stop.is_set():
                    return
                # at most FLOOD_RATE a second, whatever the sending took
                time.sleep(max(0.0, clock0 + self.sent / FLOOD_RATE - time.monotonic()))
            sent_round += 1

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=10)
        for sock in self.socks:
            sock.close()


def runner(duration, lat, peer=None, relay=None, key=None):
    """A pilot on a UDP port the system chooses (`udp_port()` tells it)."""
    ini = ["port = 0", "map_public = 0", "map_port = 0", "ask_flight = 0"]
    ini += [f"peer = 127.0.0.1:{peer}"] if peer else []
    ini += ["online = 1", f"key = {key}", f"relay = {relay.url}"] if relay else ["online = 0"]
    return Runner("--duration", str(duration), "--fps", "60", "--path", "straight", "--lat", str(lat), "--lon",
                  str(LON), "--alt-ft", "3000", "--heading", "90", "--speed-kt", "150", "--own-interval", "0",
                  "--planes-interval", "0.05", ini_lines=ini)


def frames(viewer, start, end):
    """The viewer's reports of planes and targets between two wall times, by wall time."""
    w0 = wall0(viewer)
    out = {}
    for kind in ("plane", "target"):
        for line in viewer.of_type(kind):
            wall = w0 + line["t"]
            if start <= wall <= end:
                out.setdefault(wall, {"plane": [], "target": []})[kind].append(line)
    return out


def near(line, truth, wall, metres):
    real = own_at(truth, wall - DELAY)
    if real is None and truth and truth[0][0] - 1.0 <= wall - DELAY < truth[0][0]:
        real = truth[0][1]  # drawn from its first State, which is stamped a little before its first report
    return real is not None and distance_m((line["lat"], line["lon"], line["elev"]),
                                           (real["lat"], real["lon"], real["elev"])) < metres


class ForgedFloods(unittest.TestCase):
    def flood(self, addresses):
        settle, tail, join_after = 4.0, 2.0, 2.0
        duration = settle + FLOOD_SECONDS + tail
        # B starts first and answers A, which names it as its peer.
        with Relay(KEYS) as relay, runner(duration + 1, LAT + 0.01) as b:
            pb = b.udp_port()
            self._fly(relay, b, pb, duration, settle, tail, join_after, addresses)

    def _fly(self, relay, b, pb, duration, settle, tail, join_after, addresses):
        with runner(duration, LAT, peer=pb, relay=relay, key="ORB-OWNA-0000-0001") as a, \
                runner(duration, LAT - 0.01, relay=relay, key="ORB-RELR-0000-0002") as r:
            pa = a.udp_port()
            self.assertTrue(a.wait_log(f"Pilot connected via 127.0.0.1:{pb} (X-Plane build 121100, {ACF})", 10), a.logs())
            self.assertTrue(a.wait_log(f"RELR connected via the relay 127.0.0.1 (X-Plane build 121100, {ACF})", 10),
                            a.logs())
            time.sleep(max(0.0, settle - (time.time() - wall0(a))))
            flood_start = time.time()
            with ForgedSources(addresses, pa, wall0(a)) as flood:
                time.sleep(join_after)
                # A copy that A does not know joins during the flood: it names A, A challenges it.
                with runner(FLOOD_SECONDS - join_after + tail, LAT + 0.02, peer=pa) as c:
                    time.sleep(FLOOD_SECONDS - join_after)
                    flood_end = time.time()
                    self.assertEqual(c.finish(timeout=60), 0)
            for p in (a, b, r):
                self.assertEqual(p.finish(timeout=60), 0)

        truths = {"peer": own_track(b), "relay": own_track(r), "joining": own_track(c)}
        during = frames(a, flood_start, flood_end)
        self.assertGreater(len(during), 10 * FLOOD_SECONDS)
        forged = [(wall, t) for wall, f in during.items() for t in f["target"]
                  if not any(near(t, truth, wall, 100.0) for truth in truths.values())]
        forged_targets = len(forged)
        shares = {}
        for name in ("peer", "relay"):
            drawn = on_tcas = 0
            for wall, f in during.items():
                drawn += any(p["y"] > -10000 and near(p, truths[name], wall, 50.0) for p in f["plane"])
                on_tcas += any(near(t, truths[name], wall, 50.0) for t in f["target"])
            shares[name] = (drawn / len(during), on_tcas / len(during))
        seen = first_drawn(a, c)
        joined = wall0(c)
        print(f"\n{addresses} forged addresses, {flood.sent} datagrams in {flood_end - flood_start:.1f} s: "
              f"{forged_targets} forged TCAS targets; configured peer drawn {100 * shares['peer'][0]:.1f} %, "
              f"on TCAS {100 * shares['peer'][1]:.1f} %; relay pilot drawn {100 * shares['relay'][0]:.1f} %, "
              f"on TCAS {100 * shares['relay'][1]:.1f} %; the joining copy drawn "
              f"{'never' if seen is None else f'{seen - joined:.1f} s after its start'}")
        self.assertEqual(forged_targets, 0)
        for name, (drawn, on_tcas) in shares.items():
            self.assertGreaterEqual(drawn, 0.95, name)
            self.assertGreaterEqual(on_tcas, 0.95, name)
        self.assertIsNotNone(seen, "the copy joining during the flood was never drawn")
        self.assertLess(seen - joined, 5.0)
        self.assertTrue(any(near(t, truths["joining"], wall, 50.0)
                            for wall, f in frames(a, joined, flood_end).items() for t in f["target"]),
                        "the joining copy, proven, is on TCAS")

    def test_from_one_address(self):
        self.flood(1)

    def test_from_60_addresses(self):
        self.flood(60)

    def test_from_1250_addresses(self):
        self.flood(1250)


class Victim:
    """A forged source address: Hellos with its address sent at the given times (s after start),
    and everything that comes back counted; it never answers."""

    def __init__(self, host, pid, times):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.sock.settimeout(0.1)
        self.hello = hello_packet(pid, "V", "a.acf")
        self.times = times
        self.sent_bytes = self.sent = self.got_bytes = self.got = 0
        self.stop = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while not self.stop.is_set():
            try:
                data = self.sock.recv(4096)
            except (socket.timeout, OSError):
                continue
            self.got += 1
            self.got_bytes += len(data)

    def send_due(self, elapsed, port):
        while self.times and self.times[0] <= elapsed:
            self.times.pop(0)
            self.sock.sendto(self.hello, ("127.0.0.1", port))
            self.sent += 1
            self.sent_bytes += len(self.hello)

    def close(self):
        self.stop.set()
        self.reader.join(timeout=5)
        self.sock.close()


class Amplification(unittest.TestCase):
    def test_a_forged_address_is_sent_at_most_twice_what_it_sent(self):
        seconds = 30.0
        patterns = {
            "one Hello": [1.0],
            "three over 1.2 s, then one every 8 s": [1.0, 1.6, 2.2] + [10.2 + 8 * k for k in range(3)],
            "one every 2 s": [1.0 + 2 * k for k in range(14)],
        }
        victims = {name: Victim(f"127.2.0.{i + 1}", 900 + i, list(times)) for i, (name, times) in enumerate(patterns.items())}
        try:
            with runner(seconds + 2.0, LAT) as a:
                self.assertTrue(a.wait_for(lambda r: r.of_type("start"), 10))
                port = a.udp_port()
                start = time.monotonic()
                while time.monotonic() - start < seconds:
                    for v in victims.values():
                        v.send_due(time.monotonic() - start, port)
                    time.sleep(0.01)
                self.assertEqual(a.finish(timeout=60), 0)
            time.sleep(0.3)  # the last datagrams on their way
        finally:
            for v in victims.values():
                v.close()
        for name, v in victims.items():
            print(f"\n{name}: sent {v.sent} datagrams, {v.sent_bytes} bytes; got back {v.got} datagrams, "
                  f"{v.got_bytes} bytes: x{v.got_bytes / v.sent_bytes:.2f}")
        for name, v in victims.items():
            self.assertGreater(v.sent, 0)
            self.assertLessEqual(v.got_bytes, 2 * v.sent_bytes, name)
            self.assertLessEqual(v.got, 2 * v.sent, name)


if __name__ == "__main__":
    unittest.main()
