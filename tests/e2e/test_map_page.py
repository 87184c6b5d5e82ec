"""The group's map page in headless Chromium, its page and assets served by a real relay and its
live feed played by the test (in the relay's own event format), so that each case shows exactly
the map it needs: the phone layout, finding a pilot, a link to a pilot, a route between two
airports, a pilot that falls silent, a feed that stops, and dark colours.

With CORVANE_MAP_SHOTS=DIR, each case leaves a screenshot of what it saw in DIR (docs/ holds them)."""

import http.server
import json
import os
import queue
import socket
import threading
import time
import unittest
import urllib.request

from browser import MISSING, HeadlessChromium
from simrun import Relay

PAGE_BUDGET = 30  # s for the page to show what it waits for, on a busy machine
SHOTS = os.environ.get("CORVANE_MAP_SHOTS")
PLANES = "window.corvaneMap ? window.corvaneMap.planes() : null"


def pilot(k, cs, lat, lon, **extra):
    return {"k": k, "cs": cs, "type": "A320", "p": [lat, lon, 90, 36000, 450], **extra}


FLEET = [
    pilot(1, "DLH400", 50.2, 8.0, reg="D-AIBA", **{"from": "EDDF", "to": "KJFK"}),
    pilot(2, "SWR22", 47.4, 8.6, type="C172", reg="HB-TEA", **{"from": "LSZH", "to": "LSGG"}),
    pilot(3, "ANA7", 35.5, 139.8, type="B789", reg="JA882A", **{"from": "RJTT", "to": "RJBB"}),
]


# For each [lat, lon] of a list: how many pixels around it, on the aircraft's canvas after the
# next two frames, have the route's colour (reddish).
ROUTE_PIXELS = """(async () => {
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const m = window.corvaneMap.map;
  const ctx = document.querySelector(".leaflet-pane .planes").getContext("2d");
  return %s.map(([lat, lon]) => {
    const p = m.latLngToContainerPoint([lat, lon]);
    let hit = 0;
    for (let dx = -3; dx <= 3; dx++) {
      for (let dy = -3; dy <= 3; dy++) {
        const d = ctx.getImageData(p.x + dx, p.y + dy, 1, 1).data;
        if (d[3] > 0 && d[0] > 150 && d[1] < 120) hit++;
      }
    }
    return hit;
  });
})()"""


class Feed(http.server.ThreadingHTTPServer):
    """The page's origin on a free loopback port: /api/map/live is the test's feed, every other
    path the relay's answer. Events go to every open feed; with hold(), nothing more is sent."""

    daemon_threads = True

    def __init__(self, relay):
        self.relay = relay
        self.listeners = []
        self.lock = threading.Lock()
        self.seq = 0
        self.last = None
        super().__init__(("127.0.0.1", 0), Handler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def send(self, update):
        with self.lock:
            self.seq += 1
            text = json.dumps({"seq": self.seq, **update})
            if update.get("whole"):
                self.last = text
            for q in self.listeners:
                q.put(text)

    def close(self):
        with self.lock:
            for q in self.listeners:
                q.put(None)
        self.shutdown()
        self.server_close()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path == "/api/map/live":
            return self.feed()
        with urllib.request.urlopen(f"http://127.0.0.1:{self.server.relay.port}{self.path}", timeout=10) as answer:
            body = answer.read()
            self.send_response(answer.status)
            # The relay's own policy, so that the page runs here under the rules it runs under there.
            for name in ("Content-Type", "Content-Security-Policy"):
                if answer.headers[name]:
                    self.send_header(name, answer.headers[name])
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def feed(self):
        mine = queue.Queue()
        with self.server.lock:
            self.server.listeners.append(mine)
            if self.server.last:
                mine.put(self.server.last)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        try:
            self.wfile.write(b"retry: 3000\n\n")
            self.wfile.flush()
            while True:
                text = mine.get()
                if text is None:
                    return
                self.wfile.write(f"data: {text}\n\n".encode())
                self.wfile.flush()
        except OSError:
            pass
        finally:
            with self.server.lock:
                self.server.listeners.remove(mine)

    def log_message(self, *args):
        pass


@unittest.skipIf(MISSING, MISSING)
class MapPage(unittest.TestCase):
    opened = 0  # pages opened
    @classmethod
    def setUpClass(cls):
        cls.relay = Relay({"ORB-PAGE-0000-0001": "PAGE"})
        # Where the page looks for the plug-in on this computer: a port held that nobody listens on.
        cls.no_plugin = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        cls.no_plugin.bind(("127.0.0.1", 0))
        cls.feed = Feed(cls.relay)
        cls.browser = HeadlessChromium(budget=90, allowed_hosts=["127.0.0.1"])

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.feed.close()
        cls.relay.close()
        cls.no_plugin.close()

    def setUp(self):
        self.browser.viewport(1280, 760)
        self.browser.color_scheme("light")
        self.browser.evaluate("(() => { try { localStorage.clear(); } catch (e) {} })()")
        self.feed.send({"whole": 1, "pilots": FLEET, "landings": []})
        self.errors_before = len(self.browser.page_errors())

    def open(self, suffix=""):
        # A new address each time, so that the page loads anew even where only its fragment differs.
        MapPage.opened += 1
        port = self.no_plugin.getsockname()[1]
        self.browser.open(f"http://127.0.0.1:{self.feed.port}/?map_port={port}&n={MapPage.opened}{suffix}")
        planes = self.browser.wait_for(PLANES, lambda p: p is not None and len(p) >= 1, PAGE_BUDGET)
        self.assertTrue(planes, self.browser.page_errors())

    def shot(self, name):
        if SHOTS:
            self.browser.screenshot(os.path.join(SHOTS, name))

    def evaluate(self, expression):
        return self.browser.evaluate(expression)

    def rect(self, selector):
        return self.evaluate(f"(() => {{ const r = document.querySelector('{selector}').getBoundingClientRect();"
                             " return {x: r.x, y: r.y, w: r.width, h: r.height}; })()")

    def visible(self, selector):
        return self.evaluate(f"(() => {{ const e = document.querySelector('{selector}'); const s = getComputedStyle(e);"
                             " const r = e.getBoundingClientRect(); return !e.hidden && s.visibility !== 'hidden' &&"
                             " s.display !== 'none' && r.right > 0 && r.left < innerWidth; })()")

    def center(self):
        return self.evaluate("window.corvaneMap.map.getCenter()")

    def card(self):
        return self.evaluate("document.getElementById('card').hidden ? null :"
                             " document.getElementById('card-cs').textContent")

    def page_errors(self):
        # The plug-in is not on this computer: that one refusal is expected.
        return [e for e in self.browser.page_errors()[self.errors_before:] if "ERR_CONNECTION_REFUSED" not in e]

    def test_phone_layout_map_wide_list_in_a_drawer_keyboard_usable(self):
        self.browser.viewport(390, 844)
        self.open()
        self.assertGreaterEqual(self.rect("#map")["w"], 0.8 * 390)
        self.assertFalse(self.visible("#side"), "the list is closed at first")
        self.shot("map-phone.png")
        self.browser.click("#drawer-toggle")
        self.assertTrue(self.browser.wait_for("document.body.classList.contains('drawer-open')", bool, 5))
        side = self.browser.wait_for("(() => { const r = document.getElementById('side').getBoundingClientRect();"
                                     " return r.left >= 0 && r.right <= innerWidth + 1 ? r.width : null; })()",
                                     bool, 5)
        self.assertTrue(side and side <= 390, side)
        self.assertEqual(self.evaluate("document.activeElement.id"), "search", "the drawer opens on the search")
        # Over the map, which stays where it is: nothing scrolled to show the drawer.
        self.assertEqual(self.evaluate("[scrollX, document.documentElement.scrollLeft, document.body.scrollLeft]"),
                         [0, 0, 0])
        self.assertEqual(self.rect("#map")["x"], 0)
        self.assertEqual(self.evaluate("document.querySelectorAll('#list-rows .row').length"), 3)
        self.shot("map-phone-list.png")
        # A pilot chosen from the list: the drawer closes, the card shows, and the map is still wide.
        self.browser.click('#list-rows .row[data-k="3"]')
        self.assertEqual(self.browser.wait_for("document.getElementById('card-cs').textContent",
                                               lambda t: t == "ANA7", 5), "ANA7")
        self.assertFalse(self.evaluate("document.body.classList.contains('drawer-open')"))
        card = self.rect("#card")
        self.assertLessEqual(card["x"] + card["w"], 390 + 1)
        self.shot("map-phone-card.png")
        # Keyboard: "/" opens the search in the drawer, Escape closes the drawer, then the card.
        self.browser.key("/")
        self.assertTrue(self.evaluate("document.body.classList.contains('drawer-open')"))
        self.browser.key("Escape")
        self.assertFalse(self.evaluate("document.body.classList.contains('drawer-open')"))
        self.browser.key("Escape")
        self.assertIsNone(self.card())
        self.assertEqual(self.page_errors(), [])

    def test_search_finds_a_pilot_and_moves_the_map_to_it(self):
        self.open()
        center = self.center()
        self.assertLess(abs(center["lng"] - 8), 1, "the map starts over Europe")
        # By registration: the one pilot in Japan, listed alone; Enter opens it on the map.
        self.browser.type("#search", "ja882")
        rows = self.browser.wait_for("[...document.querySelectorAll('#list-rows .row')].map(r => r.dataset.k)",
                                     lambda r: r == ["3"], 5)
        self.assertEqual(rows, ["3"])
        self.browser.key("Enter")
        self.assertEqual(self.browser.wait_for("document.getElementById('card-cs').textContent",
                                               lambda t: t == "ANA7", 5), "ANA7")
        center = self.center()
        self.assertLess(abs(center["lat"] - 35.5) + abs(center["lng"] - 139.8), 0.5, center)
        self.shot("map-search.png")
        # By airport code and by an airport's name, by type: whoever flies from or to it.
        for text, found in (("lszh", ["2"]), ("geneva", ["2"]), ("b789", ["3"]), ("a320", ["1"]), ("zzzz", [])):
            self.browser.type("#search", text)
            rows = self.browser.wait_for("[...document.querySelectorAll('#list-rows .row')].map(r => r.dataset.k)",
                                         lambda r, found=found: r == found, 5)
            self.assertEqual(rows, found, text)
        # Filters: on the ground (slower than 40 kt) and the altitude band.
        self.browser.type("#search", "")
        self.browser.key("Escape")
        self.assertIsNone(self.card())
        self.evaluate("void window.corvaneMap.map.setView([48, 8], 6, {animate: false})")
        self.feed.send({"pos": [[2, 47.45, 8.56, 160, 1400, 12]]})
        self.evaluate("(() => { const s = document.getElementById('filter-phase'); s.value = 'ground';"
                      " s.dispatchEvent(new Event('change')); })()")
        rows = self.browser.wait_for("[...document.querySelectorAll('#list-rows .row')].map(r => r.dataset.k)",
                                     lambda r: r == ["2"], 5)
        self.assertEqual(rows, ["2"])
        planes = self.browser.wait_for(PLANES, lambda p: p is not None and [e["k"] for e in p] == [2], 5)
        self.assertEqual([p["k"] for p in planes], [2], "the map shows what the list shows")
        self.assertEqual(self.page_errors(), [])

    def test_a_link_to_a_pilot_opens_its_card_on_the_map(self):
        self.open("#ANA7")
        self.assertEqual(self.browser.wait_for("document.getElementById('card').hidden ? null :"
                                               " document.getElementById('card-cs').textContent",
                                               lambda t: t == "ANA7", PAGE_BUDGET), "ANA7")
        center = self.center()
        self.assertLess(abs(center["lat"] - 35.5) + abs(center["lng"] - 139.8), 0.5, center)
        self.assertEqual(self.evaluate("window.corvaneMap.map.getZoom()"), 7)
        self.shot("map-link.png")
        # Choosing another names it in the address; closing the card leaves no name there.
        self.evaluate("window.corvaneMap.select(2, {move: true})")
        self.assertEqual(self.evaluate("location.hash"), "#SWR22")
        self.browser.click("#card-close")
        self.assertEqual(self.evaluate("location.hash"), "")
        # A pilot the feed adds only later is opened when it comes.
        self.open("#BAW9")
        self.assertIsNone(self.card())
        self.feed.send({"add": [pilot(9, "BAW9", 51.47, -0.45)]})
        self.assertEqual(self.browser.wait_for("document.getElementById('card-cs').textContent",
                                               lambda t: t == "BAW9", 5), "BAW9")
        self.assertEqual(self.page_errors(), [])

    def test_the_route_line_joins_two_known_airports(self):
        self.open("#DLH400")
        self.assertTrue(self.browser.wait_for("window.corvaneMap.airports()", bool, PAGE_BUDGET))
        route = self.browser.wait_for("window.corvaneMap.route()", bool, 5)
        self.assertEqual(route, {"from": "EDDF", "to": "KJFK", "points": 65})
        # Seen whole, the line is drawn where the great circle passes: about 53 N 30 W, north of
        # the straight line on the chart; a point on that chart line, away from it, is not drawn.
        self.evaluate("void window.corvaneMap.map.setView([50, -35], 3, {animate: false})")
        # The great circle EDDF-KJFK crosses 30 W at 53.9 N; the chart's straight line, near 46.5 N.
        hits = self.evaluate(ROUTE_PIXELS % json.dumps([[53.9, -30], [46.5, -30]]))
        self.assertGreater(hits[0], 0, hits)
        self.assertEqual(hits[1], 0, hits)
        self.shot("map-route.png")
        # A pilot whose destination is no airport of the list has no line.
        self.feed.send({"meta": [{"k": 1, "to": "ZZZZ"}]})
        self.assertIsNone(self.browser.wait_for("window.corvaneMap.route()", lambda r: r is None, 5))
        self.assertEqual(self.page_errors(), [])

    def test_a_pilot_whose_states_stop_is_marked_stale_then_removed(self):
        self.open()
        # What the relay sends of a pilot whose last State is 2 s old as it turns quiet.
        self.feed.send({"pos": [[1, 50.2, 8.01, 90, 36000, 450]], "age": [[2, 2]]})
        last_state = time.monotonic() - 2
        planes = self.browser.wait_for(PLANES, lambda p: p and {e["k"]: e for e in p}[2]["stale"], 5)
        marked = time.monotonic() - last_state
        planes = {p["k"]: p for p in planes}
        self.assertTrue(planes[2]["stale"], planes)
        self.assertLess(marked, 5.0)
        self.assertFalse(planes[1]["stale"], "the others stay live")
        self.assertTrue(self.evaluate("document.querySelector('#list-rows .row[data-k=\"2\"]').classList"
                                      ".contains('stale')"))
        self.evaluate("window.corvaneMap.select(2)")
        self.assertRegex(self.evaluate("document.getElementById('card-age').textContent"),
                         r"^Stale: last heard \d+ s ago$")
        self.shot("map-stale.png")
        # Taken off the page once 30 s old, while the others stay.
        self.feed.send({"pos": [[1, 50.2, 8.02, 90, 36000, 450]], "age": [[2, 28]]})
        planes = self.browser.wait_for(PLANES, lambda p: p is not None and 2 not in [e["k"] for e in p], 8)
        self.assertEqual(sorted(p["k"] for p in planes), [1])
        self.assertEqual(self.evaluate("document.getElementById('count').textContent"), "2")
        self.assertIsNone(self.card(), "its card closes with it")
        self.assertEqual(self.page_errors(), [])

    def test_a_feed_that_stops_marks_the_page_with_the_last_update(self):
        self.open()
        self.feed.send({"pos": [[1, 50.2, 8.1, 90, 36000, 450]]})
        last = time.localtime()
        stopped = time.monotonic()
        self.assertFalse(self.visible("#feed-down"))
        shown = self.browser.wait_for("window.corvaneMap.feedDown()", bool, 8)
        self.assertTrue(shown)
        self.assertLess(time.monotonic() - stopped, 5.0)
        text = self.evaluate("document.getElementById('feed-down').textContent")
        self.assertTrue(self.visible("#feed-down"), text)
        self.assertRegex(text, r"^Not live: the last update came at \d\d:\d\d:\d\d$")
        h, m, sec = (int(v) for v in text[-8:].split(":"))
        shown = h * 3600 + m * 60 + sec
        sent = last.tm_hour * 3600 + last.tm_min * 60 + last.tm_sec
        self.assertLessEqual(min((shown - sent) % 86400, (sent - shown) % 86400), 2, (text, last))
        self.assertTrue(all(p["stale"] for p in self.evaluate(PLANES)), "every pilot stale with it")
        self.shot("map-feed-down.png")
        # Updates again: live, and the mark goes.
        self.feed.send({"pos": [[1, 50.2, 8.2, 90, 36000, 450]]})
        self.assertFalse(self.browser.wait_for("window.corvaneMap.feedDown()", lambda d: not d, 5))
        self.assertFalse(self.visible("#feed-down"))
        self.assertFalse(any(p["stale"] for p in self.evaluate(PLANES)))
        self.assertEqual(self.page_errors(), [])

    def test_dark_colours_from_the_system_and_from_the_switch(self):
        background = "getComputedStyle(document.getElementById('side')).backgroundColor"
        self.browser.color_scheme("dark")
        self.open("#SWR22")
        self.assertEqual(self.evaluate("document.documentElement.dataset.theme"), "dark")
        dark = self.evaluate(background)
        self.assertEqual(dark, "rgb(22, 30, 38)")
        self.shot("map-dark.png")
        # The switch: dark, then light, then as the system again; the choice is kept.
        self.browser.click("#theme")
        self.assertEqual(self.evaluate("document.documentElement.dataset.theme"), "dark")
        self.browser.click("#theme")
        self.assertEqual(self.evaluate("document.documentElement.dataset.theme"), "light")
        self.assertEqual(self.evaluate(background), "rgb(251, 250, 246)")
        self.open()
        self.assertEqual(self.evaluate("document.documentElement.dataset.theme"), "light", "kept")
        self.browser.click("#theme")
        self.assertEqual(self.evaluate("document.documentElement.dataset.theme"), "dark", "as the system")
        self.assertEqual(self.page_errors(), [])


if __name__ == "__main__":
    unittest.main()
