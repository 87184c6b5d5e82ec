"""Runs the simulated host with the real plug-in and collects what it observes."""

import json
import os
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


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Runner:
    """One simulated pilot: a corvane-sim process whose JSON lines are read as they come."""

    def __init__(self, *args, ini_lines=(), program=SIM, sim_root=None):
        self.lines = []
        self.lock = threading.Condition()
        cmd = [program, "--plugin", PLUGIN_DIR]
        if sim_root:
            cmd += ["--sim-root", sim_root]
        for line in ini_lines:
            cmd += ["--ini-line", line]
        cmd += list(args)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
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


def temp_sim_root():
    return tempfile.TemporaryDirectory(prefix="corvane-e2e-")
