"""Runs the simulated host with the real plug-in and collects what it observes."""

import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

BUILD = os.environ["CORVANE_BUILD_DIR"]
PLUGIN_DIR = os.path.join(BUILD, "XP Corvane")
SIM = os.path.join(BUILD, "tests", "simhost", "corvane-sim")
SIM_MISSING = os.path.join(BUILD, "tests", "simhost", "corvane-sim-missing")
PREFIX = "XP Corvane: "


# How long a test waits for a runner to report that it opened its ports: far more than it takes on a
# busy machine.
START_BUDGET = 60.0  # s
MAP_ATTEMPTS = 5


def free_tcp_port():
    """A loopback TCP port free a moment ago. Only for a program that cannot be told to take port 0:
    another may take it meanwhile, so the caller must see whether the program got it (Runner.map_port)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Runner:
    """One simulated pilot: a corvane-sim process whose JSON lines are read as they come."""

    def __init__(self, *args, ini_lines=(), program=SIM, sim_root=None, on_line=None, plugin_dir=PLUGIN_DIR, home=None,
                 env=None):
        self.lines = []
        self.on_line = on_line
        self.lock = threading.Condition()
        # program: the runner's file, or a command that runs it (the Windows runner under Wine).
        # plugin_dir None: the plug-in already in the sim_root folder, as a restarted simulator finds it.
        cmd = ([program] if isinstance(program, str) else list(program)) + (["--plugin", plugin_dir] if plugin_dir else [])
        if sim_root:
            cmd += ["--sim-root", sim_root]
        for line in ini_lines:
            cmd += ["--ini-line", line]
        cmd += list(args)
        # A home folder of its own keeps the pilot key the plug-in stores there out of the user's profile.
        env = dict(env if env is not None else os.environ)
        if home:
            env["HOME"] = home
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            try:
                line = json.loads(raw)
            except ValueError:
                continue
            with self.lock:
                self.lines.append(line)
                self.lock.notify_all()
            if self.on_line:
                self.on_line(line)

    def logs(self):
        with self.lock:
            return [l["text"][len(PREFIX):].rstrip("\n") for l in self.lines
                    if l["type"] == "log" and l["text"].startswith(PREFIX)]

    def of_type(self, kind):
        with self.lock:
            return [l for l in self.lines if l["type"] == kind]

    def wait_for(self, predicate, timeout):
        """Waits until predicate(self) is true; returns whether it became true in time."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    return predicate(self)
                self.lock.wait(min(left, 0.1))
            return True

    def wait_log(self, text, timeout):
        return self.wait_for(lambda r: text in r.logs(), timeout)

    def udp_port(self, timeout=START_BUDGET):
        """The UDP port the plug-in listens on, as it logged it (for "port = 0", the one the system
        chose); an AssertionError when it opened none in time."""
        found = []

        def listening(runner):
            found[:] = [int(m.group(1)) for m in map(re.compile(r"listening on UDP (\d+)").fullmatch, runner.logs())
                        if m]
            return bool(found)
        if not self.wait_for(listening, timeout):
            raise AssertionError("the plug-in opened no UDP port: " + repr(self.logs()[-10:]))
        return found[-1]

    def log_time(self, text):
        with self.lock:
            for l in self.lines:
                if l["type"] == "log" and l["text"] == PREFIX + text + "\n":
                    return l["t"]
        return None

    def finish(self, timeout=30):
        self.proc.wait(timeout=timeout)
        self.reader.join(timeout=5)
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)
        self.reader.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()


MAP_OPEN = "Orbalan map live position on http://localhost:{}"
MAP_BUSY = "cannot open http://localhost:{} for the Orbalan map: "


def with_map_port(start, attempts=MAP_ATTEMPTS, timeout=START_BUDGET):
    """A runner whose local map server listens: start(map_port) makes the runner. A map port of 0
    turns the server off, so the port is one free a moment ago; when another program took it meanwhile
    (the runner says it cannot open it) the runner goes and another port is tried. Returns the runner
    and its map port; an AssertionError when none could be opened, or the runner said neither."""
    tried = []
    for _ in range(attempts):
        port = free_tcp_port()
        runner = start(port)
        opened, busy = MAP_OPEN.format(port), MAP_BUSY.format(port)
        if not runner.wait_for(lambda r: any(t == opened or t.startswith(busy) for t in r.logs()), timeout):
            runner.kill()
            raise AssertionError(f"the map server on {port} neither opened nor failed: {runner.logs()[-10:]!r}")
        if opened in runner.logs():
            return runner, port
        tried.append([t for t in runner.logs() if t.startswith(busy)][0])
        runner.kill()
    raise AssertionError(f"no map port could be opened: {tried!r}")


def temp_sim_root():
    return tempfile.TemporaryDirectory(prefix="corvane-e2e-")


# --- What one pilot sees of another -------------------------------------------------------------

EARTH_RADIUS = 6371000.0


def distance_m(a, b):
    """3-D distance between two (lat, lon, elev) points on the simulated host's sphere."""
    p1, p2 = math.radians(a[0]), math.radians(b[0])
    dp, dl = p2 - p1, math.radians(b[1] - a[1])
    h = math.sin(dp / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dl / 2) ** 2
    ground = 2 * EARTH_RADIUS * math.asin(math.sqrt(h))
    return math.hypot(ground, b[2] - a[2])


def wall0(runner):
    return runner.of_type("start")[0]["wall0"]


def own_track(runner):
    """The runner's own aircraft as (wall time, line) pairs."""
    w0 = wall0(runner)
    return [(w0 + l["t"], l) for l in runner.of_type("own")]


def drawn_planes(runner, index=1):
    """The runner's multiplayer plane `index` (None: every plane) as (wall time, line) pairs."""
    w0 = wall0(runner)
    return [(w0 + l["t"], l) for l in runner.of_type("plane") if index is None or l["index"] == index]


def own_at(track, wall):
    """The own aircraft at a wall time, interpolated between its lines; None outside them."""
    for (t0, a), (t1, b) in zip(track, track[1:]):
        if t0 <= wall <= t1:
            f = (wall - t0) / (t1 - t0) if t1 > t0 else 0.0
            mix = lambda k: a[k] + (b[k] - a[k]) * f
            dh = (b["heading"] - a["heading"] + 540.0) % 360.0 - 180.0
            return {"lat": mix("lat"), "lon": mix("lon"), "elev": mix("elev"),
                    "heading": (a["heading"] + dh * f) % 360.0, "pitch": mix("pitch"), "roll": mix("roll"),
                    "gear": b["gear"], "flap": b["flap"], "lights": b["lights"]}
    return None


def drawing_errors(viewer, other, delay, settle=2.0, index=1):
    """For every drawn position of `other` in `viewer`'s plane `index` from `settle` seconds after
    it was first drawn (a track starts from a single sample), the distance in metres to where
    `other` really was `delay` seconds earlier, with the truth."""
    truth = own_track(other)
    drawn = [(wall, plane) for wall, plane in drawn_planes(viewer, index) if plane["y"] > -10000]  # not freed
    if not drawn:
        return []
    start = drawn[0][0] + settle
    out = []
    for wall, plane in drawn:
        if wall < start:
            continue
        real = own_at(truth, wall - delay)
        if real is None:
            continue
        err = distance_m((plane["lat"], plane["lon"], plane["elev"]), (real["lat"], real["lon"], real["elev"]))
        out.append((err, plane, real))
    return out


# --- The relay server ------------------------------------------------------------------------------

RELAY = os.path.join(BUILD, "server", "corvane-relay")
TEST_TRUST_PLUGIN_DIR = os.path.join(BUILD, "test-trust", "XP Corvane")


class Relay:
    """A corvane-relay on a free loopback port with the given accounts {key: callsign}; `args` are
    further options. Its log lines are kept in `lines`."""

    def __init__(self, accounts, tls=None, args=()):
        self.dir = tempfile.TemporaryDirectory(prefix="corvane-relay-")
        self.keys = os.path.join(self.dir.name, "keys.txt")
        self.write_keys(accounts)
        cmd = [RELAY, "--listen", "127.0.0.1:0", "--keys", self.keys, "--data", self.dir.name, *args]
        if tls:
            cmd += ["--tls-cert", tls.server_cert, "--tls-key", tls.server_key]
        self.lines = []
        self.lock = threading.Condition()
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()
        match = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not match:
            self.close()
            raise RuntimeError("relay did not start: " + line)
        self.lines.append(line.rstrip("\n"))
        self.port = int(match.group(1))
        self.url = f"{'wss' if tls else 'ws'}://127.0.0.1:{self.port}/api/traffic"
        # Keep reading its log so it never blocks on a full pipe.
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stderr:
            with self.lock:
                self.lines.append(raw.rstrip("\n"))
                self.lock.notify_all()

    def write_keys(self, accounts):
        with open(self.keys, "w", encoding="utf-8") as f:
            for key, callsign in accounts.items():
                f.write(f"{key} {callsign}\n")

    def wait_log(self, text, timeout):
        """Waits for a log line containing `text`; returns it, or None when none came in time."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                found = [l for l in self.lines if text in l]
                if found or time.monotonic() >= deadline:
                    return found[0] if found else None
                self.lock.wait(min(0.1, max(0.0, deadline - time.monotonic())))

    def signal(self, sig):
        self.proc.send_signal(sig)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)
        self.dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class TestPki:
    """A test certificate authority and a server certificate for 127.0.0.1, made with openssl."""

    def __init__(self, folder):
        def run(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True)
        p = lambda name: os.path.join(folder, name)
        self.ca_cert, self.server_key, self.server_cert = p("ca.pem"), p("server-key.pem"), p("server.pem")
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca-key.pem"), "-out", self.ca_cert,
            "-days", "2", "-subj", "/CN=XP Corvane test authority")
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", self.server_key, "-out", p("server.csr"),
            "-subj", "/CN=127.0.0.1")
        with open(p("ext.cnf"), "w", encoding="utf-8") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        run("x509", "-req", "-in", p("server.csr"), "-CA", self.ca_cert, "-CAkey", p("ca-key.pem"),
            "-CAcreateserial", "-out", self.server_cert, "-days", "2", "-extfile", p("ext.cnf"))


def plugin_trusting(folder, ca_cert, source=TEST_TRUST_PLUGIN_DIR):
    """A copy of the test build of the plug-in (from `source`) that trusts the test authority."""
    target = os.path.join(folder, "XP Corvane")
    shutil.copytree(source, target)
    shutil.copy(ca_cert, os.path.join(target, "test-roots.pem"))
    return target


def version_of(runner):
    """The plug-in's version as the simulated host read it from the plug-in, or None."""
    for line in runner.logs():
        m = re.fullmatch(r"XPCORVANE_VERSION=(.*);", line)
        if m:
            return m.group(1)
    return None


def panel_titles(runner):
    return [w["strings"][0]["text"] for w in runner.of_type("window") if w["strings"]]
