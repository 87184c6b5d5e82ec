"""The main job: three pilots in three simulated hosts on loopback, with a relay server of our own.

AFL1 and AFL2 fly together both directly (AFL1 names AFL2 as its UDP peer; AFL2 answers on its own)
and through the relay; AFL3 is reached only through the relay. While they fly it prints the
plug-ins' log lines and what each pilot list shows (callsign, distance, altitude); at the end it
saves a picture of each pilot list and reports how far each drawn aircraft was from where that
pilot really was `delay` seconds earlier. Each pilot's local map server is printed with one live
JSON line read from it, as the web map in that pilot's browser would read it. The relay's own
live map page is opened in headless Chromium while they fly, and pictures of it are saved: the
whole map, and with a pilot's card open."""

import os
import statistics
import sys
import tempfile
import threading
import time
import urllib.request

from browser import MISSING as BROWSER_MISSING, HeadlessChromium
from simrun import PLUGIN_DIR, PREFIX, Relay, Runner, drawing_errors, with_map_port

DURATION = 20
DELAY = 0.15
OUT = os.path.join(os.environ["CORVANE_BUILD_DIR"], "main-job")
ACCOUNTS = {"ORB-AFL1-0000-0001": "AFL1", "ORB-AFL2-0000-0002": "AFL2", "ORB-AFL3-0000-0003": "AFL3"}
print_lock = threading.Lock()


def say(text):
    with print_lock:
        print(text, flush=True)


def printer(name):
    def on_line(line):
        if line["type"] == "log" and line["text"].startswith(PREFIX):
            say(f"[{name} log] {line['text'][len(PREFIX):].rstrip()}")
        elif line["type"] == "window" and line["strings"]:
            for s in line["strings"]:
                say(f"[{name} list] {s['text']}")
    return on_line


def pilot(relay, name, key, lat, path, peer=None):
    """A pilot on a UDP port the system chooses and a map port it could open: the runner, its map port
    and its picture's path."""
    picture = os.path.join(OUT, f"pilot-list-{name}.png")
    runner, map_port = with_map_port(lambda map_port: pilot_on(relay, name, key, lat, path, map_port, peer, picture))
    return runner, map_port, picture


def pilot_on(relay, name, key, lat, path, map_port, peer, picture):
    ini = ["port = 0", "online = 1", "map_public = 1", f"map_port = {map_port}", f"key = {key}",
           f"relay = {relay.url}", "ask_flight = 0", f"flight_number = {name}"]
    if peer:
        ini.append(f"peer = 127.0.0.1:{peer}")
    return Runner("--duration", str(DURATION), "--fps", "60", "--path", path, "--lat", lat, "--lon", "8.0",
                  "--alt-ft", "3000", "--heading", "90", "--speed-kt", "150", "--turn-rate", "3",
                  "--own-interval", "0", "--planes-interval", "0.05", "--draw-interval", "4",
                  "--picture", picture, "--picture-crop", ini_lines=ini, on_line=printer(name))


def show_local_maps(runners, map_ports):
    """What the web map in each pilot's browser reads: the address, and one live JSON line from it."""
    for name, runner in runners.items():
        address = f"http://localhost:{map_ports[name]}"
        if not runner.wait_log(f"Orbalan map live position on {address}", 20):
            say(f"[{name} map] no local map server")
            continue
        say(f"[{name} map] the Orbalan map reads {name}'s live position from {address}/stream and {address}/state")
    time.sleep(5)  # flying, and connected to the relay
    for name in runners:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{map_ports[name]}/state", timeout=5) as answer:
                say(f"[{name} map] {answer.read().decode()}")
        except OSError as e:
            say(f"[{name} map] cannot read the live position: {e}")


def group_map_pictures(browser, relay):
    """The relay's live map page with the three pilots, as a picture; then with AFL1's card open."""
    whole = os.path.join(OUT, "group-map.png")
    card = os.path.join(OUT, "group-map-card.png")
    browser.open(f"http://127.0.0.1:{relay.port}/")
    planes = browser.wait_for("window.corvaneMap ? window.corvaneMap.planes() : null",
                              lambda p: p is not None and len(p) == 3, 20)
    say(f"[group map] the relay's page at http://127.0.0.1:{relay.port}/ shows "
        + ", ".join(f"{p['cs']} at {p['lat']:.4f} {p['lon']:.4f}" for p in planes or []))
    # The region with its borders; then close enough to tell the three apart, for the card.
    browser.evaluate("void window.corvaneMap.map.setView([47.0, 8.3], 8, {animate: false})")
    time.sleep(1.5)  # an update or so, and the outlines drawn
    browser.screenshot(whole)
    afl1 = next((p for p in planes or [] if p["cs"] == "AFL1"), None)
    if afl1:
        browser.evaluate("void window.corvaneMap.map.setView([47.03, 8.0], 10, {animate: false})")
        browser.evaluate(f"window.corvaneMap.select({afl1['k']})")
        time.sleep(0.5)
        browser.screenshot(card)
    say(f"pictures of the group map page: {whole}, {card}")


def controls_tour():
    """A fourth pilot, alone, uses the plug-in's windows: the flight number window that a new flight
    opens, then Plugins > XP Corvane > Pilot key... A picture of each is saved."""
    flight_picture = os.path.join(OUT, "flight-number.png")
    key_picture = os.path.join(OUT, "key-dialog.png")
    events = ["0.5:message=103",  # a new flight: the window opens 3 s later
              "3.8:type=0=afl 4", "3.9:type=1=lszh", "4.0:check=1=1", f"4.2:picture={flight_picture}",
              "4.4:press=OK",
              "4.6:menu=Pilot key...", "4.8:type=0=orb-afl4-0000-0004", f"5.0:picture={key_picture}",
              "5.2:press=Save", "5.6:close"]
    ini = ["port = 0", "online = 0", "map_public = 0", "map_port = 0", "show_list = 0"]
    args = ["--duration", "6", "--picture-crop"]
    for event in events:
        args += ["--at", event]
    with tempfile.TemporaryDirectory(prefix="corvane-main-job-") as home:  # the key stays out of your profile
        with Runner(*args, ini_lines=ini, home=home, on_line=printer("AFL4")) as runner:
            code = runner.finish(timeout=30)
            for picture in runner.of_type("picture"):
                if not picture["ok"]:
                    say(f"[AFL4] no picture {picture['path']}: {picture.get('error')}")
    say(f"pictures of the flight number window and the pilot key dialog: {flight_picture}, {key_picture}")
    return code


def accuracy(viewer, others):
    """Each plane the viewer drew is matched to the pilot it shows (the nearest truth)."""
    per_pilot = {name: [] for name in others}
    for index in range(1, 20):
        candidates = {name: drawing_errors(viewer, other, DELAY, index=index) for name, other in others.items()}
        for samples in zip(*candidates.values()):
            errs = [s[0] for s in samples]
            best = min(range(len(errs)), key=errs.__getitem__)
            per_pilot[list(others)[best]].append(errs[best])
    return per_pilot


def main():
    os.makedirs(OUT, exist_ok=True)
    tour = controls_tour()
    say("")
    # Started first: on a busy machine the browser takes a while.
    browser = None if BROWSER_MISSING else HeadlessChromium(budget=90, allowed_hosts=["127.0.0.1"])
    if BROWSER_MISSING:
        say(f"no pictures of the group map page: {BROWSER_MISSING}")
    with Relay(ACCOUNTS) as relay:
        say(f"relay on {relay.url} with the accounts AFL1, AFL2 and AFL3; {DURATION} s of flight")
        keys = list(ACCOUNTS)
        # AFL1 names AFL2 on the direct link; AFL2 answers.
        b, map_b, pic_b = pilot(relay, "AFL2", keys[1], "47.01", "circle")
        a, map_a, pic_a = pilot(relay, "AFL1", keys[0], "47.0", "straight", peer=b.udp_port())
        c, map_c, pic_c = pilot(relay, "AFL3", keys[2], "47.15", "straight")
        runners = {"AFL1": a, "AFL2": b, "AFL3": c}
        map_ports = {"AFL1": map_a, "AFL2": map_b, "AFL3": map_c}
        with a, b, c:
            show_local_maps(runners, map_ports)
            if browser:
                try:
                    group_map_pictures(browser, relay)
                finally:
                    browser.close()
            codes = [r.finish(timeout=DURATION + 30) for r in runners.values()]
    say("")
    for name, viewer in runners.items():
        others = {n: r for n, r in runners.items() if n != name}
        for other, errors in accuracy(viewer, others).items():
            if errors:
                say(f"{name} drew {other} {len(errors)} times: median {statistics.median(errors):.2f} m, "
                    f"worst {max(errors):.2f} m from where it really was {DELAY} s earlier")
            else:
                say(f"{name} never drew {other}")
    say(f"pictures of the pilot lists: {pic_a}, {pic_b}, {pic_c}")
    say(f"the built plug-in: {PLUGIN_DIR} (for this machine's C library; pilots install the zip of "
        "scripts/release.sh, see the README's \"Fly\")")
    return 0 if tour == 0 and all(code == 0 for code in codes) else 1


if __name__ == "__main__":
    sys.exit(main())
