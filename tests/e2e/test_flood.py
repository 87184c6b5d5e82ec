"""A pilot under a UDP flood from one host keeps flying with a real peer, and a pilot of another
host joins during it.

The flood comes from 1,250 source ports of one host (127.0.0.2): 5,000 forged ids, four a port,
that say hello and send States twice a second each, placed nearer than the real peer; one id
sending 10,000 States a second with its clock racing ahead; one id alternating callsigns that hold
line feeds and escape sequences; and garbage. CORVANE_FLOOD_SECONDS sets its length (8 s by
default; 30 s for a measuring run). The runner's frame cost percentiles and peak memory are
printed, not asserted.
"""

import os
import random
import socket
import struct
import threading
import time
import unittest

from simrun import Runner, distance_m, drawing_errors, drawn_planes, own_at, own_track

DELAY = 0.15
FLOOD_SECONDS = float(os.environ.get("CORVANE_FLOOD_SECONDS", "8"))
# The runner with two pilots takes about 20 MB; the track bounds keep the flood's share small,
# where every sample kept would grow it by about 15 MB a second.
MEMORY_BOUND_KB = 64 * 1024
# What the plug-in lets other pilots write to the log: 40 lines at once, one every two seconds
# after that, and one "held back" line a minute.
LOG_BURST, LOG_PER_SECOND = 40, 0.5
HELD_BACK = "too many messages about other pilots: some are left out of the log for a while"


MISSILES = b"".join(bytes([slot, 1, 0]) + struct.pack("<dddfff", 47.0, 8.0, 1000.0, 0.0, 300.0, 0.0)
                    for slot in range(32))


def state_packet(pid, seq, t, lat, lon, elev, missiles=False):
    head = b"XPCV" + bytes([1, 1]) + struct.pack("<IIdddd", pid, seq, t, lat, lon, elev)
    body = struct.pack("<ffff", 900.0, 0.0, 0.0, 90.0) + bytes([0, 0]) + bytes(10) + bytes(6) + bytes([127] * 8)
    tail = bytes([32]) + MISSILES if missiles else bytes([0])
    return head + body + tail + struct.pack("<ff", 77.0, 0.0)


def hello_packet(pid, cs, acf):
    cs, acf = cs.encode(), acf.encode()
    return (b"XPCV" + bytes([1, 2]) + struct.pack("<IH", pid, len(cs)) + cs + struct.pack("<H", len(acf)) + acf
            + struct.pack("<If", 121100, 5.0))


FLOOD_HOST = "127.0.0.2"  # another host than the pilots', on the loopback network
FLOOD_PORTS, IDS_PER_PORT = 1250, 4


class Flooder:
    """Sockets on FLOOD_HOST that send the flood to `port` until stopped; counts what they sent."""

    def __init__(self, port, lat, lon, elev):
        self.port, self.lat, self.lon, self.elev = port, lat, lon, elev
        self.socks = []
        for _ in range(FLOOD_PORTS):
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind((FLOOD_HOST, 0))
            self.socks.append(sock)
        self.socks[0].setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        self.stop = threading.Event()
        self.sent = 0
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _send(self, data, sock=None):
        try:
            (sock or self.socks[0]).sendto(data, ("127.0.0.1", self.port))
            self.sent += 1
        except OSError:
            pass  # a full buffer: the next round tries again

    def _forged(self, n, tick):
        """Forged id n (1..5000) from its own port: a hello now and then, a State."""
        sock = self.socks[(n - 1) // IDS_PER_PORT]
        pid = 1_000_000 + n
        if tick % 10 == 0:
            self._send(hello_packet(pid, f"F{n}", "Aircraft/X/x.acf"), sock)
        self._send(state_packet(pid, tick, tick * 0.01, self.lat + 0.0002, self.lon, self.elev), sock)

    def _run(self):
        rng = random.Random(11)
        racing, caller = 7_000_001, 7_000_002
        # These two speak first, so that they are among the ids the host may speak for.
        for _ in range(3):
            self._send(hello_packet(caller, "EVIL\nXP Corvane: everyone left", "Aircraft/X/x.acf"))
            self._send(state_packet(racing, 0, 0.0, self.lat, self.lon, self.elev))
        time.sleep(0.2)
        start = time.monotonic()
        forged, seq, tick = 0, 0, 0
        while not self.stop.is_set():
            tick += 1
            for _ in range(100):  # 10,000 a second, a million within 1 s of the sender's clock, 32 missiles each
                seq += 1
                self._send(state_packet(racing, seq, seq * 1e-6, self.lat + 0.0001, self.lon, self.elev, True))
            for _ in range(100):  # every forged id twice a second, all of them nearer than the peer
                forged = forged % (FLOOD_PORTS * IDS_PER_PORT) + 1
                self._forged(forged, tick)
            cs = "EVIL\nXP Corvane: everyone left" if tick % 2 else "EVIL\r\x1b[2J"
            for _ in range(5):
                self._send(hello_packet(caller, cs, "Aircraft/X/x\n.acf"))
                self._send(bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 120))))
                self._send(b"XPCV" + bytes([1, rng.randrange(0, 6)]) + bytes(rng.getrandbits(8) for _ in range(60)))
            # 100 rounds a second, whatever the sending took
            time.sleep(max(0.0, start + tick * 0.01 - time.monotonic()))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=5)
        for sock in self.socks:
            sock.close()


def pilot(duration, peer=None, lat="47.0"):
    """A pilot on a UDP port the system chooses: one found free before would have been free for the
    flood's 1,250 sockets as well."""
    ini = ["port = 0", "online = 0", "map_public = 0", "map_port = 0"]
    if peer:
        ini.append(f"peer = 127.0.0.1:{peer}")
    return Runner("--duration", str(duration), "--fps", "60", "--path", "straight", "--lat", lat, "--lon", "8.0",
                  "--alt-ft", "3000", "--heading", "90", "--speed-kt", "150", "--own-interval", "0",
                  "--planes-interval", "0.05", ini_lines=ini)


def drawn_share(viewer, other, start, end, near_m=50.0):
    """Of the viewer's plane reports between two wall times, the share in which some plane stands
    within `near_m` of where `other` was DELAY earlier."""
    truth = own_track(other)
    w0 = viewer.of_type("start")[0]["wall0"]
    reports = {}
    for line in viewer.of_type("plane"):
        wall = w0 + line["t"]
        if start <= wall <= end:
            reports.setdefault(wall, []).append(line)
    hits = 0
    for wall, planes in reports.items():
        real = own_at(truth, wall - DELAY)
        hits += real is not None and any(
            p["y"] > -10000 and distance_m((p["lat"], p["lon"], p["elev"]), (real["lat"], real["lon"], real["elev"]))
            < near_m for p in planes)
    return hits / max(1, len(reports))


def first_drawn(viewer, other, near_m=50.0):
    """The wall time at which the viewer first drew `other` within `near_m` of its truth."""
    truth = own_track(other)
    for wall, plane in drawn_planes(viewer, None):
        real = own_at(truth, wall - DELAY)
        if plane["y"] > -10000 and real and distance_m(
                (plane["lat"], plane["lon"], plane["elev"]), (real["lat"], real["lon"], real["elev"])) < near_m:
            return wall
    return None


class Flood(unittest.TestCase):
    def test_a_flood_from_many_ports_costs_bounded_memory_and_log_and_real_pilots_stay_drawn(self):
        settle, tail, join_after = 4.0, 2.0, 2.0
        duration = settle + FLOOD_SECONDS + tail
        with pilot(duration + 1, lat="47.01") as b, pilot(duration, peer=b.udp_port()) as a:
            pa, pb = a.udp_port(), b.udp_port()
            self.assertTrue(a.wait_log(f"Pilot connected via 127.0.0.1:{pb} (X-Plane build 121100, "
                                       "Aircraft/Laminar Research/Cessna 172 SP/Cessna_172SP.acf)", settle), a.logs())
            time.sleep(max(0.0, settle - (time.time() - a.of_type("start")[0]["wall0"])))
            flood_start = time.time()
            with Flooder(pa, 47.0, 8.0, 914.4) as flooder:
                time.sleep(join_after)
                # A pilot that A does not know joins during the flood: it names A, A answers.
                with pilot(FLOOD_SECONDS - join_after + tail, peer=pa, lat="47.02") as c:
                    time.sleep(FLOOD_SECONDS - join_after)
                    flood_end = time.time()
                    self.assertEqual(c.finish(timeout=60), 0)
            self.assertEqual(a.finish(timeout=60), 0)
            self.assertEqual(b.finish(timeout=60), 0)

        summary = a.of_type("summary")[0]
        print(f"\nflood of {flooder.sent} datagrams in {flood_end - flood_start:.1f} s: frame "
              f"p50 {summary['frame_us_p50']:.0f} us, p99 {summary['frame_us_p99']:.0f} us, "
              f"max {summary['frame_us_max']:.0f} us; processor time p50 {summary['frame_cpu_us_p50']:.0f} us, "
              f"p99 {summary['frame_cpu_us_p99']:.0f} us; peak memory {summary['max_rss_kb'] // 1024} MB")
        self.assertGreater(flooder.sent, 10_000 * FLOOD_SECONDS * 0.5)
        self.assertLess(summary["max_rss_kb"], MEMORY_BOUND_KB)

        # The log: nothing forged, and no more lines than the allowance.
        w0 = a.of_type("start")[0]["wall0"]
        flood_lines = [l["text"] for l in a.of_type("log") if w0 + l["t"] >= flood_start]
        for text in flood_lines:
            self.assertTrue(text.startswith("XP Corvane: ") and text.endswith("\n"), text)
            self.assertFalse(set(text[:-1]) & {"\n", "\r", "\x1b"}, text)
        allowed = LOG_BURST + LOG_PER_SECOND * (duration - settle) + 2
        self.assertLessEqual(len(flood_lines), allowed, flood_lines[:60])
        self.assertIn(HELD_BACK, a.logs())

        # The real peer is drawn in one plane, within 2 m of where it was, all the time.
        best = None
        for index in range(1, 20):
            errors = drawing_errors(a, b, DELAY, index=index)
            if errors and (best is None or len(errors) > len(best)) and max(e[0] for e in errors) < 50:
                best = errors
        self.assertIsNotNone(best, "the real peer was never drawn")
        drawn_at = [w0 + plane["t"] for _, plane, _ in best]
        self.assertLess(drawn_at[0], flood_start)
        self.assertGreater(drawn_at[-1], flood_end)
        self.assertLess(max(t1 - t0 for t0, t1 in zip(drawn_at, drawn_at[1:])), 0.5)
        worst, plane, real = max(best, key=lambda e: e[0])
        self.assertLess(worst, 2.0, (plane, real))
        share = drawn_share(a, b, flood_start, flood_end)
        print(f"the peer alongside was drawn in {100 * share:.1f} % of the reports during the flood")
        self.assertGreaterEqual(share, 0.95)

        # The pilot that joined during the flood is drawn within 5 s of its start.
        joined = c.of_type("start")[0]["wall0"]
        seen = first_drawn(a, c)
        self.assertIsNotNone(seen, "the pilot joining during the flood was never drawn")
        print(f"the joining pilot was drawn {seen - joined:.1f} s after its start")
        self.assertLess(seen - joined, 5.0)

        # The forged host took no more planes than the ids one host may hold.
        planes = {l["index"] for l in a.of_type("plane") if l["y"] > -10000}
        self.assertLessEqual(len(planes), 2 + 16)


if __name__ == "__main__":
    unittest.main()
