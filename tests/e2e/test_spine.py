"""The real plug-in binary in the simulated host: start, settings file, entry points."""

import os
import unittest

from simrun import PLUGIN_DIR, SIM_MISSING, Runner, free_udp_port, temp_sim_root

SETTINGS = os.path.join("Resources", "plugins", "XP Corvane", "xp-corvane.ini")


class Spine(unittest.TestCase):
    def test_start_writes_the_template_once_and_logs_version_and_start(self):
        with temp_sim_root() as root:
            settings = os.path.join(root, SETTINGS)
            with Runner("--duration", "0.5", sim_root=root) as run:
                self.assertEqual(run.finish(), 0)
                logs = run.logs()
            self.assertEqual(logs[0], "XPCORVANE_VERSION=0.6.7;")
            self.assertEqual(logs[1], "0.6.7 started (X-Plane build 121100), settings: " + settings)
            with open(settings, encoding="utf-8") as f:
                template = f.read()
            self.assertTrue(template.startswith("# XP Corvane settings. Edit, save, then Plugins > XP Corvane"))
            self.assertIn("\nkey =\n", template)

            port = free_udp_port()
            with open(settings, "w", encoding="utf-8") as f:
                f.write(f"port = {port}\nonline = 0\n")
            with Runner("--duration", "0.5", sim_root=root) as run:
                self.assertEqual(run.finish(), 0)
                self.assertIn(f"listening on UDP {port}", run.logs())
            with open(settings, encoding="utf-8") as f:
                self.assertEqual(f.read(), f"port = {port}\nonline = 0\n")

    def test_disable_enable_and_restart_in_one_process(self):
        port = free_udp_port()
        with Runner("--duration", "2", "--at", "0.5:disable", "--at", "0.8:enable", "--at", "1.2:restart",
                    "--strict", ini_lines=[f"port = {port}", "online = 0"]) as run:
            self.assertEqual(run.finish(), 0)
            logs = run.logs()
            self.assertEqual(logs.count(f"listening on UDP {port}"), 3)
            self.assertEqual(logs.count("XPCORVANE_VERSION=0.6.7;"), 2)
            summary = run.of_type("summary")[-1]
            self.assertEqual(summary["misuse"], [])
            self.assertEqual(summary["probes"], 0)

    def test_a_host_lacking_one_function_is_refused_without_a_word(self):
        with Runner("--duration", "0.3", "--expect-start-failure", program=SIM_MISSING) as run:
            self.assertEqual(run.finish(), 0)
            start = run.of_type("start")[0]
            self.assertFalse(start["ok"])
            self.assertEqual(run.logs(), [])


if __name__ == "__main__":
    unittest.main()
