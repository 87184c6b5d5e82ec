"""Many pilots around the own aircraft on the simulator's TCAS: the real plug-in in a simulated host,
with 40 or 80 pilots sending over UDP from several loopback hosts.

With 40, the host is given 19 drawn planes and 40 targets, each with one mode S id all along and no
two alike, targets 1 to 19 where planes 1 to 19 are drawn; with 80, the nearest 63. The override is
given back when the plug-in is disabled.
"""

import math
import socket
import threading
import time
import unittest

from simrun import Runner, free_udp_port, wall0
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


class Fleet:
    """Pilots around the own aircraft's path, pilot i a little farther than pilot i - 1 and on another
    bearing, each flying east with it: a Hello a second and ten States a second."""

    def __init__(self, count, port):
        self.count, self.port = count, port
        self.socks = []
        for first in range(0, count, IDS_PER_ADDRESS):
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind((f"127.0.0.{2 + first // IDS_PER_HOST}", 0))
            self.socks.append(sock)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.start_wall = None

    def _at(self, i, elapsed):
        bearing = math.radians(i * 47 % 360)
        north = distance_nm(i) * 1852 * math.cos(bearing)
        east = distance_nm(i) * 1852 * math.sin(bearing) + SPEED * elapsed
        return (LAT + north / METRES_PER_DEGREE, LON + east / (METRES_PER_DEGREE * math.cos(math.radians(LAT))),
                ALT_M + 30.0 * (i % 5))

    def _send(self, i, data):
        try:
            self.socks[i // IDS_PER_ADDRESS].sendto(data, ("127.0.0.1", self.port))
        except OSError:
            pass  # a full buffer: the next round sends again

    def _run(self):
        tick = 0
        clock0 = time.monotonic()
        while not self.stop.is_set():
            elapsed = time.monotonic() - clock0
            for i in range(self.count):
                if tick % 10 == 0:
                    self._send(i, hello_packet(pilot_id(i), callsign(i), ACF))
                lat, lon, elev = self._at(i, time.time() - self.start_wall)
                self._send(i, state_packet(pilot_id(i), tick, elapsed, lat, lon, elev))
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
        for sock in self.socks:
            sock.close()


def own_pilot(port, duration):
    ini = [f"port = {port}", "online = 0", "map_public = 0", "map_port = 0", "ask_flight = 0"]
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
        port = free_udp_port()
        with own_pilot(port, DISABLE_AT + 1.5) as a, Fleet(count, port) as fleet:
            self.assertTrue(a.wait_for(lambda r: r.of_type("start"), 5))
            fleet.fly_with(a)
            self.assertEqual(a.finish(timeout=60), 0)
        return a

    def test_forty_pilots_are_nineteen_drawn_and_forty_targets_released_at_disable(self):
        a = self.fly(40)
        targets = reports(a, "target", SETTLE, DISABLE_AT - 0.2)
        planes = reports(a, "plane", SETTLE, DISABLE_AT - 0.2)
        self.assertGreater(len(targets), 40)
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
