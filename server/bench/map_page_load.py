"""The group's map page under load: relay_load puts PILOTS pilots on the map (each moving, one
State a second by default) with PAGES live feeds open, and headless Chromium shows the same map
meanwhile. Prints relay_load's report (bytes per update per page, the relay's CPU) and the page's
main-thread time per update (reading and drawing, from performance.now() around each update),
the renderer main thread's busy share of one core from a 10 s performance trace, and the time from
navigation to the first aircraft drawn (first load).

    CORVANE_BUILD_DIR=build/main python3 server/bench/map_page_load.py [PILOTS] [PAGES] [SECONDS]
"""

import os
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
    with urllib.request.urlopen(url + "api/map/live", timeout=10) as feed:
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


def main():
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
