"""Many pilots around the own aircraft on the simulator's TCAS: the real plug-in in a simulated host,
with 40 or 80 pilots sending over UDP from several loopback hosts, or 40 through our relay.

With 40, the host is given 19 drawn planes and 40 targets, each with one mode S id all along and no
two alike, targets 1 to 19 where planes 1 to 19 are drawn; with 80, the nearest 63. The override is
given back when the plug-in is disabled. Through the relay the 20th and farther come only because the
plug-in asks the relay for them.
"""

import math
import selectors
import socket
import struct
import threading
import time
import unittest

from probes import Echoer
from simrun import Relay, Runner, wall0
from test_flood import hello_packet, state_packet

ACF = "Aircraft/Laminar Research/Cessna 172 SP/Cessna_172SP.acf"
LAT, LON, ALT_M = 47.0, 8.0, 914.4
SPEED = 150 * 1852 / 3600  # m/s east, as the own aircraft flies
METRES_PER_DEGREE = 6371000.0 * math.pi / 180.0
IDS_PER_ADDRESS, IDS_PER_HOST = 4, 8  # what the plug-in takes from one address and from one host it has not proven
SETTLE = 3.0  # s before the checks: every pilot heard, said hello and took its plane
DISABLE_AT = 9.0


def pilot_id(i):
    return 5000 + 7919 * i


def callsign(i):
    return f"P{i}"


def distance_nm(i):
    return 1.0 + 0.4 * i


def relay_key(i):
    return f"ORB-TRAF-{i:04d}-0000"


class UdpLinks:
    """Each pilot's packets over UDP to the own aircraft's port, a few pilots to an address and a few
    addresses to a loopback host; each address echoes the plug-in's challenge, as a copy does."""

    def __init__(self, count, port):
        self.port = port
        self.socks = []
        for first in range(0, count, IDS_PER_ADDRESS):
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind((f"127.0.0.{2 + first // IDS_PER_HOST}", 0))
            self.socks.append(sock)
        self.echoer = Echoer(self.socks)

    def send(self, i, data):
        try:
            self.socks[i // IDS_PER_ADDRESS].sendto(data, ("127.0.0.1", self.port))
        except OSError:
            pass  # a full buffer: the next round sends again

    def close(self):
        self.echoer.close()
        for sock in self.socks:
            sock.close()


class RelayLinks:
    """Each pilot a WebSocket client of the relay that asks for no more than its 19 nearest; what the
    relay sends them is read and dropped, so none falls behind."""

    def __init__(self, count, relay):
        self.socks = [self._upgrade(relay.port, relay_key(i), pilot_id(i)) for i in range(count)]
        self.selector = selectors.DefaultSelector()
        for sock in self.socks:
            self.selector.register(sock, selectors.EVENT_READ)
        self.stop = threading.Event()
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    @staticmethod
    def _upgrade(port, key, sender):
        sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall((f"GET /api/traffic?id=xpc{sender:08x}&view=0&sim=1&key={key} HTTP/1.1\r\n"
                      "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(4096)
            if not chunk:
                raise RuntimeError(f"relay closed {key} during the upgrade")
            head += chunk
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise RuntimeError(f"relay refused {key}: {head.splitlines()[0]!r}")
        sock.setblocking(False)
        return sock

    def _drain(self):
        while not self.stop.is_set():
            for key, _ in self.selector.select(timeout=0.1):
                try:
                    key.fileobj.recv(65536)
                except OSError:
                    pass

    def send(self, i, data):
        # A client's frame is masked; the mask may be any.
        mask = b"\x11\x22\x33\x44"
        head = bytes([0x82, 0x80 | len(data)]) if len(data) < 126 else bytes([0x82, 0x80 | 126]) + struct.pack(">H", len(data))
        try:
            self.socks[i].sendall(head + mask + bytes(b ^ mask[k & 3] for k, b in enumerate(data)))
        except (BlockingIOError, OSError):
            pass  # a full buffer: the next round sends again

    def close(self):
        self.stop.set()
        self.reader.join(timeout=5)
        self.selector.close()
        for sock in self.socks:
            sock.close()


class Fleet:
    """Pilots around the own aircraft's path, pilot i a little farther than pilot i - 1 and on another
    bearing, each flying east with it: a Hello a second and ten States a second, through `links`."""

    def __init__(self, count, links):
        self.count, self.links = count, links
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.start_wall = None

    def _at(self, i, elapsed):
        bearing = math.radians(i * 47 % 360)
        north = distance_nm(i) * 1852 * math.cos(bearing)
        east = distance_nm(i) * 1852 * math.sin(bearing) + SPEED * elapsed
        return (LAT + north / METRES_PER_DEGREE, LON + east / (METRES_PER_DEGREE * math.cos(math.radians(LAT))),
                ALT_M + 30.0 * (i % 5))

    def _run(self):
        tick = 0
        clock0, wall_at_clock0 = time.monotonic(), time.time()
        while not self.stop.is_set():
            # Each State's time and place are of one instant, however late the loop sends it.
            elapsed = time.monotonic() - clock0
            flown = wall_at_clock0 + elapsed - self.start_wall
            for i in range(self.count):
                if tick % 10 == 0:
                    self.links.send(i, hello_packet(pilot_id(i), callsign(i), ACF))
                lat, lon, elev = self._at(i, flown)
                self.links.send(i, state_packet(pilot_id(i), tick, elapsed, lat, lon, elev))
            tick += 1
            time.sleep(max(0.0, clock0 + tick * 0.1 - time.monotonic()))

    def fly_with(self, runner):
        """Starts sending once the runner has started, from where its own aircraft started."""
        self.start_wall = wall0(runner)
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop.set()
        if self.thread.is_alive():
            self.thread.join(timeout=5)
        self.links.close()


OWN_KEY = "ORB-TRAF-OWN0-0000"


def own_pilot(duration, relay=None):
    ini = ["port = 0", "map_public = 0", "map_port = 0", "ask_flight = 0"]
    ini += [f"online = 1", f"key = {OWN_KEY}", f"relay = {relay.url}"] if relay else ["online = 0"]
    return Runner("--duration", str(duration), "--fps", "60", "--path", "straight", "--lat", str(LAT), "--lon",
                  str(LON), "--alt-ft", "3000", "--heading", "90", "--speed-kt", "150", "--own-interval", "0",
                  "--planes-interval", "0.1", "--at", f"{DISABLE_AT}:disable", ini_lines=ini)


def reports(runner, kind, start, end):
    """The runner's lines of a kind between two of its times, by time."""
    by_t = {}
    for line in runner.of_type(kind):
        if start <= line["t"] < end:
            by_t.setdefault(line["t"], []).append(line)
    return by_t


class Traffic(unittest.TestCase):
    def fly(self, count):
        with own_pilot(DISABLE_AT + 1.5) as a, Fleet(count, UdpLinks(count, a.udp_port())) as fleet:
            fleet.fly_with(a)
            self.assertEqual(a.finish(timeout=60), 0)
        return a

    def fly_through_relay(self, count):
        accounts = {relay_key(i): callsign(i) for i in range(count)}
        accounts[OWN_KEY] = "OWN"
        with Relay(accounts) as relay, own_pilot(DISABLE_AT + 1.5, relay) as a:
            self.assertTrue(a.wait_log("online: connected to " + relay.url, 30), a.logs())
            with Fleet(count, RelayLinks(count, relay)) as fleet:
                fleet.fly_with(a)
                self.assertEqual(a.finish(timeout=60), 0)
        return a

    def test_forty_pilots_are_nineteen_drawn_and_forty_targets_released_at_disable(self):
        self.check_forty(self.fly(40))

    def test_forty_pilots_through_the_relay_are_nineteen_drawn_and_forty_targets(self):
        # Pilots 20 to 39 reach the plug-in only as the relay's farther targets, twice a second;
        # the pilots connect to the relay after the own aircraft, so they settle later.
        self.check_forty(self.fly_through_relay(40), settle=SETTLE + 2.0)

    def check_forty(self, a, settle=SETTLE):
        targets = reports(a, "target", settle, DISABLE_AT - 0.2)
        planes = reports(a, "plane", settle, DISABLE_AT - 0.2)
        self.assertGreater(len(targets), 30)
        id_of = {}  # flight id -> mode S id over the whole run
        for t, shown in targets.items():
            self.assertEqual(len(shown), 40, t)
            self.assertEqual(len({target["mode_s"] for target in shown}), 40, f"two targets share an id at {t}")
            drawn = {p["index"]: p for p in planes.get(t, []) if p["y"] > -10000}
            self.assertEqual(len(drawn), 19, t)
            for target in shown:
                self.assertTrue(0 < target["mode_s"] <= 0xFFFFFF, target)
                self.assertEqual(id_of.setdefault(target["flight_id"], target["mode_s"]), target["mode_s"], target)
                self.assertEqual(target["icao_type"], "C172")
                if target["index"] <= 19:
                    plane = drawn[target["index"]]
                    gap = math.dist((plane["x"], plane["y"], plane["z"]), (target["x"], target["y"], target["z"]))
                    self.assertLess(gap, 2.0, (t, target, plane))
        self.assertEqual(set(id_of), {callsign(i) for i in range(40)})
        # Each flies east at the own aircraft's speed: -z is north, x east.
        last = max(targets)
        for target in targets[last]:
            self.assertAlmostEqual(target["vx"], SPEED, delta=2.0)
            self.assertAlmostEqual(target["vz"], 0.0, delta=2.0)

        disabled = [e["t"] for e in a.of_type("event") if e["event"] == "disable"]
        self.assertEqual(len(disabled), 1)
        self.assertEqual([l for l in a.of_type("target") if l["t"] > disabled[0]], [])
        self.assertFalse(a.of_type("summary")[-1]["tcas_override"])

    def test_eighty_pilots_give_the_nearest_sixty_three(self):
        a = self.fly(80)
        targets = reports(a, "target", SETTLE, DISABLE_AT - 0.2)
        self.assertGreater(len(targets), 40)
        nearest = {callsign(i) for i in range(63)}
        for t, shown in targets.items():
            self.assertEqual({target["flight_id"] for target in shown}, nearest, t)
            self.assertEqual(len({target["mode_s"] for target in shown}), 63, t)


if __name__ == "__main__":
    unittest.main()
