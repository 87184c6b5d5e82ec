"""What everyone's map shows of a pilot flying through our relay: flight metadata, the landing
report and the livery picture, read back from the relay's map listing."""

import hashlib
import json
import os
import shutil
import time
import unittest
import urllib.request

from simrun import Relay, Runner, panel_titles, temp_sim_root, with_map_port

ACF_DIR = "Aircraft/Laminar Research/Cessna 172 SP"
ICON = "Cessna_172SP_icon11.png"
KEYS = {f"ORB-MAP{i}-0000-000{i}": f"MAP{i}" for i in range(1, 6)}
MODEL = "Cessna 172 SP Skyhawk - 180HP - G1000"


def map_pilots(relay):
    with urllib.request.urlopen(f"http://127.0.0.1:{relay.port}/api/map", timeout=5) as answer:
        return json.loads(answer.read())["pilots"]


def wait_map(relay, predicate, timeout):
    """Polls the listing until predicate(pilots) holds; the last listing and whether it held. The
    relay builds the listing at most once a second and answers one address 10 times a second."""
    deadline = time.monotonic() + timeout
    while True:
        pilots = map_pilots(relay)
        if predicate(pilots) or time.monotonic() > deadline:
            return pilots, predicate(pilots)
        time.sleep(0.25)


def png(seed, size=2500):
    body = hashlib.sha256(seed.encode()).digest() * (size // 32 + 1)
    return (b"\x89PNG\r\n\x1a\n" + body)[:size]


def map_pilot(relay, key, *args, duration=12, sim_root=None, extra_ini=(), map_port=0, **kw):
    ini = ["port = 0", "online = 1", "map_public = 1", f"map_port = {map_port}", f"key = {key}",
           f"relay = {relay.url}", "ask_flight = 0", *extra_ini]
    return Runner("--duration", str(duration), "--fps", "30", "--lat", "47.0", "--lon", "8.0", "--own-interval", "1",
                  *args, ini_lines=ini, sim_root=sim_root, home=sim_root, **kw)


class FlightMetadata(unittest.TestCase):
    def test_route_landing_report_and_withdrawals(self):
        keys = list(KEYS)
        with Relay(KEYS) as relay, temp_sim_root() as root:
            pilot, map_port = with_map_port(lambda port: map_pilot(
                relay, keys[0], "--path", "landing", "--alt-ft", "80", "--speed-kt", "100",
                "--at", "0:fms=LSZH,EDDF", "--at", "20:replay=on", "--at", "22:replay=off",
                duration=32, sim_root=root, extra_ini=["flight_number = AFL123"], map_port=port))
            with pilot:
                # Identity and the route from the simulated host's flight plan, from the first frame on the map.
                # Listed with a position: the metadata text may reach the relay before the first State.
                pilots, ok = wait_map(relay, lambda p: len(p) == 1 and "lat" in p[0], 8)
                self.assertTrue(ok, pilots)
                first = pilots[0]
                self.assertEqual({k: first.get(k) for k in ("cs", "type", "model", "reg", "from", "to")},
                                 {"cs": "AFL123", "type": "C172", "model": MODEL, "reg": "N172SP", "from": "LSZH",
                                  "to": "EDDF"})
                self.assertNotIn("ldg", first)
                self.assertAlmostEqual(first["lat"], 47.0, delta=0.05)
                self.assertAlmostEqual(first["lon"], 8.0, delta=0.05)
                self.assertTrue(pilot.wait_log("route for the map: LSZH -> EDDF (FMS functions 4.1, 2 entries: "
                                               "1:LSZH 1:EDDF; flight ID '')", 1), pilot.logs())

                # Unchanged, it is not sent again before its 30 s are over.
                updates = first["updates"]
                time.sleep(4)
                self.assertEqual(map_pilots(relay)[0]["updates"], updates)

                # Touchdown at about 9 s (80 ft down a 3 degree glide at 100 kt); the report 4 s later,
                # at the relay at the next comparison a second after that at most, and on the map in the
                # relay's next listing, built at most once a second.
                self.assertTrue(pilot.wait_log("landing: -531 fpm, 1.25 G", 15), pilot.logs())
                reported = time.monotonic()
                pilots, ok = wait_map(relay, lambda p: p and "ldg" in p[0], 4)
                self.assertTrue(ok, pilots)
                self.assertLess(time.monotonic() - reported, 2.9)
                self.assertEqual(pilots[0]["ldg"], {"vs": -531, "g": 1.25, "b": 0})
                self.assertEqual(pilots[0]["updates"], updates + 1)
                self.assertTrue(pilot.wait_for(lambda r: any("landing: -531 fpm, 1.25 G" in t
                                                              for w in r.of_type("window")
                                                              for t in [s["text"] for s in w["strings"]]), 3))

                # Replay withdraws it; its end brings the whole message back (the landing part within its minute).
                pilots, ok = wait_map(relay, lambda p: not p, 12)
                self.assertTrue(ok, pilots)
                pilots, ok = wait_map(relay, lambda p: len(p) == 1, 5)
                self.assertTrue(ok, pilots)
                self.assertEqual(pilots[0]["ldg"], {"vs": -531, "g": 1.25, "b": 0})

                # "Show me on the map" off, here handed over by the web map through the local map server.
                request = urllib.request.Request(f"http://127.0.0.1:{map_port}/config?share=0",
                                                 headers={"Origin": "http://localhost:8080"})
                with urllib.request.urlopen(request, timeout=5) as answer:
                    self.assertEqual(answer.status, 200)
                pilots, ok = wait_map(relay, lambda p: not p, 10)
                self.assertTrue(ok, pilots)
                self.assertTrue(pilot.wait_for(lambda r: r.proc.poll() is not None, 20))
                self.assertEqual(pilot.finish(), 0)
                self.assertEqual(pilot.logs().count("landing: -531 fpm, 1.25 G"), 1)

    def test_a_bounced_landing_reports_the_harder_touchdown_and_its_bounce(self):
        with Relay(KEYS) as relay, \
                map_pilot(relay, list(KEYS)[1], "--path", "bounced", "--alt-ft", "80", "--speed-kt", "100",
                          duration=17) as pilot:
            self.assertTrue(pilot.wait_for(lambda r: any(l.startswith("landing: ") for l in r.logs()), 17))
            line = next(l for l in pilot.logs() if l.startswith("landing: "))
            vs = int(line.split()[1])
            self.assertTrue(-600 <= vs <= -560, line)  # the hop's second touchdown, not the first at -531
            self.assertTrue(line.endswith(" fpm, 1.40 G, 1 bounce"), line)
            pilots, ok = wait_map(relay, lambda p: p and "ldg" in p[0], 10)
            self.assertTrue(ok, pilots)
            self.assertEqual(pilots[0]["ldg"], {"vs": vs, "g": 1.4, "b": 1})
            pilot.kill()


class LiveryPicture(unittest.TestCase):
    def sim_with_icon(self, root, picture, folder=ACF_DIR):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        with open(os.path.join(root, folder, ICON), "wb") as f:
            f.write(picture)

    def test_uploaded_once_found_again_and_a_new_livery_uploads_again(self):
        keys = list(KEYS)
        first, red = png("first"), png("red livery", 3000)
        first_hash = hashlib.sha256(first).hexdigest()[:32]
        red_hash = hashlib.sha256(red).hexdigest()[:32]
        with Relay(KEYS) as relay:
            stored = lambda h: os.path.join(relay.dir.name, "liveries", h + ".png")
            with temp_sim_root() as root:
                self.sim_with_icon(root, first)
                with map_pilot(relay, keys[2], duration=6, sim_root=root) as pilot:
                    self.assertTrue(pilot.wait_log("livery picture uploaded (2 KB)", 5), pilot.logs())
                    pilots, ok = wait_map(relay, lambda p: p and p[0].get("img") == first_hash, 5)
                    self.assertTrue(ok, pilots)
                    pilot.kill()
            with open(stored(first_hash), "rb") as f:
                self.assertEqual(f.read(), first)

            # Another start with the same picture finds it on the service; a livery change uploads its own.
            with temp_sim_root() as again, temp_sim_root() as changing, temp_sim_root() as wrong:
                self.sim_with_icon(again, first)
                self.sim_with_icon(changing, first)
                self.sim_with_icon(changing, red, ACF_DIR + "/liveries/Red")
                self.sim_with_icon(wrong, b"\xff\xd8\xff\xe0 a JPEG named like the icon")
                with map_pilot(relay, keys[3], duration=6, sim_root=again) as same, \
                        map_pilot(relay, keys[4], "--at",
                                  f"2:set=sim/aircraft/view/acf_livery_path={ACF_DIR}/liveries/Red/",
                                  duration=16, sim_root=changing) as repaint, \
                        map_pilot(relay, keys[0], duration=4, sim_root=wrong) as jpeg:
                    self.assertEqual(same.finish(), 0)
                    self.assertEqual(jpeg.finish(), 0)
                    self.assertEqual(repaint.finish(), 0)
                self.assertFalse([l for l in same.logs() if "livery" in l], same.logs())
                self.assertEqual([l for l in repaint.logs() if l.startswith("livery picture uploaded")],
                                 ["livery picture uploaded (2 KB)"])  # the red one; the first was there
                with open(stored(red_hash), "rb") as f:
                    self.assertEqual(f.read(), red)
                self.assertIn("livery picture for the map: not a PNG up to 1.5 MB ("
                              + os.path.join(wrong, ACF_DIR, ICON) + ")", jpeg.logs())


if __name__ == "__main__":
    unittest.main()
