"""The pilot's controls in the real binary: the menu, the pilot key dialog with a clipboard tool
(stand-ins on PATH, and the real X clipboard under Xvfb), the opener, and the flight number."""

import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

from simrun import Runner, temp_sim_root

SETTINGS = os.path.join("Resources", "plugins", "XP Corvane", "xp-corvane.ini")
PROFILE_KEY = os.path.join("Library", "Application Support", "Orbalan", "xp-corvane.txt")
SITE = "orbalan.net"
KEY = "ORB-AB12-CD34-EF56"


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def settings_value(root, name):
    """The value the settings file gives a key (the last line naming it wins, as in the plug-in)."""
    value = None
    for line in read(os.path.join(root, SETTINGS)).splitlines():
        line = line.split("#", 1)[0]
        if "=" in line and line.split("=", 1)[0].strip().lower() == name:
            value = line.split("=", 1)[1].strip()
    return value


class Tools:
    """A folder of stand-in programs put first on PATH, with only the system's basic tools after it."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)

    def add(self, name, body):
        path = os.path.join(self.folder, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, stat.S_IRWXU)

    def env(self, **extra):
        env = dict(os.environ, PATH=self.folder + ":/usr/bin:/bin", **extra)
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("DISPLAY", None)
        env.update(extra)
        return env


def menu_items(run):
    menus = run.of_type("menu")[-1]["menus"]
    ours = [m for m in menus if m["name"] == "XP Corvane"][-1]
    return ours["items"]


def shown(run, widget_class):
    return [w for w in run.of_type("widgets")[-1]["widgets"] if w["class"] == widget_class and w["shown"]]


def after_event(run, kind, event, value):
    """The last `kind` line ("menu", "widgets") as the first such event left it, before any flight loop ran
    (the runner reports both just before the event's own line)."""
    with run.lock:
        lines = list(run.lines)
    done = [i for i, l in enumerate(lines) if l["type"] == "event" and (l["event"], l["value"]) == (event, value)][0]
    return [l for l in lines[:done] if l["type"] == kind][-1]


def base_ini(**settings):
    """Settings lines naming each key once (a second line would win over the one the plug-in rewrites)."""
    values = {"port": 0, "map_port": 0, "online": 0, "map_public": 0, "ask_flight": 0, **settings}
    return [f"{name} = {value}" for name, value in values.items()]


class Controls(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="corvane-controls-")
        self.tools = Tools(os.path.join(self.tmp.name, "bin"))
        self.home = os.path.join(self.tmp.name, "home")
        os.makedirs(self.home)
        self.opened = os.path.join(self.tmp.name, "opened")
        # The opener writes its arguments, one a line.
        self.tools.add("xdg-open", f'for a in "$@"; do printf "%s\\n" "$a"; done > "{self.opened}"')

    def tearDown(self):
        self.tmp.cleanup()

    def clipboard_holds(self, text):
        with open(os.path.join(self.tmp.name, "clipboard"), "w", encoding="utf-8") as f:
            f.write(text)
        self.tools.add("wl-paste", f'cat "{os.path.join(self.tmp.name, "clipboard")}"')

    def wait_opened(self):
        for _ in range(300):
            if os.path.exists(self.opened):
                return read(self.opened)
            time.sleep(0.01)
        return None

    def test_menu_switches_survive_a_restart_as_written(self):
        with temp_sim_root() as root:
            with Runner("--duration", "3", "--strict",
                        "--at", "0.5:menu=Connected", "--at", "1.0:menu=Connected",
                        "--at", "1.5:menu=Fly with everyone (Orbalan server)", "--at", "1.6:menu=Show pilot list",
                        "--at", "2.0:restart", sim_root=root, home=self.home, env=self.tools.env(),
                        ini_lines=base_ini(online=1)) as run:
                self.assertEqual(run.finish(), 0)
                # After "Connected" off: the status item and its check mark.
                off = after_event(run, "menu", "menu", "Connected")
                items = [i for i in off["menus"] if i["name"] == "XP Corvane"][-1]["items"]
                self.assertEqual(items[0], {"name": "Disconnected", "check": 0, "enabled": False})
                self.assertEqual(items[1]["check"], 1)
                # After the restart: "Fly with everyone" is still off, "Show pilot list" is on again.
                names = {i.get("name"): i.get("check") for i in menu_items(run)}
                self.assertEqual(names["Fly with everyone (Orbalan server)"], 1)
                self.assertEqual(names["Show pilot list"], 2)
                self.assertEqual(names["Connected"], 2)
            self.assertEqual(settings_value(root, "online"), "0")
            self.assertEqual(settings_value(root, "show_list"), None)

    def test_key_dialog_pastes_and_saves_the_key(self):
        self.clipboard_holds("  orb-ab12-cd34-ef56\n")
        pictures = os.path.join(self.tmp.name, "key-dialog.png")
        with temp_sim_root() as root:
            with Runner("--duration", "2.5", "--strict", "--picture-crop",
                        "--at", "0.5:menu=Pilot key...", "--at", "0.8:press=Paste", "--at", f"1.0:picture={pictures}",
                        "--at", "1.2:press=Save", sim_root=root, home=self.home, env=self.tools.env(),
                        ini_lines=base_ini(online=1, relay="ws://127.0.0.1:9/api/traffic")) as run:
                self.assertEqual(run.finish(), 0)
                self.assertTrue(run.of_type("picture")[0]["ok"], run.of_type("picture"))
                field = shown(run, 4)[0]
                self.assertEqual(field["descriptor"], KEY)
                self.assertIn("connecting to ws://127.0.0.1:9/api/traffic (fly with everyone: true, on everyone's "
                              "map: false)", run.logs())
            self.assertEqual(settings_value(root, "key"), KEY)
            self.assertEqual(read(os.path.join(self.home, PROFILE_KEY)), f"key={KEY}\n")
        with open(pictures, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_without_widgets_the_menu_reads_the_clipboard_or_opens_the_web_page(self):
        self.clipboard_holds(KEY.lower().replace("-", ""))
        with temp_sim_root() as root:
            with Runner("--duration", "1", "--no-widgets", "--at", "0.3:menu=Pilot key...", sim_root=root,
                        home=self.home, env=self.tools.env(), ini_lines=base_ini()) as run:
                self.assertEqual(run.finish(), 0)
                self.assertIn("pilot key pasted from the clipboard", run.logs())
            self.assertEqual(settings_value(root, "key"), KEY)

        self.clipboard_holds("")
        with Runner("--duration", "1", "--no-widgets", "--at", "0.3:menu=Pilot key...", home=self.home,
                    env=self.tools.env(), ini_lines=base_ini()) as run:
            self.assertEqual(run.finish(), 0)
            self.assertIn(f"copy your pilot key on {SITE} (Settings > Account) first", run.logs())
        self.assertEqual(self.wait_opened(), f"https://{SITE}/\n")

    def test_a_hanging_clipboard_tool_costs_the_frame_at_most_the_bound(self):
        self.tools.add("wl-paste", "exec sleep 30")
        with Runner("--duration", "3", "--no-widgets", "--at", "1.0:menu=Pilot key...", home=self.home,
                    env=self.tools.env(), ini_lines=base_ini()) as run:
            self.assertEqual(run.finish(), 0)
            clicked = [e for e in run.of_type("event") if e["event"] == "menu"][0]
            # The click returns after about a second, never the tool's 30.
            self.assertLess(clicked["took"], 2.0)
            self.assertIn(f"copy your pilot key on {SITE} (Settings > Account) first", run.logs())

    def test_flight_number_window_on_a_new_flight_and_the_fms_flight_number(self):
        with temp_sim_root() as root:
            with Runner("--duration", "9", "--strict", "--at", "0.5:message=103",
                        "--at", "3.8:type=0=afl 123!", "--at", "3.9:type=1=egll", "--at", "4.0:check=1=1",
                        "--at", "4.2:press=OK",
                        "--at", "4.5:set=sim/cockpit2/radios/actuators/flight_id=DLH4U",
                        sim_root=root, home=self.home, env=self.tools.env(),
                        ini_lines=base_ini(ask_flight=1)) as run:
                self.assertEqual(run.finish(), 0)
                logs = run.logs()
                self.assertIn("flight number: 'AFL123' - callsign now AFL123; destination 'EGLL' (when the FMS has "
                              "none); training flight", logs)
                self.assertIn("flight number from the FMS: DLH4U", logs)
                self.assertEqual(len([l for l in logs if l.startswith("flight number window at ")]), 1)
            self.assertEqual(settings_value(root, "flight_number"), "AFL123")
            self.assertEqual(settings_value(root, "destination"), "EGLL")

    def test_without_widgets_the_new_flight_says_where_to_set_the_number(self):
        with Runner("--duration", "4.5", "--no-widgets", "--at", "0.5:message=103", home=self.home,
                    env=self.tools.env(), ini_lines=base_ini(ask_flight=1)) as run:
            self.assertEqual(run.finish(), 0)
            self.assertIn("no XPWidgets: set flight_number (and flight_override, destination) in xp-corvane.ini",
                          run.logs())


class RealClipboard(unittest.TestCase):
    """A key put on the real X clipboard (Xvfb and xclip, installed by the set-up script)."""

    def test_a_key_on_the_x_clipboard_is_pasted(self):
        missing = [tool for tool in ("Xvfb", "xclip") if shutil.which(tool) is None]
        if missing:
            print(f"skipped: {', '.join(missing)} not installed (scripts/setup.sh installs them)")
            self.skipTest(f"{', '.join(missing)} not installed")
        with tempfile.TemporaryDirectory(prefix="corvane-x-") as tmp:
            read_fd, write_fd = os.pipe()
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-screen", "0",
                                     "640x480x24"], pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            os.close(write_fd)
            owner = None
            try:
                with os.fdopen(read_fd) as f:
                    display = ":" + f.readline().strip()
                env = dict(os.environ, DISPLAY=display)
                env.pop("WAYLAND_DISPLAY", None)
                # xclip keeps serving the selection in the foreground with -quiet.
                owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"], env=env,
                                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                owner.stdin.write(b" orb-ab12-cd34-ef56\n")
                owner.stdin.close()
                served = False
                for _ in range(200):
                    out = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=env, capture_output=True,
                                         timeout=5)
                    if out.returncode == 0 and b"orb-ab12" in out.stdout:
                        served = True
                        break
                    time.sleep(0.02)
                self.assertTrue(served, "xclip does not serve the clipboard")
                with Runner("--duration", "2", "--at", "0.5:menu=Pilot key...", "--at", "0.8:press=Paste",
                            home=tmp, env=env, ini_lines=base_ini()) as run:
                    self.assertEqual(run.finish(), 0)
                    self.assertEqual(shown(run, 4)[0]["descriptor"], KEY)
                    # The dialog's answer as the press left it: the next refresh of the pilot list
                    # writes the status line over it, and on a slow machine that can be the same frame.
                    pasted = after_event(run, "widgets", "press", "Paste")
                    captions = [w["descriptor"] for w in pasted["widgets"] if w["class"] == 6]
                    self.assertEqual(captions[-1], "Pasted - press Save")
            finally:
                for proc in (owner, xvfb):
                    if proc is not None:
                        proc.kill()
                        proc.wait()


if __name__ == "__main__":
    unittest.main()
