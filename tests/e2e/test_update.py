"""Self-update with the real binary: a relay of our own over TLS serves a manifest and a newer
plug-in built by this project; the plug-in installs it for its next start, or only tells."""

import hashlib
import os
import shutil
import tempfile
import threading
import time
import unittest

from simrun import BUILD, Relay, Runner, TestPki, plugin_trusting, version_of

NEXT_PLUGIN = os.path.join(BUILD, "test-next", "XP Corvane", "64", "lin.xpl")
FILE_PATH = "/plugin/lin-next.xpl"
FIRST_CHECK = 20.0  # s after start
RESULTS = ("update check: ", "XP Corvane ")  # how a periodic check's outcome is logged


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Scenario:
    """One pilot against a relay of its own that serves `body` under a manifest line describing
    `listed` (what the manifest claims: defaults to the body itself)."""

    def __init__(self, pki, ca_folder, body, update="auto", listed=None, digest=None, kill_after=None):
        self.relay = Relay({}, tls=pki)
        plugin_folder = os.path.join(self.relay.dir.name, "plugin")
        os.makedirs(plugin_folder)
        listed = body if listed is None else listed
        digest = digest or hashlib.sha256(listed).hexdigest()
        with open(os.path.join(plugin_folder, "latest.txt"), "w", encoding="utf-8") as f:
            f.write(f"version {self.next_version}\nlin {FILE_PATH} {len(listed)} {digest}\n")
        with open(os.path.join(plugin_folder, os.path.basename(FILE_PATH)), "wb") as f:
            f.write(body)
        self.sim_root = tempfile.mkdtemp(prefix="corvane-update-")
        self.plugin = os.path.join(self.sim_root, "Resources", "plugins", "XP Corvane", "64", "lin.xpl")
        self.kill_after = kill_after
        # Long enough for the check and a download on a busy machine; ended once the result is in.
        self.runner = Runner("--sim-root", self.sim_root, "--no-widgets", "--duration", str(FIRST_CHECK + 60),
                             "--fps", "30", plugin_dir=plugin_trusting(ca_folder + "/" + str(id(self)), pki.ca_cert),
                             ini_lines=["port = 0", "map_port = 0", f"update = {update}",
                                        f"relay = {self.relay.url}"])

    next_version = None  # set by the test class

    def finish(self):
        if self.kill_after is not None:
            self.runner.wait_for(lambda r: any(l["t"] >= FIRST_CHECK + self.kill_after for l in r.lines), 60)
        else:
            self.runner.wait_for(lambda r: any(l.startswith(RESULTS) for l in r.logs()), FIRST_CHECK + 60)
        self.runner.kill()
        self.relay.close()

    def start_again(self):
        """A short second start of the simulated host in the same folder."""
        with Runner("--sim-root", self.sim_root, "--no-widgets", "--duration", "0.5", plugin_dir=None) as again:
            again.finish()
            return again


class SelfUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="corvane-pki-")
        pki = TestPki(cls.folder)
        cls.old = read(os.path.join(BUILD, "test-trust", "XP Corvane", "64", "lin.xpl"))
        cls.new = read(NEXT_PLUGIN)
        with Runner("--no-widgets", "--duration", "0.2", plugin_dir=os.path.dirname(os.path.dirname(NEXT_PLUGIN))) as r:
            r.finish()
            Scenario.next_version = version_of(r)
        new = cls.new
        # Every pilot flies at once: each waits for the first periodic check 20 s after start.
        cls.s = {
            "auto": Scenario(pki, cls.folder, new),
            "notify": Scenario(pki, cls.folder, new, update="notify"),
            "digest": Scenario(pki, cls.folder, new, digest="0" * 64),
            "short": Scenario(pki, cls.folder, new[:1000], listed=new),
            "long": Scenario(pki, cls.folder, new + b"x" * 100000, listed=new),
        }
        for i, offset in enumerate((0.05, 0.2, 0.5)):
            cls.s[f"kill{i}"] = Scenario(pki, cls.folder, new, kill_after=offset)
        threads = [threading.Thread(target=s.finish) for s in cls.s.values()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    @classmethod
    def tearDownClass(cls):
        for s in cls.s.values():
            shutil.rmtree(s.sim_root, ignore_errors=True)
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_auto_installs_and_the_next_start_runs_the_new_version(self):
        s = self.s["auto"]
        v = Scenario.next_version
        self.assertTrue(v and v != version_of(s.runner), (v, version_of(s.runner)))
        self.assertIn(f"XP Corvane {v} installed - restart X-Plane to use it", s.runner.logs())
        self.assertEqual(read(s.plugin), self.new)
        self.assertEqual(read(s.plugin + ".old"), self.old)  # kept until the next start
        again = s.start_again()
        self.assertEqual(version_of(again), v)
        self.assertFalse(os.path.exists(s.plugin + ".old"))

    def test_notify_only_tells(self):
        s = self.s["notify"]
        v = Scenario.next_version
        self.assertIn(f"XP Corvane {v} is out - Plugins > XP Corvane > Check for updates installs it",
                      s.runner.logs())
        self.assertEqual(read(s.plugin), self.old)

    def test_a_bad_download_installs_nothing(self):
        expected = {
            "digest": f"update check: {FILE_PATH}: SHA-256 does not match",
            "short": f"update check: {FILE_PATH}: 1000 bytes, not {len(self.new)}",
            "long": f"update check: {FILE_PATH}: too large",
        }
        for name, line in expected.items():
            s = self.s[name]
            self.assertIn(line, s.runner.logs(), name)
            self.assertEqual(read(s.plugin), self.old, name)
            self.assertFalse(os.path.exists(s.plugin + ".new"), name)
            self.assertEqual(version_of(s.start_again()), version_of(s.runner), name)

    def test_a_kill_during_the_install_leaves_a_loadable_plugin(self):
        for name in ("kill0", "kill1", "kill2"):
            s = self.s[name]
            self.assertIn(read(s.plugin), (self.old, self.new), name)
            again = s.start_again()
            self.assertIn(version_of(again), (version_of(s.runner), Scenario.next_version), name)


if __name__ == "__main__":
    unittest.main()
