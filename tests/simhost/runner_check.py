#!/usr/bin/env python3
"""Runs corvane-sim and corvane-sim-missing with the test plug-in and checks their JSON lines.

usage: runner_check.py CORVANE_SIM CORVANE_SIM_MISSING TEST_PLUGIN_DIR
"""

import json
import math
import os
import subprocess
import sys
import tempfile

SIM, SIM_MISSING, PLUGIN = sys.argv[1:4]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(exe, *args):
    proc = subprocess.run([exe, "--plugin", PLUGIN, *args], capture_output=True, text=True, timeout=30)
    lines = [json.loads(l) for l in proc.stdout.splitlines() if l.strip()]
    for line in lines:
        check("type" in line and isinstance(line.get("t"), (int, float)), f"type and t in {line}")
    return proc.returncode, lines, proc.stderr


def of(lines, kind):
    return [l for l in lines if l["type"] == kind]


def logs(lines):
    return [l["text"] for l in of(lines, "log")]


def dist_m(lat1, lon1, lat2, lon2):
    p1, p2 = math.radians(lat1), math.radians(lat2)
    a = math.sin((p2 - p1) / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(math.radians(lon2 - lon1) / 2) ** 2
    return 2 * 6371000.0 * math.asin(math.sqrt(a))


# A straight flight with events: positions, plane 1 converted back, menu clicks, planes taken by
# another plug-in and handed over, messages, a restart in the same process.
code, lines, err = run(
    SIM, "--fps", "40", "--duration", "2.2", "--path", "straight", "--lat", "47.0", "--lon", "8.0",
    "--alt-ft", "5000", "--heading", "90", "--speed-kt", "360", "--own-interval", "0.5", "--planes-interval", "0.5",
    "--draw-interval", "0.5",
    "--at", "0.3:menu=Say hello", "--at", "0.4:menu=Toggle", "--at", "0.45:menu=Disabled item",
    "--at", "0.5:message=102,0", "--at", "0.6:planes=take", "--at", "0.7:disable",
    "--at", "0.8:planes=release", "--at", "0.9:planes=take", "--at", "1.0:enable",
    "--at", "1.2:planes=release", "--at", "1.5:restart", "--at", "1.6:set=sim/weapons/x=1.5,2",
    "--at", "1.7:unset=sim/weapons/type")
check(code == 0, f"exit 0, got {code}: {err}")
starts = of(lines, "start")
check(len(starts) == 2 and all(s["ok"] for s in starts), "started twice")
check(starts[0]["name"] == "Simhost Test" and starts[0]["plugin"].endswith("Resources/plugins/XP Corvane/64/lin.xpl"),
      "start line names the plug-in and its path")
text = logs(lines)
check(text[0].startswith("Simhost Test: started in ") and text[0].endswith("/\n"), "system path with separator")
for expected in ["Simhost Test: hello from the menu\n", "Simhost Test: message 102 from 0 param 0\n",
                 "Simhost Test: message 111 from 0 param 0\n", "Simhost Test: planes busy\n",
                 "Simhost Test: planes available\n"]:
    check(expected in text, f"log has {expected!r}")
check("Simhost Test: disabled\n" in text and text.count("Simhost Test: stopped\n") == 2, "disabled and stopped twice")
events = {(e["event"], e["value"]): e["ok"] for e in of(lines, "event")}
check(events[("menu", "Say hello")] and not events[("menu", "Disabled item")], "disabled items cannot be clicked")
check(events[("planes", "take")] is True, "the other plug-in takes free planes")  # the later of the two
check(events[("set", "sim/weapons/x=1.5,2")] and events[("unset", "sim/weapons/type")], "dataref events")

menus = of(lines, "menu")
toggles = [i["check"] for m in menus for menu in m["menus"] for i in menu["items"] if i.get("name") == "Toggle"]
check(toggles[:2] == [1, 2], f"menu change reported with the check mark, got {toggles}")
holders = [p["planes"]["holder"] for p in of(lines, "planes_state")]
check(holders[:2] == ["plugin", "plugin"] and "other" in holders, f"planes holders {holders}")

own = of(lines, "own")
check(len(own) >= 4, "own positions at the interval")
for o in own:
    # 360 kt is 185.2 m/s, eastwards from the start, at 5000 ft.
    d = dist_m(47.0, 8.0, o["lat"], o["lon"])
    check(abs(d - 185.2 * o["t"]) < 185.2 * 0.05 + 1.0, f"own distance {d} at t={o['t']}")
    check(abs(o["elev"] - 1524.0) < 1e-6 and abs(o["heading"] - 90.0) < 0.1, "own altitude and heading")
planes = of(lines, "plane")
check(planes and all(p["index"] == 1 for p in planes), "plane 1 reported")
for p in planes:
    o = min(own, key=lambda o: abs(o["t"] - p["t"]))
    check(abs(dist_m(o["lat"], o["lon"], p["lat"], p["lon"]) - 500.0) < 20.0, "plane 1 flies 500 m from us")
    check(abs(p["elev"] - o["elev"] - 100.0) < 1e-6, "plane 1 is 100 m above")
    if p["t"] < 0.6:  # before the plug-in gives the planes away
        check(p["override"] == 1 and p["ai_disabled"] and p["model"].endswith("Cessna_172SP.acf"),
              "plane 1 taken over")
windows = of(lines, "window")
check(windows and windows[0]["strings"][0]["text"].startswith("frames ") and windows[0]["boxes"], "window drawing")
summary = lines[-1]
check(summary["type"] == "summary" and summary["exit"] == 0 and summary["misuse"] == [], f"summary {summary}")
check(summary["probes"] == 0 and summary["windows"] == 0 and summary["flight_loops"] == 0, "everything released")

# The settings file reaches the plug-in's folder; a start failure is an error unless expected.
code, lines, _ = run(SIM, "--duration", "0.2", "--ini-line", "fail_start = 1")
check(code == 1 and of(lines, "start")[0]["ok"] is False, "a failed start exits 1")
check(logs(lines) == ["Simhost Test: failing start on request\n"], "the settings reached the plug-in")
code, lines, _ = run(SIM, "--duration", "0.2", "--ini-line", "fail_start = 1", "--expect-start-failure")
check(code == 0, "an expected start failure exits 0")
code, lines, _ = run(SIM, "--duration", "0.2", "--expect-start-failure")
check(code == 3, "a start that should have failed exits 3")

# A host without XPLMDrawString: the start fails and nothing is logged.
code, lines, _ = run(SIM_MISSING, "--duration", "0.2")
check(code == 1, f"the missing-function host fails the start, got {code}")
code, lines, _ = run(SIM_MISSING, "--duration", "0.2", "--expect-start-failure")
check(code == 0 and of(lines, "start")[0]["ok"] is False and not logs(lines), "no log line without the host")

# Output to a file, and the temporary simulator folder is kept or removed as asked.
with tempfile.TemporaryDirectory() as tmp:
    out = os.path.join(tmp, "run.jsonl")
    code, _, _ = run(SIM, "--duration", "0.1", "--out", out, "--keep-sim", "--no-widgets")
    with open(out) as f:
        kept = [json.loads(l) for l in f]
    root = of(kept, "start")[0]["sim_root"]
    check(code == 0 and os.path.isdir(root), "kept simulator folder")
    check(not os.path.exists(os.path.join(root, "Resources/plugins/XPWidgets_64.so")), "--no-widgets")
    subprocess.run(["rm", "-rf", root], check=True)
    code, lines, _ = run(SIM, "--duration", "0.1")
    root = of(lines, "start")[0]["sim_root"]
    check(code == 0 and not os.path.exists(root), "temporary simulator folder removed")

# Pictures of the windows: one at an event time, one after the last frame, one that cannot be
# written; each reported by its own line. --picture-crop shows the window and 20 px around it.
def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", f"{path} is a PNG")
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


with tempfile.TemporaryDirectory() as tmp:
    at, last, bad, crop = (os.path.join(tmp, n) for n in ("at.png", "last.png", "missing/x.png", "crop.png"))
    code, lines, err = run(SIM, "--duration", "0.5", "--at", f"0.2:picture={at}", "--at", f"0.3:picture={bad}",
                           "--picture", last)
    pictures = {p["path"]: p for p in of(lines, "picture")}
    check(code == 0, f"pictures: exit 0, got {code}: {err}")
    check(set(pictures) == {at, last, bad}, f"three picture lines, got {list(pictures)}")
    check(pictures[at]["ok"] and pictures[last]["ok"], "pictures written")
    check(pictures[bad]["ok"] is False and "cannot write" in pictures[bad].get("error", ""), "unwritable picture")
    # Each event picture shows the frame its event fell in (a busy machine may run it late), the last one the end.
    check(0.2 <= pictures[at]["t"] <= pictures[bad]["t"] < pictures[last]["t"] and pictures[last]["t"] >= 0.45,
          f"picture times {[(p, pictures[p]['t']) for p in (at, bad, last)]}")
    disabled = next(k for k, l in enumerate(lines) if l.get("text") == "Simhost Test: disabled\n")
    check(lines.index(pictures[last]) < disabled, "the last picture comes before disable")
    check(png_size(at) == (1920, 1080) and png_size(last) == (1920, 1080), "whole-screen pictures")
    code, lines, err = run(SIM, "--duration", "0.2", "--picture", crop, "--picture-crop")
    check(code == 0 and of(lines, "picture")[0]["ok"], f"cropped picture written: {err}")
    check(png_size(crop) == (286, 80), f"the test window (10..266 x 1000..1040) and 20 px, got {png_size(crop)}")
code, lines, _ = run(SIM, "--duration", "0.1", "--at", "0.05:picture")
check(code == 2, "a picture event needs a file")

print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
