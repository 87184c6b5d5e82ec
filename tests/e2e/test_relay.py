"""Pilots flying with everyone through a relay server of our own on loopback."""

import tempfile
import unittest

from simrun import (Relay, Runner, TestPki, drawing_errors, panel_titles, plugin_trusting)

ACF = "Aircraft/Laminar Research/Cessna 172 SP/Cessna_172SP.acf"
KEYS = {"ORB-RED1-0000-0001": "RED1", "ORB-BLUE-0000-0002": "BLUE2", "ORB-FAR3-0000-0003": "FAR3"}
NM = 1 / 60.0  # one nautical mile of latitude, near enough


def online_pilot(relay, key, lat, *args, duration=10, **kw):
    ini = ["port = 0", "online = 1", "map_public = 1", "map_port = 0", f"key = {key}",
           f"relay = {relay.url}"]
    return Runner("--duration", str(duration), "--fps", "60", "--path", "straight", "--lat", str(lat),
                  "--lon", "8.0", "--alt-ft", "3000", "--heading", "90", "--speed-kt", "150",
                  "--own-interval", "0", "--planes-interval", "0.05", "--draw-interval", "0.5", *args,
                  ini_lines=ini, **kw)


def via_relay(callsign):
    return f"{callsign} connected via the relay 127.0.0.1 (X-Plane build 121100, {ACF})"


class ThroughTheRelay(unittest.TestCase):
    def fly_two_and_a_far_one(self, relay, plugin_dir=None):
        extra = {"plugin_dir": plugin_dir} if plugin_dir else {}
        keys = list(KEYS)
        with online_pilot(relay, keys[0], 47.0, **extra) as a, \
                online_pilot(relay, keys[1], 47.0 + 20 * NM, **extra) as b, \
                online_pilot(relay, keys[2], 47.0 + 150 * NM, **extra) as far:
            self.assertTrue(a.wait_log("online: connected to " + relay.url, 15), a.logs())
            self.assertTrue(a.wait_log(via_relay("BLUE2"), 5), a.logs())
            self.assertTrue(b.wait_log(via_relay("RED1"), 5), b.logs())
            for r in (a, b, far):
                self.assertEqual(r.finish(), 0)
            for viewer, other in ((a, b), (b, a)):
                errors = drawing_errors(viewer, other, 0.15, settle=3.0)
                self.assertGreater(len(errors), 50)
                self.assertLess(max(e[0] for e in errors), 2.0)
            self.assertFalse([l for l in a.logs() + b.logs() if "FAR3" in l])
            self.assertFalse([l for l in far.logs() if "connected via" in l])
            self.assertIn("XP Corvane - 1 pilot online, 1 within 100 nm", panel_titles(a))

    def test_two_pilots_see_each_other_and_a_far_one_is_not_forwarded(self):
        with Relay(KEYS) as relay:
            self.fly_two_and_a_far_one(relay)

    def test_the_same_over_tls_with_a_test_authority(self):
        with tempfile.TemporaryDirectory(prefix="corvane-pki-") as folder:
            pki = TestPki(folder)
            with Relay(KEYS, tls=pki) as relay:
                self.fly_two_and_a_far_one(relay, plugin_dir=plugin_trusting(folder, pki.ca_cert))
                # The released plug-in trusts only the public authorities.
                with online_pilot(relay, list(KEYS)[0], 47.0, duration=2) as released:
                    self.assertEqual(released.finish(), 0)
                    self.assertFalse([l for l in released.logs() if l.startswith("online: connected")])
                    # The pilot is told which server and what to do about its certificate.
                    self.assertTrue([t for t in panel_titles(released)
                                     if t.startswith("XP Corvane - No connection to the relay 127.0.0.1: ")
                                     and "needs relay_ca = " in t],
                                    panel_titles(released))

    def test_a_second_aircraft_with_the_same_key_takes_over_for_good(self):
        key = list(KEYS)[0]
        with Relay(KEYS) as relay, online_pilot(relay, key, 47.0, duration=12) as first:
            self.assertTrue(first.wait_log("online: connected to " + relay.url, 15))
            with online_pilot(relay, key, 47.1, duration=9) as second:
                self.assertTrue(first.wait_log("online: another aircraft of your account is flying now", 15))
                self.assertEqual(first.finish(), 0)
                self.assertEqual(first.logs().count("online: connected to " + relay.url), 1)
                self.assertIn("XP Corvane - Another aircraft of your account is flying - Reload settings to take over",
                              panel_titles(first))
                second.kill()

    def test_a_wrong_key_is_shown_on_the_status_line(self):
        with Relay(KEYS) as relay, online_pilot(relay, "ORB-NOPE-NOPE-NOPE", 47.0, duration=3) as pilot:
            self.assertEqual(pilot.finish(), 0)
            self.assertIn("XP Corvane - Pilot key not valid on the relay 127.0.0.1 - ask your group's admin, then Plugins "
                      "> XP Corvane > Pilot key", panel_titles(pilot))


if __name__ == "__main__":
    unittest.main()
