"""Two pilots in two simulated hosts on loopback, flying together over the direct link."""

import os
import socket
import time
import unittest

from simrun import Runner, drawing_errors

ACF = "Aircraft/Laminar Research/Cessna 172 SP/Cessna_172SP.acf"
DELAY = 0.15


def pilot(*args, port=0, peer=None, duration=10, fps=60, lat="47.0", path="straight", **runner):
    # No flight number window: its log line would come at a time of its own, whatever the test waits for.
    ini = [f"port = {port}", "online = 0", "map_public = 0", "map_port = 0", "ask_flight = 0"]
    if peer:
        ini.append(f"peer = 127.0.0.1:{peer}")
    return Runner("--duration", str(duration), "--fps", str(fps), "--path", path, "--lat", lat, "--lon", "8.0",
                  "--alt-ft", "3000", "--heading", "90", "--speed-kt", "150", "--own-interval", "0",
                  "--planes-interval", "0.05", *args, ini_lines=ini, **runner)


def connected_line(port):
    return f"Pilot connected via 127.0.0.1:{port} (X-Plane build 121100, {ACF})"


def check_drawn(test, viewer, other, limit):
    """`viewer` drew `other` in plane 1 within `limit` metres of the truth at the smoothing delay,
    with its attitude, gear, flaps, lights and model, as TCAS target 1 all along."""
    test.assertIn("took over the multiplayer aircraft slots", viewer.logs())
    errors = drawing_errors(viewer, other, DELAY)
    test.assertGreater(len(errors), 100)
    worst, plane, real = max(errors, key=lambda e: e[0])
    test.assertLess(worst, limit, (plane, real))
    for _, plane, real in errors:
        test.assertLess(abs((plane["heading"] - real["heading"] + 180) % 360 - 180), 1.0)
        test.assertAlmostEqual(plane["roll"], real["roll"], delta=0.5)
        test.assertAlmostEqual(plane["gear"], real["gear"], delta=0.01)
        test.assertAlmostEqual(plane["flap"], real["flap"], delta=0.01)
        test.assertEqual(plane["lights"], real["lights"])
        test.assertTrue(plane["model"].endswith("/Cessna_172SP.acf"))
        test.assertEqual(plane["override"], 1)
    # The other is TCAS target 1, where plane 1 is drawn, with one mode S id all along;
    # before its Hello came it was target 20, not drawn and not named yet.
    planes = {l["t"]: l for l in viewer.of_type("plane") if l["index"] == 1}
    targets = viewer.of_type("target")
    drawn = [t for t in targets if t["index"] == 1]
    test.assertGreater(len(drawn), 100)
    test.assertEqual({t["index"] for t in targets} - {1, 20}, set())
    test.assertEqual({(t["flight_id"], t["icao_type"]) for t in drawn}, {("PILOT", "C172")})
    test.assertEqual(len({t["mode_s"] for t in targets}), 1)
    for target in drawn:
        plane = planes.get(target["t"])
        if plane:
            test.assertLess(abs(plane["x"] - target["x"]) + abs(plane["z"] - target["z"]), 2.0)
    test.assertFalse(viewer.of_type("summary")[-1]["tcas_override"])


class TwoPilots(unittest.TestCase):
    def fly_and_check(self, path, limit):
        with pilot(lat="47.01", path=path) as b, pilot(peer=b.udp_port(), path=path) as a:
            pa, pb = a.udp_port(), b.udp_port()
            # Only A names B; B answers on its own. Both see the other.
            self.assertTrue(a.wait_log(connected_line(pb), 10), a.logs())
            self.assertTrue(b.wait_log(connected_line(pa), 10), b.logs())
            self.assertEqual(a.finish(), 0)
            self.assertEqual(b.finish(), 0)
            for viewer, other in ((a, b), (b, a)):
                check_drawn(self, viewer, other, limit)
            return a, b

    def test_straight_path_at_150_kt_within_2_m(self):
        self.fly_and_check("straight", 2.0)

    def test_turn_at_3_degrees_a_second_within_5_m(self):
        self.fly_and_check("circle", 5.0)

    def test_disable_says_goodbye_and_a_killed_pilot_times_out(self):
        # B disables itself well after the others have started, whatever the machine's load.
        with pilot("--at", "8:disable", duration=10) as b, pilot(peer=b.udp_port(), duration=34) as a, \
                pilot(peer=a.udp_port(), duration=34) as c:
            self.assertTrue(a.wait_log(connected_line(b.udp_port()), 8))
            self.assertTrue(a.wait_log(connected_line(c.udp_port()), 8))
            self.assertTrue(a.wait_log("Pilot left", 15))
            left_at = a.log_time("Pilot left") + a.of_type("start")[0]["wall0"]
            self.assertTrue(b.wait_for(lambda r: any(e["event"] == "disable" for e in r.of_type("event")), 5))
            disabled = [e for e in b.of_type("event") if e["event"] == "disable"][0]
            self.assertLess(left_at - (b.of_type("start")[0]["wall0"] + disabled["t"]), 0.5)

            c.kill()
            killed = time.time()
            self.assertTrue(a.wait_log("Pilot timed out", 25))
            waited = time.time() - killed
            self.assertGreater(waited, 19.5)
            self.assertLess(waited, 24.0)
            self.assertTrue(a.wait_log("released the multiplayer aircraft slots", 5))

    def test_a_busy_port_is_shown_and_the_copy_keeps_running(self):
        with pilot(duration=10) as first:
            port = first.udp_port()  # held by the first copy until it ends, after the second
            second = pilot("--draw-interval", "0.5", port=port, duration=3)
            self.assertEqual(second.finish(), 0)
            self.assertEqual(first.finish(), 0)
            self.assertIn(f"cannot open UDP port {port}: Address already in use", second.logs())
            titles = [w["strings"][0]["text"] for w in second.of_type("window") if w["strings"]]
            self.assertIn(f"XP Corvane - UDP port {port} is busy", titles)
            self.assertEqual(second.of_type("summary")[-1]["misuse"], [])

    def test_garbage_datagrams_are_dropped_silently(self):
        # Apart, as in the other flights: two aircraft in one place collide, and that is logged.
        with pilot(duration=8, lat="47.01") as b, pilot(peer=b.udp_port(), duration=8) as a:
            pa, pb = a.udp_port(), b.udp_port()
            self.assertTrue(a.wait_log(connected_line(pb), 5))
            self.assertTrue(a.wait_for(lambda r: any(l.startswith("Pilot: drawing") for l in r.logs()), 5))
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                for junk in (b"", b"XPCV", b"XPCV\x01\x01" + bytes(40), os.urandom(3000), b"XPCV\x02\x01" + bytes(91)):
                    s.sendto(junk, ("127.0.0.1", pa))
            logs_before = len(a.logs())
            sent_at = time.time()
            self.assertFalse(a.wait_for(lambda r: len(r.logs()) > logs_before, 2), a.logs()[logs_before:])
            self.assertEqual(a.finish(), 0)
            b.finish()
            errors = [e for e in drawing_errors(a, b, DELAY) if e[1]["t"] + a.of_type("start")[0]["wall0"] > sent_at + 1]
            self.assertTrue(errors)
            self.assertLess(max(e[0] for e in errors), 2.0)


if __name__ == "__main__":
    unittest.main()
