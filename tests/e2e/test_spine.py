"""The real plug-in binary in the simulated host: start, settings file, entry points."""

import os
import re
import unittest

from simrun import PLUGIN_DIR, SIM_MISSING, Runner, temp_sim_root

SETTINGS = os.path.join("Resources", "plugins", "XP Corvane", "xp-corvane.ini")


class Spine(unittest.TestCase):
    def test_start_writes_the_template_once_and_logs_version_and_start(self):
        with temp_sim_root() as root:
            settings = os.path.join(root, SETTINGS)
            with Runner("--duration", "0.5", sim_root=root) as run:
                self.assertEqual(run.finish(), 0, run.lines[-8:])
                logs = run.logs()
            self.assertEqual(logs[0], "XPCORVANE_VERSION=0.6.7;")
            self.assertEqual(logs[1], "0.6.7 started (X-Plane build 121100), settings: " + settings)
            with open(settings, encoding="utf-8") as f:
                template = f.read()
            self.assertTrue(template.startswith("# XP Corvane settings. Edit, save, then Plugins > XP Corvane"))
            self.assertIn("\nkey =\n", template)

            # Port 0: the system chooses one, and the log names it.
            with open(settings, "w", encoding="utf-8") as f:
                f.write("port = 0\nonline = 0\nmap_port = 0\n")
            with Runner("--duration", "0.5", sim_root=root) as run:
                self.assertEqual(run.finish(), 0, run.lines[-8:])
                self.assertNotEqual(run.udp_port(), 0)
            with open(settings, encoding="utf-8") as f:
                self.assertEqual(f.read(), "port = 0\nonline = 0\nmap_port = 0\n")

    def test_disable_enable_and_restart_in_one_process(self):
        with Runner("--duration", "2", "--at", "0.5:disable", "--at", "0.8:enable", "--at", "1.2:restart",
                    "--strict", ini_lines=["port = 0", "online = 0"]) as run:
            self.assertEqual(run.finish(), 0, run.lines[-8:])
            logs = run.logs()
            self.assertEqual(len([l for l in logs if re.fullmatch(r"listening on UDP [1-9]\d*", l)]), 3, logs)
            self.assertEqual(logs.count("XPCORVANE_VERSION=0.6.7;"), 2)
            summary = run.of_type("summary")[-1]
            self.assertEqual(summary["misuse"], [])
            self.assertEqual(summary["probes"], 0)

    def test_a_host_lacking_one_function_is_refused_without_a_word(self):
        with Runner("--duration", "0.3", "--expect-start-failure", program=SIM_MISSING) as run:
            self.assertEqual(run.finish(), 0, run.lines[-8:])
            start = run.of_type("start")[0]
            self.assertFalse(start["ok"])
            self.assertEqual(run.logs(), [])


if __name__ == "__main__":
    unittest.main()
