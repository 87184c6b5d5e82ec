"""A Windows pilot (the simulated host cross-built for Windows, run under Wine, loading win.xpl)
with a Linux pilot: flying together directly and through our relay; its key dialog pasting from
Wine's clipboard; and a self-update from the relay that installs the next win.xpl."""

import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import unittest

from simrun import BUILD, Relay, Runner, TestPki, drawing_errors, plugin_trusting, version_of
from test_relay import KEYS, online_pilot, via_relay
from test_two_pilots import DELAY, check_drawn, connected_line, pilot

WIN_BUILD = os.environ["CORVANE_WIN_BUILD_DIR"]
WINE = os.environ.get("CORVANE_WINE", "/usr/lib/wine/wine64")
WINESERVER = os.path.join(os.path.dirname(WINE), "wineserver")
WIN_SIM = [WINE, os.path.join(WIN_BUILD, "tests", "simhost", "corvane-sim.exe")]
WIN_PLUGIN_DIR = os.path.join(WIN_BUILD, "XP Corvane")
SET_CLIPBOARD = os.path.join(WIN_BUILD, "tests", "win", "set_clipboard.exe")
WIN_ENV = dict(os.environ, WINEDEBUG="-all")
# A program's start under Wine: a few seconds, up to about 20 s measured on a busy machine.
WINE_START = 60
KEY = "ORB-AB12-CD34-EF56"
# A simulator folder's name as pilots' own user folders give it, in letters no one Windows code
# page holds together: the plug-in must name every file in it by its wide-character name.
UNICODE_FOLDER = "X-Plane J\u00fcrgen \u96ea"


def windows(plugin_dir=WIN_PLUGIN_DIR, **kw):
    """Runner arguments that make it the Windows host under Wine."""
    return dict(program=WIN_SIM, plugin_dir=plugin_dir, env=WIN_ENV, **kw)


def unicode_sim_root(test):
    """A new simulator folder named like UNICODE_FOLDER, removed after the test."""
    parent = tempfile.mkdtemp(prefix="corvane-win-")
    test.addCleanup(shutil.rmtree, parent, ignore_errors=True)
    root = os.path.join(parent, UNICODE_FOLDER)
    os.makedirs(root)
    return root


def setUpModule():
    # One Wine server (and its services) for every Windows program of these tests, instead of one
    # started for each; it ends by itself 20 s after the last of them.
    subprocess.run([WINESERVER, "-p20"], env=WIN_ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=False, timeout=30)


def report(how, viewer_name, viewer, errors):
    """One line for the log of a run: how well the viewer drew the other, and its own frames."""
    summary = viewer.of_type("summary")[-1]
    drawn = [e[0] for e in errors]
    accuracy = f"median {statistics.median(drawn):.2f} m, max {max(drawn):.2f} m" if drawn else "none drawn"
    print(f"{how}: {viewer_name} draws the other: {len(drawn)} samples, {accuracy}; its flight loops "
          f"p50 {summary['frame_us_p50']:.0f} us, p99 {summary['frame_us_p99']:.0f} us, "
          f"max {summary['frame_us_max']:.0f} us", file=sys.stderr)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class FlyingTogether(unittest.TestCase):
    """Each pilot draws the other within 2 m of the truth at the smoothing delay. The Windows
    pilot starts first (a runner's time counts from its own start, after Wine's) and flies on until
    the Linux one's 10 s flight is over."""

    WIN_DURATION = 16

    def test_directly_over_udp(self):
        win = pilot(duration=self.WIN_DURATION, **windows(sim_root=unicode_sim_root(self)))
        with win:
            pw = win.udp_port(WINE_START)
            # The Linux pilot names the Windows one, which answers.
            with pilot(peer=pw, lat="47.01") as lin:
                pl = lin.udp_port()
                self.assertTrue(lin.wait_log(connected_line(pw), 10), lin.logs())
                self.assertTrue(win.wait_log(connected_line(pl), 10), win.logs())
                self.assertEqual(lin.finish(), 0)
            self.assertEqual(win.finish(timeout=WINE_START), 0)
            for name, viewer, other in (("Windows", win, lin), ("Linux", lin, win)):
                report("UDP", name, viewer, drawing_errors(viewer, other, DELAY))
                check_drawn(self, viewer, other, 2.0)
            self.assertEqual(win.of_type("summary")[-1]["misuse"], [])

    def test_through_the_relay(self):
        keys = list(KEYS)
        with Relay(KEYS) as relay:
            win = online_pilot(relay, keys[0], 47.0, duration=self.WIN_DURATION,
                               **windows(sim_root=unicode_sim_root(self)))
            with win:
                self.assertTrue(win.wait_log("online: connected to " + relay.url, WINE_START), win.logs())
                with online_pilot(relay, keys[1], 47.0 + 20 / 60.0) as lin:
                    self.assertTrue(lin.wait_log(via_relay("RED1"), 5), lin.logs())
                    self.assertTrue(win.wait_log(via_relay("BLUE2"), 5), win.logs())
                    self.assertEqual(lin.finish(), 0)
                self.assertEqual(win.finish(timeout=WINE_START), 0)
                for name, viewer, other in (("Windows", win, lin), ("Linux", lin, win)):
                    errors = drawing_errors(viewer, other, DELAY, settle=3.0)
                    report("relay", name, viewer, errors)
                    self.assertGreater(len(errors), 50)
                    worst, plane, real = max(errors, key=lambda e: e[0])
                    self.assertLess(worst, 2.0, (plane, real))


class KeyDialog(unittest.TestCase):
    def test_paste_takes_the_key_from_the_clipboard(self):
        # Spaces around and lower case, as copied from a web page: the dialog tidies it.
        holder = subprocess.Popen([WINE, SET_CLIPBOARD, "  orb-ab12-cd34-ef56  "], env=WIN_ENV,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "ready")
            ini = ["port = 0", "map_port = 0", "online = 1", "map_public = 0", "ask_flight = 0",
                   "relay = ws://127.0.0.1:9/api/traffic"]
            with Runner("--duration", "2", "--strict", "--at", "0.5:menu=Pilot key...", "--at", "0.8:press=Paste",
                        ini_lines=ini, **windows(sim_root=unicode_sim_root(self))) as run:
                self.assertEqual(run.finish(timeout=WINE_START), 0, run.logs())
                fields = [w for w in run.of_type("widgets")[-1]["widgets"] if w["class"] == 4 and w["shown"]]
                self.assertEqual([f["descriptor"] for f in fields], [KEY])
        finally:
            holder.stdin.close()
            holder.wait(timeout=WINE_START)
        self.assertEqual(holder.returncode, 0)


class SelfUpdate(unittest.TestCase):
    """The relay publishes the next version for Linux and for Windows; the Windows pilot installs
    the Windows file, keeps the loaded one aside until its next start, which runs the new one."""

    FIRST_CHECK = 20.0  # s after start

    def test_installs_the_next_win_xpl_and_the_next_start_runs_it(self):
        win_next = os.path.join(WIN_BUILD, "test-next", "XP Corvane", "64", "win.xpl")
        lin_next = os.path.join(BUILD, "test-next", "XP Corvane", "64", "lin.xpl")
        with Runner("--no-widgets", "--duration", "0.2", plugin_dir=os.path.dirname(os.path.dirname(lin_next))) as r:
            r.finish()
            version = version_of(r)
        self.assertTrue(version)
        folder = tempfile.mkdtemp(prefix="corvane-win-update-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        pki = TestPki(folder)
        new, old = read(win_next), read(os.path.join(WIN_BUILD, "test-trust", "XP Corvane", "64", "win.xpl"))
        with Relay({}, tls=pki) as relay:
            published = os.path.join(relay.dir.name, "plugin")
            os.makedirs(published)
            lines = [f"version {version}"]
            for word, source in (("lin", lin_next), ("win", win_next)):
                body = read(source)
                name = f"/plugin/{word}-next.xpl"
                shutil.copy(source, os.path.join(relay.dir.name, name.lstrip("/")))
                lines.append(f"{word} {name} {len(body)} {hashlib.sha256(body).hexdigest()}")
            with open(os.path.join(published, "latest.txt"), "w", encoding="utf-8") as f:
                f.write("\n".join(lines) + "\n")

            sim_root = os.path.join(folder, UNICODE_FOLDER)
            os.makedirs(sim_root)
            trusting = plugin_trusting(os.path.join(folder, "trusting"), pki.ca_cert,
                                       source=os.path.join(WIN_BUILD, "test-trust", "XP Corvane"))
            installed = f"XP Corvane {version} installed - restart X-Plane to use it"
            ini = ["port = 0", "map_port = 0", "update = auto", f"relay = {relay.url}"]
            with Runner("--sim-root", sim_root, "--no-widgets", "--duration", str(self.FIRST_CHECK + 40), "--fps", "30",
                        ini_lines=ini, **windows(plugin_dir=trusting)) as first:
                self.assertTrue(first.wait_log(installed, WINE_START + self.FIRST_CHECK + 40), first.logs())
                self.assertNotEqual(version_of(first), version)

        plugin = os.path.join(sim_root, "Resources", "plugins", "XP Corvane", "64", "win.xpl")
        self.assertEqual(read(plugin), new)
        self.assertEqual(read(plugin + ".old"), old)  # the loaded file, renamed away until the next start
        with Runner("--sim-root", sim_root, "--no-widgets", "--duration", "0.5", **windows(plugin_dir=None)) as again:
            self.assertEqual(again.finish(timeout=WINE_START), 0)
            self.assertEqual(version_of(again), version)
        self.assertFalse(os.path.exists(plugin + ".old"))


if __name__ == "__main__":
    unittest.main()
