"""The local map server in a real browser: headless Chromium reads the live position with
EventSource and fetch from a test page and hands over the pilot key and the map choice, from an
origin the server allows; a page of an origin the pilot lists only reads; a page of any other
origin, or one under a name made to resolve to this computer, gets nothing."""

import json
import os
import unittest

from browser import MISSING, HeadlessChromium, PageServer
from simrun import Runner, distance_m, own_at, own_track, temp_sim_root, with_map_port

PAGE = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "map_page.html"), encoding="utf-8").read()
SETTINGS = os.path.join("Resources", "plugins", "XP Corvane", "xp-corvane.ini")
DEAD_RELAY = "ws://127.0.0.1:9/api/traffic"
# What the page wrote into its document, or None between documents.
SEEN = ("(() => { try { return JSON.parse(document.getElementById('out').textContent); }"
        " catch (e) { return null; } })()")
PAGE_BUDGET = 30  # s for a page to load and receive what it waits for, on a busy machine
REBOUND = "rebound.test"  # a name the browser is told resolves to 127.0.0.1, as DNS rebinding makes it


def read_settings(root):
    with open(os.path.join(root, SETTINGS), encoding="utf-8") as f:
        return f.read()


@unittest.skipIf(MISSING, MISSING)
class InTheBrowser(unittest.TestCase):
    def test_a_page_reads_the_live_position_and_hands_over_the_key_only_from_an_allowed_origin(self):
        with temp_sim_root() as root, \
                PageServer("127.0.0.1", PAGE) as allowed, PageServer("127.0.0.2", PAGE) as refused, \
                PageServer("127.0.0.3", PAGE) as listed, \
                HeadlessChromium(budget=60, extra_args=[f"--host-resolver-rules=MAP {REBOUND} 127.0.0.1"]) as browser:
            pilot, map_port = with_map_port(lambda map_port: Runner(
                "--duration", "180", "--fps", "30", "--path", "straight", "--lat", "47.0", "--lon", "8.0",
                "--alt-ft", "3000", "--heading", "90", "--speed-kt", "150", "--own-interval", "0",
                sim_root=root, home=root,
                ini_lines=["port = 0", "online = 0", "map_public = 0", f"map_port = {map_port}",
                           f"relay = {DEAD_RELAY}", f"map_origins = http://127.0.0.3:{listed.port}"]))
            with pilot:
                self.reads_and_hands_over(root, pilot, map_port, browser, allowed, refused, listed)

    def reads_and_hands_over(self, root, pilot, map_port, browser, allowed, refused, listed):

        # From an origin the rule refuses and the pilot did not list: the page reads nothing,
        # and its /config changes nothing.
        browser.open(f"http://127.0.0.2:{refused.port}/?map={map_port}&key=ORB-EVIL-0000-0000")
        seen = browser.wait_for(SEEN, lambda s: bool(s) and {"stream_error", "state_error", "config_error"} <= set(s),
                                PAGE_BUDGET)
        self.assertTrue({"stream_error", "state_error", "config_error"} <= set(seen or {}), seen)
        self.assertEqual(seen["events"], 0, seen)
        self.assertNotIn("state", seen)
        self.assertNotIn("config_status", seen)

        # From an origin the pilot listed in the settings: the page reads, but hands nothing over.
        browser.open(f"http://127.0.0.3:{listed.port}/?map={map_port}&key=ORB-LIST-0000-0000")
        seen = browser.wait_for(SEEN, lambda s: bool(s) and s["events"] >= 1 and "config_body" in s
                                and "state" in s, PAGE_BUDGET)
        self.assertEqual(seen.get("config_status"), 403, seen)
        self.assertEqual(seen["config_body"], "")
        self.assertTrue(json.loads(seen["state"])["live"])
        self.assertFalse(json.loads(seen["last"])["relay"]["share"])
        frames = len(pilot.of_type("own"))
        self.assertTrue(pilot.wait_for(lambda r: len(r.of_type("own")) >= frames + 15, 20))  # many frames
        self.assertNotIn("pilot key from the Orbalan map", pilot.logs())
        self.assertNotIn("map_public = 1", read_settings(root))
        self.assertNotIn("EVIL", read_settings(root))
        self.assertNotIn("LIST", read_settings(root))

        # From the web map's development origin: the key, in the browser's spelling, and the map choice.
        browser.open(f"http://localhost:{allowed.port}/?map={map_port}&key=%20orb-test.0000.0001%0A")
        seen = browser.wait_for(SEEN, lambda s: bool(s) and "config_body" in s and "last" in s
                                and json.loads(s["last"])["relay"]["share"], PAGE_BUDGET)
        self.assertEqual(seen.get("config_status"), 200, seen)
        self.assertTrue(json.loads(seen["config_body"])["live"])
        self.assertTrue(pilot.wait_log("pilot key from the Orbalan map", 15), pilot.logs())
        self.assertTrue(pilot.wait_log(f"connecting to {DEAD_RELAY} (fly with everyone: false, on everyone's "
                                       f"map: true)", 5), pilot.logs())
        settings = read_settings(root)
        self.assertIn("\nmap_public = 1\n", settings)
        self.assertIn("\nkey = ORB-TEST-0000-0001\n", settings)
        with open(os.path.join(root, "Library", "Application Support", "Orbalan", "xp-corvane.txt"),
                  encoding="utf-8") as f:
            self.assertEqual(f.read(), "key=ORB-TEST-0000-0001\n")

        # The stream keeps coming, and what it says is where the runner's aircraft was.
        count = seen["events"]
        seen = browser.wait_for(SEEN, lambda s: bool(s) and s["events"] >= count + 3, PAGE_BUDGET)
        self.assertGreaterEqual(seen["events"], count + 3, seen)
        live = json.loads(seen["last"])
        self.assertEqual(list(live), ["live", "sim", "t", "lat", "lon", "alt", "hdg", "gs", "ias", "vs", "agl",
                                      "relay"])
        self.assertEqual(live["relay"]["on"], False)  # the relay here is dead
        wall = live["t"] / 1000.0
        self.assertTrue(pilot.wait_for(lambda r: own_track(r) and own_track(r)[-1][0] > wall, 5))
        truth = own_at(own_track(pilot), wall)
        self.assertIsNotNone(truth)
        self.assertLess(distance_m((live["lat"], live["lon"], live["alt"]),
                                   (truth["lat"], truth["lon"], truth["elev"])), 5.0, (live, truth))
        self.assertAlmostEqual(live["gs"], 150 * 1852 / 3600, delta=0.1)
        self.assertAlmostEqual(live["hdg"], 90.0, delta=0.5)

        # A page under a name that resolves to this computer asks the server in its own name.
        browser.open(f"http://{REBOUND}:{map_port}/state")
        text = browser.wait_for("document.body ? document.body.textContent : null",
                                lambda t: bool(t), PAGE_BUDGET)
        self.assertEqual(text, f"XP Corvane's local map answers only requests for 127.0.0.1:{map_port} or "
                               f"localhost:{map_port}.\n")


if __name__ == "__main__":
    unittest.main()
