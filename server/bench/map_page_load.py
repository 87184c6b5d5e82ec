"""The group's map page under load: relay_load puts PILOTS pilots on the map (each moving, one
State a second by default) with PAGES live feeds open, and headless Chromium shows the same map
meanwhile. Prints relay_load's report (bytes per update per page, the relay's CPU) and the page's
main-thread time per update (reading and drawing, from performance.now() around each update),
the renderer main thread's busy share of one core from a 10 s performance trace, and the time from
navigation to the first aircraft drawn (first load). The page looks for the plug-in on this
computer at a port where nobody answers, or with --own at a stand-in of the plug-in's local map
server that streams an own aircraft 5 times a second, as the plug-in does.

    CORVANE_BUILD_DIR=build/main python3 server/bench/map_page_load.py [--own] [PILOTS] [PAGES] [SECONDS]
"""

import http.server
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from browser import MISSING, HeadlessChromium  # noqa: E402


def whole_map_bytes(url):
    """The size of the first event a new page gets: the whole map."""
    with urllib.request.urlopen(url.split("?")[0] + "api/map/live", timeout=10) as feed:
        events, text = [], b""
        while len(events) < 2:  # the "retry:" line, then the whole map
            line = feed.readline()
            text += line
            if line == b"\n":
                events.append(text)
                text = b""
        return len(events[1])


# ms from navigation to the first frame with an aircraft on the map; null after 30 s.
FIRST_DRAWN = """new Promise((done) => {
  const look = () => {
    if (window.corvaneMap && window.corvaneMap.planes().length) return done(performance.now());
    if (performance.now() > 30000) return done(null);
    requestAnimationFrame(look);
  };
  look();
})"""


class OwnAircraft(http.server.ThreadingHTTPServer):
    """The plug-in's local map server as the page sees it: /state, and /stream 5 times a second,
    of an aircraft flying east, with a relay id of its own."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), OwnHandler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()


class OwnHandler(http.server.BaseHTTPRequestHandler):
    def live(self):
        t = time.monotonic()
        return json.dumps({"live": True, "replay": False, "lat": 47.0, "lon": 8.0 + (t % 600) * 0.001, "hdg": 90,
                           "alt": 1000, "gs": 60, "relay": {"id": "xpcfffffff0", "share": True, "on": True}})

    def do_GET(self):
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        if self.path.startswith("/state"):
            body = self.live().encode()
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        try:
            while True:
                self.wfile.write(f"data: {self.live()}\n\n".encode())
                self.wfile.flush()
                time.sleep(0.2)
        except OSError:
            pass

    def log_message(self, *args):
        pass


def main():
    own = "--own" in sys.argv
    if own:
        sys.argv.remove("--own")
    given = [int(a) for a in sys.argv[1:4]]
    pilots, pages, seconds = given + [1000, 50, 40][len(given):]
    if MISSING:
        print(MISSING)
        return 1
    build = os.environ["CORVANE_BUILD_DIR"]
    load = os.path.join(build, "server", "relay_load")
    # The browser first: it takes a while to start on a busy machine.
    with HeadlessChromium(budget=120, allowed_hosts=["127.0.0.1"]) as browser:
        proc = subprocess.Popen([load, "--pilots", str(pilots), "--rate", "1", "--seconds", str(seconds),
                                 "--warmup", "5", "--map-pages", str(pages)], stdout=subprocess.PIPE, text=True)
        lines = []
        address = threading.Event()

        def read():
            for line in proc.stdout:
                lines.append(line.rstrip("\n"))
                if line.startswith("map page: "):
                    address.set()
        threading.Thread(target=read, daemon=True).start()
        if not address.wait(120):
            proc.kill()
            print("\n".join(lines))
            return 1
        url = next(l for l in lines if l.startswith("map page: "))[len("map page: "):]
        if own:
            url += f"?map_port={OwnAircraft().port}"
        else:
            nobody = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            nobody.bind(("127.0.0.1", 0))  # held, never listening: the page finds no plug-in
            url += f"?map_port={nobody.getsockname()[1]}"
        browser.open(url)
        time.sleep(3)
        browser.open(url)  # again, with every pilot flying: what a page opened now takes
        first_load = browser.evaluate(FIRST_DRAWN)
        time.sleep(max(1, min(seconds, 30) - 22))
        whole = whole_map_bytes(url)
        traced = browser.trace(10)
        time.sleep(10)
        shown = browser.evaluate("window.corvaneMap.planes().length")
        ms = browser.evaluate("window.corvaneMap.updateMs()")
        proc.wait(timeout=seconds + 120)
    print("\n".join(lines))
    if not ms:
        print("the page took no update")
        return 1
    ms_sorted = sorted(ms)
    p99 = ms_sorted[min(len(ms_sorted) - 1, int(0.99 * len(ms_sorted)))]
    print(f"the whole map a new page gets first: {whole} bytes")
    print(f"first load: {first_load:.0f} ms from navigation to the first aircraft drawn" if first_load else
          "first load: no aircraft drawn within 30 s")
    print(f"performance trace: renderer main thread busy {traced['main_ms']:.0f} ms in {traced['span_ms']:.0f} ms "
          f"({100 * traced['main_ms'] / traced['span_ms']:.1f} % of one core, {traced['tasks']} tasks)")
    print(f"page: {shown} aircraft drawn; main-thread time per update over {len(ms)} updates: "
          f"median {statistics.median(ms):.1f} ms, p99 {p99:.1f} ms, max {max(ms):.1f} ms "
          f"(the first, the whole map: {ms[0]:.1f} ms)")
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
