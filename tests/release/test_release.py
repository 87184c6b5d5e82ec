"""The released Linux plug-in, as a pilot gets it: the zip that scripts/release.sh packs.

It needs nothing newer than glibc 2.31 and no shared library but glibc's own, and it flies in the
simulated host running inside the Debian 11 root it was built against (glibc 2.31), beside that
system's own C++ library, as the simulator's process holds it.

Environment: CORVANE_RELEASE_ZIP (the zip), CORVANE_RELEASE_ROOT (the root, scripts/release_root.sh)
and CORVANE_BUILD_DIR (a build made against that root with CORVANE_BUILD_SIMHOST, for corvane-sim).
Runs as root (chroot), or with sudo.
"""

import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import zipfile

from simrun import SIM, START_BUDGET, Runner, with_map_port

ZIP = os.environ["CORVANE_RELEASE_ZIP"]
ROOT = os.environ["CORVANE_RELEASE_ROOT"]
WIDGETS = os.path.join(os.path.dirname(SIM), "XPWidgets_64.so")
OLDEST_GLIBC = (2, 31)
# glibc's own libraries: every system that has its C library has these.
GLIBC_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "ld-linux-x86-64.so.2"}
ENTRY_POINTS = {"XPluginStart", "XPluginStop", "XPluginEnable", "XPluginDisable", "XPluginReceiveMessage"}


def unpack(folder):
    """The zip unpacked into `folder`: the path of "XP Corvane" in it."""
    with zipfile.ZipFile(ZIP) as z:
        z.extractall(folder)
    plugin = os.path.join(folder, "XP Corvane")
    os.chmod(os.path.join(plugin, "64", "lin.xpl"), 0o755)
    return plugin


def objdump(flag, path):
    return subprocess.run(["objdump", flag, path], check=True, capture_output=True, text=True).stdout


def version_needs(dynamic_symbols):
    """{version name: [symbols]} of the undefined symbols, e.g. {"GLIBC_2.2.5": ["free", ...]}."""
    needs = {}
    for line in dynamic_symbols.splitlines():
        m = re.search(r"\*UND\*\s+\S+\s+\(?([A-Z][A-Z0-9_]*_[0-9][0-9.]*)\)?\s+(\S+)$", line)
        if m:
            needs.setdefault(m.group(1), []).append(m.group(2))
    return needs


def glibc_version(name):
    m = re.fullmatch(r"GLIBC_([0-9]+)\.([0-9]+)(?:\.[0-9]+)?", name)
    return (int(m.group(1)), int(m.group(2))) if m else None


class ReleasedPlugin(unittest.TestCase):
    def test_needs_nothing_newer_than_glibc_2_31_and_no_library_but_glibc(self):
        with tempfile.TemporaryDirectory() as folder:
            xpl = os.path.join(unpack(folder), "64", "lin.xpl")
            needs = version_needs(objdump("-T", xpl))
            private = objdump("-p", xpl)
            exported = {line.split()[-1] for line in objdump("-T", xpl).splitlines()
                        if " g " in line and "*UND*" not in line and "DF" in line}
        self.assertTrue(needs, "no versioned symbol found: the objdump output was not understood")
        too_new = {v: syms for v, syms in needs.items() if not glibc_version(v) or glibc_version(v) > OLDEST_GLIBC}
        self.assertEqual(too_new, {}, "symbol versions beyond glibc 2.31")
        libraries = set(re.findall(r"^\s*NEEDED\s+(\S+)$", private, re.M))
        self.assertTrue(libraries <= GLIBC_LIBRARIES, f"needs {sorted(libraries - GLIBC_LIBRARIES)}")
        self.assertEqual(exported, ENTRY_POINTS)

    def test_flies_one_pilot_in_a_debian_11_process(self):
        libc = [n for n in os.listdir(os.path.join(ROOT, "usr/lib/x86_64-linux-gnu")) if re.fullmatch(r"libc-2\.\d+\.so", n)]
        self.assertEqual(libc, ["libc-2.31.so"], "the root is not a glibc 2.31 system")
        # What runs in the root lives in it: the runner of the root's own build, its widget
        # library, the unpacked zip.
        inside = tempfile.mkdtemp(prefix="corvane-release-", dir=os.path.join(ROOT, "tmp"))
        try:
            for program in (SIM, WIDGETS):
                shutil.copy(program, inside)
            plugin = unpack(inside)
            in_root = lambda path: "/" + os.path.relpath(path, ROOT)
            wrapper = os.path.join(inside, "run-in-root")
            with open(wrapper, "w", encoding="utf-8") as f:
                # The simulator's process holds the system's C++ library; the plug-in carries its own.
                command = ([] if os.geteuid() == 0 else ["sudo", "-n"]) + [
                    "chroot", ROOT, "/usr/bin/env", "-i", "HOME=" + in_root(inside), "LD_PRELOAD=libstdc++.so.6",
                    in_root(os.path.join(inside, "corvane-sim"))]
                f.write("#!/bin/sh\nexec %s \"$@\"\n" % shlex.join(command))
            os.chmod(wrapper, 0o755)

            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
                peer.bind(("127.0.0.1", 0))
                peer.settimeout(0.5)
                ini = ["port = 0", f"peer = 127.0.0.1:{peer.getsockname()[1]}", "online = 0", "ask_flight = 0"]
                run, _ = with_map_port(lambda map_port: Runner(
                    "--duration", "5", "--path", "circle", "--alt-ft", "3000", "--strict",
                    "--widgets", in_root(os.path.join(inside, "XPWidgets_64.so")),
                    program=wrapper, plugin_dir=in_root(plugin), ini_lines=ini + [f"map_port = {map_port}"]))
                with run:
                    run.udp_port()  # it listens (the system chose the port)
                    # Every datagram until the runner has ended and its last one is in.
                    packets = 0
                    deadline = time.monotonic() + START_BUDGET
                    while time.monotonic() < deadline:
                        try:
                            peer.recv(2048)
                            packets += 1
                        except socket.timeout:
                            if run.proc.poll() is not None:
                                break
                    code = run.finish()
                    starts, summaries, logs = run.of_type("start"), run.of_type("summary"), run.logs()
        finally:
            shutil.rmtree(inside)

        self.assertTrue(starts and starts[0]["ok"], starts)  # the loader's error when it could not load
        self.assertEqual(code, 0, logs)
        summary = summaries[-1]
        self.assertTrue(any(re.fullmatch(r"\S+ started \(X-Plane build \d+\), settings: .*", l) for l in logs), logs)
        self.assertEqual(summary["misuse"], [])
        self.assertFalse([l for l in logs if "internal error" in l or "failed to start" in l], logs)
        # 20 states a second for about five seconds, sent to the peer.
        self.assertGreater(packets, 50)


if __name__ == "__main__":
    unittest.main()
