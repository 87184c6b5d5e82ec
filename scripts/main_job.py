"""The main job: two pilots in two simulated hosts on loopback flying together over the direct link.

Prints, while they fly, both plug-ins' log lines and what each pilot's list shows of the other
(callsign, distance, altitude); then saves a picture of each pilot list and reports how far each
drawn aircraft was from where the other pilot really was `delay` seconds earlier."""

import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from simrun import PLUGIN_DIR, PREFIX, Runner, drawing_errors, free_udp_port  # noqa: E402

DURATION = 20
DELAY = 0.15
OUT = os.path.join(os.environ["CORVANE_BUILD_DIR"], "main-job")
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


def pilot(name, port, lat, path, peer=None):
    ini = [f"port = {port}", "online = 0", "map_public = 0", "map_port = 0", f"flight_number = {name}"]
    if peer:
        ini.append(f"peer = 127.0.0.1:{peer}")
    picture = os.path.join(OUT, f"pilot-list-{name}.png")
    return Runner("--duration", str(DURATION), "--fps", "60", "--path", path, "--lat", lat, "--lon", "8.0",
                  "--alt-ft", "3000", "--heading", "90", "--speed-kt", "150", "--turn-rate", "3",
                  "--own-interval", "0", "--planes-interval", "0.05", "--draw-interval", "4",
                  "--picture", picture, "--picture-crop", ini_lines=ini, on_line=printer(name)), picture


def main():
    os.makedirs(OUT, exist_ok=True)
    pa, pb = free_udp_port(), free_udp_port()
    say(f"pilot AFL1 on UDP {pa} names AFL2 as its peer; AFL2 on UDP {pb} answers; {DURATION} s of flight")
    (a, pic_a), (b, pic_b) = pilot("AFL1", pa, "47.0", "straight", peer=pb), pilot("AFL2", pb, "47.01", "circle")
    with a, b:
        code_a, code_b = a.finish(timeout=DURATION + 30), b.finish(timeout=DURATION + 30)
    say("")
    for viewer, other, name in ((a, b, "AFL1"), (b, a, "AFL2")):
        errors = [e[0] for e in drawing_errors(viewer, other, DELAY)]
        if errors:
            say(f"{name} drew the other aircraft {len(errors)} times: median {statistics.median(errors):.2f} m, "
                f"worst {max(errors):.2f} m from where it really was {DELAY} s earlier")
        else:
            say(f"{name} never drew the other aircraft")
    say(f"pictures of the pilot lists: {pic_a}, {pic_b}")
    say(f"the built plug-in: {PLUGIN_DIR} (copy it into X-Plane's Resources/plugins/)")
    return 0 if code_a == 0 and code_b == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
