"""Combat between two pilots in two simulated hosts over the direct link: a missile seen by the
other pilot, the hit it scores, the damage and the repair, and a mid-air collision."""

import bisect
import math
import statistics
import unittest

from simrun import EARTH_RADIUS, Runner, distance_m, wall0

DELAY = 0.15
ALT_FT = 3000
ALT_M = ALT_FT * 0.3048


def pilot(*args, peer=None, duration=12, lat="47.0", lon="8.0", path="straight", heading="90", speed="150"):
    """A pilot on a UDP port the system chooses; `peer`: the port of one it names (that one answers)."""
    ini = ["port = 0", "online = 0", "map_public = 0", "map_port = 0"] + ([f"peer = 127.0.0.1:{peer}"] if peer else [])
    return Runner("--duration", str(duration), "--fps", "60", "--path", path, "--lat", lat, "--lon", lon,
                  "--alt-ft", str(ALT_FT), "--heading", heading, "--speed-kt", speed, "--own-interval", "0",
                  "--strict", *args, ini_lines=ini)


def missile_truth(runner):
    """The shooter's missile as (wall time, (lat, lon, elev), mode), in time order."""
    w0 = wall0(runner)
    return [(w0 + l["t"], (l["lat"], l["lon"], l["elev"]), l["mode"]) for l in runner.of_type("missile")]


def truth_at(truth, wall):
    """The missile's true position at a wall time, between two of its frames; None outside them."""
    times = [t for t, _, _ in truth]
    i = bisect.bisect_right(times, wall)
    if i == 0 or i == len(truth):
        return None
    (t0, a, m0), (t1, b, m1) = truth[i - 1], truth[i]
    if m0 != 1 or m1 != 1:
        return None
    f = (wall - t0) / (t1 - t0)
    return tuple(a[k] + (b[k] - a[k]) * f for k in range(3))


def effects(runner, name):
    """Every instance of one effect object the runner reported, as (wall time, instance)."""
    w0 = wall0(runner)
    return [(w0 + line["t"], inst) for line in runner.of_type("effects")
            for inst in line["instances"] if inst["object"] == name]


def off_line(p, a, b):
    """Distance in metres from p to the straight line through a and b (flat around a)."""
    def enu(q):
        north = math.radians(q[0] - a[0]) * EARTH_RADIUS
        east = math.radians(q[1] - a[1]) * EARTH_RADIUS * math.cos(math.radians(a[0]))
        return (east, q[2] - a[2], north)
    d, v = enu(b), enu(p)
    length = math.sqrt(sum(c * c for c in d))
    along = sum(x * y for x, y in zip(v, d)) / length
    return math.sqrt(max(0.0, sum(c * c for c in v) - along * along))


def failed_names(runner):
    lines = runner.of_type("failures")
    return sorted(f["name"] for f in lines[-1]["failed"]) if lines else []


class Combat(unittest.TestCase):
    def test_missile_seen_by_the_target_hits_it_and_the_damage_is_logged(self):
        target = (47.006, 8.0, ALT_M)
        fire = f"4:fire=3,{target[0]},{target[1]},{target[2]},2.5"
        # B stands still in the air 670 m north of A's start; A flies east and fires at B at 4 s.
        with pilot("--effects", lat=str(target[0]), path="static", duration=14) as b, \
                pilot("--at", fire, peer=b.udp_port()) as a:
            self.assertTrue(b.wait_for(lambda r: any(l.startswith("damage: wing ") for l in r.logs()), 12), b.logs())
            self.assertEqual(a.finish(), 0)
            self.assertEqual(b.finish(), 0)

        # A's missile body in B's simulator, against where A's missile really was a little earlier:
        # the playback delay plus the datagram's wait for B's next frame, which depends on how the two
        # simulators' frames happen to line up (up to one frame at 60 fps). Find that lag, then hold
        # the body to the path at it.
        truth = missile_truth(a)
        self.assertTrue(any(mode == 2 for _, _, mode in truth))
        bodies = effects(b, "corvane_missile.obj")

        def errors_at(lag):
            errors = []
            for wall, body in bodies:
                real = truth_at(truth, wall - lag)
                if real is not None:
                    errors.append(distance_m((body["lat"], body["lon"], body["elev"]), real))
            return errors

        lag = min((DELAY + ms / 1000 for ms in range(-5, 26)), key=lambda l: statistics.median(errors_at(l)))
        errors = errors_at(lag)
        self.assertLessEqual(DELAY - 0.002, lag)
        self.assertLessEqual(lag, DELAY + 1 / 60 + 0.005)
        self.assertGreater(len(errors), 60)
        self.assertLess(statistics.median(errors), 1.0, errors)
        self.assertLess(max(errors), 10.0, errors)
        # The body points along its flight: from A's side towards B, mostly north.
        headings = [body["heading"] for _, body in effects(b, "corvane_missile.obj")]
        self.assertTrue(all(270 < h or h < 90 for h in headings), headings[:5])

        # Puffs lie on the line of flight (the first ones where the body was shown just before the
        # first report, extrapolated back along it).
        path = [p for _, p, mode in truth if mode == 1]
        puffs = effects(b, "corvane_puff.obj")
        self.assertGreater(len({p["id"] for _, p in puffs}), 20)
        for _, puff in puffs:
            self.assertLess(off_line((puff["lat"], puff["lon"], puff["elev"]), path[0], path[-1]), 5.0, puff)

        # The blast stands where the missile exploded, at B.
        blasts = effects(b, "corvane_blast.obj")
        self.assertTrue(blasts)
        for _, blast in blasts:
            self.assertLess(distance_m((blast["lat"], blast["lon"], blast["elev"]), target), 1.0)

        # A scored the hit; B failed exactly the direct hit's table entries and logged them.
        self.assertTrue(any(l.startswith("you hit Pilot (") for l in a.logs()), a.logs())
        side = "L" if "damage: wing L torn off, engines on fire" in b.logs() else "R"
        self.assertIn("Pilot hit you: wing " + side + " torn off, engines on fire", b.logs())
        prefix = "sim/operation/failures/"
        self.assertEqual(failed_names(b), sorted(prefix + n for n in
                                                 ("rel_wing1" + side, "rel_wing2" + side, "rel_engfir0")))
        self.assertEqual(sum(1 for l in b.logs() if l.startswith("damage: ")), 1, "four copies, one hit")
        for runner in (a, b):
            summary = runner.of_type("summary")[0]
            self.assertEqual(summary["misuse"], [])
            self.assertEqual(summary["objects"], 0)
            self.assertEqual(summary["instances"], 0)

    def test_mid_air_collision_is_detected_by_both_and_reported_once(self):
        # Head-on on one parallel at 60 kt each, 1000 m apart: they meet after about 16 s (less the
        # head start of B).
        with pilot(duration=22, lon="8.0066", heading="270", speed="60") as b, \
                pilot(peer=b.udp_port(), duration=22, lon="7.9934", heading="90", speed="60") as a:
            self.assertEqual(a.finish(), 0)
            self.assertEqual(b.finish(), 0)
        # Each side reports the collision once: found by itself, or told by the other first (the
        # other's Hit then starts the same ten-second pause).
        detected = 0
        for me in (a, b):
            logs = me.logs()
            own = [l for l in logs if l.startswith("collision with Pilot: collision: wing ")]
            told = [l for l in logs if l.startswith("Pilot collided with you: collision: wing ")]
            self.assertEqual(len(own) + len(told), 1, logs)
            detected += len(own)
            self.assertEqual(len(failed_names(me)), 3, me.of_type("failures"))
        self.assertGreaterEqual(detected, 1)


if __name__ == "__main__":
    unittest.main()
