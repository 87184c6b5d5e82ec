#!/usr/bin/env python3
"""Draws docs/outage.png from a trace of bench/plugin/outage_trace: one pilot turning at 3 degrees a
second through a 1.5 s outage, where it really was, where its track put it (the plane before the
glide) and where the plane is drawn now; below, each frame's step beyond the pilot's own motion.

    build/dev/bench/plugin/outage_trace /tmp/outage.csv
    python3 scripts/plot_outage.py /tmp/outage.csv docs/outage.png
"""

import csv
import math
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(trace, picture):
    with open(trace, newline="") as f:
        rows = [{k: float(v) for k, v in row.items()} for row in csv.DictReader(f)]
    # Around the end of the second outage: the sender is silent from 12.5 s to 14 s, and the
    # plane shows that 0.15 s later.
    window = [r for r in rows if 13.4 <= r["t"] <= 15.0]

    def beyond(key):
        out = []
        for p, r in zip(rows, rows[1:]):
            if r["t"] < 2.0:
                continue
            mn, me = r["real_n"] - p["real_n"], r["real_e"] - p["real_e"]
            out.append((r["t"], math.hypot(r[key + "_n"] - p[key + "_n"] - mn, r[key + "_e"] - p[key + "_e"] - me)))
        return out

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(8, 9), gridspec_kw={"height_ratios": [3, 2]})
    top.plot([r["real_e"] for r in window], [r["real_n"] for r in window], color="black", lw=3, alpha=0.35,
             label="where the pilot really was 0.15 s earlier")
    top.plot([r["track_e"] for r in window], [r["track_n"] for r in window], ".-", color="tab:red", ms=4, lw=0.8,
             label="drawn before: the track, which jumps when packets return")
    top.plot([r["drawn_e"] for r in window], [r["drawn_n"] for r in window], ".-", color="tab:blue", ms=3, lw=0.8,
             label="drawn now: gliding back to the track in about a second")
    top.set_xlabel("east (m)")
    top.set_ylabel("north (m)")
    top.set_aspect("equal", adjustable="datalim")
    top.set_title("A pilot turning at 3°/s at 70 m/s, the end of a 1.5 s outage: one dot a frame (60 fps)",
                  fontsize=10)
    top.legend(loc="best", fontsize=8)

    for key, colour, label in (("track", "tab:red", "before"), ("drawn", "tab:blue", "now")):
        points = beyond(key)
        bottom.plot([t for t, _ in points], [max(v, 0.001) for _, v in points], color=colour, lw=1, label=label)
    bottom.axhline(2.0, color="grey", ls="--", lw=1, label="2 m")
    bottom.set_yscale("log")
    bottom.set_ylim(0.001, 100)
    bottom.set_xlabel("time (s); outages from 5.5, 12.5, 19.5 and 26.5 s, 1.5 s each")
    bottom.set_ylabel("step of a frame beyond\nthe pilot's own motion (m)")
    bottom.legend(loc="upper right", fontsize=8)
    fig.tight_layout()
    fig.savefig(picture, dpi=100)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
