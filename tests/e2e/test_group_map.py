"""The group's live map that the relay serves, in headless Chromium: a relay and three simulated
pilots, two of whom share. The page shows exactly those two where they are and moving, a pilot's
card, the landing one's report, the own aircraft from the plug-in on this computer, a pilot whose
simulator freezes marked stale, and a pilot who leaves disappears; the page asks no host but the
relay and the local map server."""

import http.server
import json
import os
import signal
import struct
import threading
import time
import unittest
import zlib

from browser import MISSING, HeadlessChromium
from simrun import Relay, Runner, own_track, temp_sim_root, with_map_port

ACF_DIR = "Aircraft/Laminar Research/Cessna 172 SP"
ICON = "Cessna_172SP_icon11.png"
KEYS = {"ORB-GRP1-0000-0001": "GRP1", "ORB-GRP2-0000-0002": "GRP2", "ORB-GRP3-0000-0003": "GRP3"}
PAGE_BUDGET = 45  # s for the page to show what it waits for, on a busy machine
PLANES = "window.corvaneMap ? window.corvaneMap.planes() : null"
TEXT = "document.getElementById('{}').textContent"


def png(width, height, rgb):
    """A real PNG of one colour, so that the browser draws it."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def pilot(relay, key, share, *args, sim_root, extra_ini=(), map_port=0, duration=120):
    ini = ["port = 0", "online = 1", f"map_public = {1 if share else 0}", f"map_port = {map_port}",
           f"key = {key}", f"relay = {relay.url}", "ask_flight = 0", *extra_ini]
    return Runner("--duration", str(duration), "--fps", "30", "--own-interval", "0.2", *args,
                  ini_lines=ini, sim_root=sim_root, home=sim_root)


def by_cs(planes):
    return {p["cs"]: p for p in planes or []}


class LocalMapStandIn:
    """A stand-in for the plug-in's local map server that answers `/state` and `/stream` with
    the given JSON, as a faulty or hostile local process might; on a port the system chooses
    (`port`)."""

    def __init__(self, answer):
        body = json.dumps(answer).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                stream = self.path.startswith("/stream")
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin", "*"))
                self.send_header("Content-Type", "text/event-stream" if stream else "application/json")
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                if not stream:
                    self.wfile.write(body)
                    return
                try:
                    while not done.is_set():
                        self.wfile.write(b"data: " + body + b"\n\n")
                        self.wfile.flush()
                        done.wait(0.5)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        done = self.done = threading.Event()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.server.shutdown()
        self.server.server_close()


@unittest.skipIf(MISSING, MISSING)
class GroupMap(unittest.TestCase):
    def assert_at_truth(self, shown, runner):
        """The page's marker within 0.01 degrees of where the pilot was lately."""
        track = own_track(runner)
        self.assertTrue(track, runner.logs())
        recent = [l for t, l in track if t > time.time() - 4]
        self.assertTrue(recent)
        error = min(max(abs(shown["lat"] - l["lat"]), abs(shown["lon"] - l["lon"])) for l in recent)
        self.assertLess(error, 0.01, (shown, track[-1]))

    def test_the_page_shows_who_shares_live_with_card_landing_and_leaver(self):
        keys = list(KEYS)
        livery = png(64, 32, (200, 30, 40))
        # A short request deadline: a live feed must outlast it.
        with Relay(KEYS, args=["--request-ms", "3000"]) as relay, temp_sim_root() as root_a, temp_sim_root() as root_b, \
                temp_sim_root() as root_c, \
                HeadlessChromium(budget=90, allowed_hosts=["127.0.0.1"]) as browser:
            os.makedirs(os.path.join(root_a, ACF_DIR))
            with open(os.path.join(root_a, ACF_DIR, ICON), "wb") as f:
                f.write(livery)
            b, map_port = with_map_port(lambda port: pilot(
                relay, keys[1], True, "--path", "landing", "--lat", "46.5", "--lon", "7.5", "--alt-ft", "80",
                "--speed-kt", "100", "--at", "0:fms=LSGG,LSZB", sim_root=root_b, map_port=port,
                extra_ini=["flight_number = GRP202"]))
            page = f"http://127.0.0.1:{relay.port}/?map_port={map_port}"
            with b, pilot(relay, keys[0], True, "--path", "straight", "--lat", "47.0", "--lon", "8.0",
                          "--alt-ft", "3000", "--heading", "90", "--speed-kt", "150", "--at", "0:fms=LSZH,EDDF",
                          sim_root=root_a, extra_ini=["flight_number = GRP101"]) as a, \
                    pilot(relay, keys[2], False, "--path", "straight", "--lat", "47.3", "--lon", "8.3",
                          "--alt-ft", "5000", "--heading", "180", "--speed-kt", "120", sim_root=root_c,
                          extra_ini=["flight_number = GRP303"]) as c:
                # The one who does not share flies through the relay all the same.
                self.assertTrue(c.wait_log("online: connected to " + relay.url, 30), c.logs())
                browser.open(page)

                # Exactly the two who share, where they are.
                planes = browser.wait_for(PLANES, lambda p: p is not None and set(by_cs(p)) == {"GRP101", "GRP202"},
                                          PAGE_BUDGET)
                self.assertEqual(set(by_cs(planes)), {"GRP101", "GRP202"}, (planes, relay.lines))
                self.assertEqual(browser.evaluate(TEXT.format("count")), "2")
                for shown, runner in ((by_cs(planes)["GRP101"], a), (by_cs(planes)["GRP202"], b)):
                    self.assert_at_truth(shown, runner)
                self.assertEqual(by_cs(planes)["GRP101"]["hdg"], 90)

                # Moving: a few updates later the straight flyer is further east, still at its truth.
                before = by_cs(planes)["GRP101"]["lon"]
                planes = browser.wait_for(PLANES, lambda p: by_cs(p).get("GRP101", {}).get("lon", before) > before + 0.002,
                                          15)
                self.assertGreater(by_cs(planes)["GRP101"]["lon"], before + 0.002, planes)
                self.assert_at_truth(by_cs(planes)["GRP101"], a)

                # The own aircraft, from the plug-in's local map server on this computer.
                self.assertTrue(browser.wait_for("!document.getElementById('own').hidden", bool, 20))
                planes = browser.wait_for(PLANES, lambda p: by_cs(p).get("GRP202", {}).get("mine"), 10)
                self.assertTrue(by_cs(planes)["GRP202"]["mine"], planes)

                # A pilot's card, opened from the list.
                k = by_cs(planes)["GRP101"]["k"]
                browser.click(f'#list-rows .row[data-k="{k}"]')
                card = ("(() => { const i = document.getElementById('card-img'); return {hidden:"
                        " document.getElementById('card').hidden, cs: document.getElementById('card-cs').textContent,"
                        " type: document.getElementById('card-type').textContent,"
                        " route: document.getElementById('card-route').textContent,"
                        " img: i.hidden ? null : i.getAttribute('src'), drawn: i.complete && i.naturalWidth}; })()")
                shown = browser.wait_for(card, lambda s: s and s["drawn"] == 64 and s["img"], 20)
                self.assertFalse(shown["hidden"], shown)
                self.assertEqual(shown["cs"], "GRP101")
                self.assertTrue(shown["type"].startswith("C172"), shown)
                self.assertRegex(shown["route"], r"^LSZH \(Z.+\) → EDDF \(Frankfurt.+\)$")
                self.assertRegex(shown["img"] or "", r"^/api/livery\?h=[0-9a-f]{32}$", (shown, a.logs(), relay.lines))
                self.assertEqual(shown["drawn"], 64, shown)

                # The landing: a badge on the aircraft and a line in the last landings.
                self.assertTrue(b.wait_log("landing: -531 fpm, 1.25 G", 30), b.logs())
                planes = browser.wait_for(PLANES, lambda p: by_cs(p).get("GRP202", {}).get("badge"), 5)
                self.assertTrue(by_cs(planes)["GRP202"]["badge"], planes)
                rows = browser.evaluate("[...document.querySelectorAll('#landings tbody tr')]"
                                        ".map(r => [...r.cells].map(c => c.textContent))")
                self.assertEqual(rows, [["GRP202", "LSZB", "-531", "1.25"]])

                # A pilot whose States stop while it stays connected (its simulator frozen) is marked
                # stale within 5 s, the others staying live; live again once it flies on.
                os.kill(a.proc.pid, signal.SIGSTOP)
                stopped = time.monotonic()
                try:
                    planes = browser.wait_for(PLANES, lambda p: by_cs(p).get("GRP101", {}).get("stale"), 10)
                    marked = time.monotonic() - stopped
                finally:
                    os.kill(a.proc.pid, signal.SIGCONT)
                self.assertTrue(by_cs(planes)["GRP101"]["stale"], planes)
                self.assertLess(marked, 5.0)
                self.assertFalse(by_cs(planes)["GRP202"]["stale"], planes)
                planes = browser.wait_for(PLANES, lambda p: by_cs(p).get("GRP101", {}).get("stale") is False, 10)
                self.assertIs(by_cs(planes)["GRP101"]["stale"], False, planes)

                # The leaver is gone within 5 s.
                a.kill()
                left = time.monotonic()
                planes = browser.wait_for(PLANES, lambda p: p is not None and "GRP101" not in by_cs(p), 5)
                self.assertNotIn("GRP101", by_cs(planes), planes)
                self.assertLess(time.monotonic() - left, 5.0)
                self.assertEqual(browser.evaluate(TEXT.format("count")), "1")
                self.assertTrue(browser.evaluate("document.getElementById('card').hidden"))

                # One feed all along: the page never had to connect again.
                self.assertEqual(browser.evaluate("window.corvaneMap.wholes()"), 1)

                # Nothing asked of any other host.
                asked = browser.requests()
                self.assertEqual(asked["refused"], [])
                self.assertLessEqual(set(asked["hosts"]), {f"127.0.0.1:{relay.port}", f"127.0.0.1:{map_port}"}, asked)

    def test_the_page_keeps_drawing_when_the_local_answers_hold_no_numbers(self):
        junk = {"live": 1, "replay": 0, "relay": {"id": "xpc0000beef", "on": 1, "share": 1},
                "lat": "north", "lon": None, "hdg": "x", "alt": {}, "gs": [1]}
        with Relay(KEYS) as relay, temp_sim_root() as root, LocalMapStandIn(junk) as local_map, \
                HeadlessChromium(budget=90, allowed_hosts=["127.0.0.1"]) as browser:
            with pilot(relay, list(KEYS)[0], True, "--path", "straight", "--lat", "47.0", "--lon", "8.0",
                       "--alt-ft", "3000", "--heading", "90", "--speed-kt", "150", sim_root=root,
                       extra_ini=["flight_number = GRP101"]) as a:
                browser.open(f"http://127.0.0.1:{relay.port}/?map_port={local_map.port}")
                self.assertTrue(browser.wait_for("!document.getElementById('own').hidden", bool, PAGE_BUDGET))
                # The relay's pilot drawn and listed, moving; the own aircraft listed but nowhere drawn.
                planes = browser.wait_for(PLANES, lambda p: "GRP101" in by_cs(p), PAGE_BUDGET)
                self.assertIn("GRP101", by_cs(planes), (planes, a.logs()))
                self.assertEqual(browser.wait_for(TEXT.format("count"), lambda t: t == "2", 10), "2")
                rows = "[...document.querySelectorAll('#list-rows .row')].map(r => r.children[0].textContent)"
                self.assertEqual(sorted(browser.wait_for(rows, lambda r: r and len(r) == 2, 10) or []),
                                 ["GRP101", "you"])
                before = by_cs(planes)["GRP101"]["lon"]
                planes = browser.wait_for(PLANES, lambda p: by_cs(p).get("GRP101", {}).get("lon", before) > before + 0.002,
                                          15)
                self.assertGreater(by_cs(planes)["GRP101"]["lon"], before + 0.002, planes)
                self.assertEqual([p for p in planes if p["mine"]], [])


if __name__ == "__main__":
    unittest.main()
