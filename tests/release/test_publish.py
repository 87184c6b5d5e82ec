"""Publishing a version in a relay's data folder: scripts/publish.py and release.sh's own checks,
which refuse before anything is built."""

import hashlib
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
PUBLISH = os.path.join(SCRIPTS, "publish.py")
RELEASE = os.path.join(SCRIPTS, "release.sh")
FILE = b"\x7fELF a plug-in"
LINE = f"/plugin/{{}}-{{}}.xpl {len(FILE)} {hashlib.sha256(FILE).hexdigest()}"
MAC_068 = "mac /plugin/mac-0.6.8.xpl 11203744 " + "ab" * 32
LIN_068 = "lin /plugin/lin-0.6.8.xpl 10412312 " + "cd" * 32


def publish(data, version, platform="lin", force=False):
    plugin = os.path.join(data, "built.xpl")
    with open(plugin, "wb") as f:
        f.write(FILE)
    args = [sys.executable, PUBLISH, "--data", data, "--platform", platform, "--version", version, plugin]
    return subprocess.run(args + (["--force"] if force else []), capture_output=True, text=True)


class Publish(unittest.TestCase):
    @unittest.skipUnless(os.geteuid() == 0, "only root publishes as another user")
    def test_published_files_keep_the_data_folders_owner(self):
        with tempfile.TemporaryDirectory() as data:
            os.chown(data, 4242, 4343)  # the relay's own user and group
            result = publish(data, "0.6.8")
            self.assertEqual(result.returncode, 0, result.stderr)
            for path in ("plugin", "plugin/lin-0.6.8.xpl", "plugin/latest.txt"):
                st = os.stat(os.path.join(data, path))
                self.assertEqual((st.st_uid, st.st_gid), (4242, 4343), path)

    def test_versions_over_a_published_manifest(self):
        # published manifest lines, version and platform to publish, --force: the manifest after, or None (refused)
        cases = [
            ([], "0.6.8", "lin", False, ["version 0.6.8", "lin " + LINE.format("lin", "0.6.8")]),
            (["version 0.6.8", LIN_068], "0.6.7", "lin", False, None),
            (["version 0.6.8", LIN_068], "0.6.8", "lin", False, None),
            (["version 0.6.8", MAC_068], "0.6.8", "lin", False, ["version 0.6.8", MAC_068, "lin " + LINE.format("lin", "0.6.8")]),
            (["version 0.6.8", LIN_068, MAC_068], "0.6.10", "lin", False, ["version 0.6.10", "lin " + LINE.format("lin", "0.6.10")]),
            (["version 0.6.8", LIN_068], "0.6.8.1", "lin", False, ["version 0.6.8.1", "lin " + LINE.format("lin", "0.6.8.1")]),
            (["version 0.6.8", LIN_068, MAC_068], "0.6.7", "lin", True, ["version 0.6.7", "lin " + LINE.format("lin", "0.6.7")]),
            (["version 0.6.8", LIN_068, MAC_068], "0.6.8", "lin", True, ["version 0.6.8", MAC_068, "lin " + LINE.format("lin", "0.6.8")]),
        ]
        for before, version, platform, force, after in cases:
            with self.subTest(before=before, version=version, force=force), tempfile.TemporaryDirectory() as data:
                manifest = os.path.join(data, "plugin", "latest.txt")
                if before:
                    os.makedirs(os.path.dirname(manifest))
                    with open(manifest, "w", encoding="utf-8") as f:
                        f.write("\n".join(before) + "\n")
                result = publish(data, version, platform, force)
                with open(manifest, encoding="utf-8") as f:
                    lines = f.read().splitlines()
                if after is None:
                    self.assertEqual(result.returncode, 1)
                    self.assertIn("is published already", result.stderr)
                    self.assertEqual(lines, before)
                    self.assertFalse(os.path.exists(os.path.join(data, "plugin", f"{platform}-{version}.xpl")))
                else:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(lines, after)
                    with open(os.path.join(data, "plugin", f"{platform}-{version}.xpl"), "rb") as f:
                        self.assertEqual(f.read(), FILE)


class ReleaseArguments(unittest.TestCase):
    def release(self, *args):
        return subprocess.run(["bash", RELEASE, *args], capture_output=True, text=True, timeout=30)

    def test_bad_arguments_stop_it_before_it_builds(self):
        with tempfile.TemporaryDirectory() as data:
            cases = [
                (["--data"], "--data needs a value"),
                (["--data", "--force"], "--data needs a value"),
                (["--version"], "--version needs a value"),
                (["--version", "0.7-beta"], "dotted numbers expected"),
                (["--site", 'evil"host'], "a host name expected"),
                (["--data", os.path.join(data, "missing")], "no such folder"),
                (["--publish"], "unknown argument: --publish"),
            ]
            for args, text in cases:
                with self.subTest(args=args):
                    result = self.release(*args)
                    self.assertEqual(result.returncode, 2)
                    self.assertIn(text, result.stderr)
                    self.assertIn("usage: scripts/release.sh", result.stderr)

    def test_help_prints_the_options_and_succeeds(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag=flag):
                result = self.release(flag)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                self.assertIn("scripts/release.sh [--data DIR]", result.stdout)
                self.assertIn("--werror         warnings are errors", result.stdout)

    def test_an_older_version_is_refused_before_it_builds(self):
        with tempfile.TemporaryDirectory() as data:
            os.makedirs(os.path.join(data, "plugin"))
            manifest = os.path.join(data, "plugin", "latest.txt")
            with open(manifest, "w", encoding="utf-8") as f:
                f.write(f"version 99.0\n{LIN_068.replace('0.6.8', '99.0')}\n{MAC_068.replace('0.6.8', '99.0')}\n")
            result = self.release("--data", data)  # the project's own version, older than 99.0
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("version 99.0 is published already, newer than", result.stderr)
            self.assertNotIn("packed", result.stdout)


if __name__ == "__main__":
    unittest.main()
