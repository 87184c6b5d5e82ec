"""The macOS plug-in as the release packs it: one universal file, with an arm64 and an x86-64
image, each a bundle (what the simulator loads) that exports the five entry points and nothing
else, loads no library but libSystem and binds no symbol that libSystem lacks, says the oldest
macOS it runs on, and carries a valid ad-hoc signature (macOS on Apple silicon loads nothing
unsigned). Each check is also run on a copy doctored to break it, and must fail there.

Environment: CORVANE_MAC_ZIP (the release's zip), CORVANE_MAC_MINOS (the deployment target, such
as 13.3), CORVANE_MAC_LIBSYSTEM (the libSystem stub, .tbd, the build linked against),
CORVANE_OBJDUMP (llvm-objdump), CORVANE_LIPO (llvm-lipo).
"""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import zipfile

import macho

ZIP = os.environ["CORVANE_MAC_ZIP"]
MINOS = os.environ["CORVANE_MAC_MINOS"]
LIBSYSTEM_TBD = os.environ["CORVANE_MAC_LIBSYSTEM"]
OBJDUMP = os.environ.get("CORVANE_OBJDUMP", "llvm-objdump-14")
LIPO = os.environ.get("CORVANE_LIPO", "llvm-lipo-14")
MEMBER = "XP Corvane/64/mac.xpl"
ENTRY_POINTS = {"_XPluginStart", "_XPluginStop", "_XPluginEnable", "_XPluginDisable", "_XPluginReceiveMessage"}
LIBSYSTEM = "/usr/lib/libSystem.B.dylib"
ARCHITECTURES = {"arm64", "x86_64"}


def objdump(path, arch, *what):
    return subprocess.run([OBJDUMP, "--macho", f"--arch={arch}", *what, path],
                          check=True, capture_output=True, text=True).stdout


def libsystem_symbols():
    with open(LIBSYSTEM_TBD, encoding="utf-8") as f:
        return set(re.split(r"[\s,\[\]']+", f.read()))


# Each check: the problems it finds in the file at PATH (empty when it passes).

def check_architectures(path):
    with open(path, "rb") as f:
        data = f.read()
    if struct.unpack_from(">I", data, 0)[0] != macho.FAT_MAGIC:
        return ["not a universal file"]
    archs = [s.arch for s in macho.slices(data)]
    return [] if sorted(archs) == sorted(ARCHITECTURES) else [f"architectures {archs}"]


def check_bundles(path):
    with open(path, "rb") as f:
        return [f"{s.arch}: file type {s.filetype}, not MH_BUNDLE" for s in macho.slices(f.read())
                if s.filetype != macho.MH_BUNDLE]


def check_exports(path):
    problems = []
    for arch in ARCHITECTURES:
        exported = set(re.findall(r"^0x[0-9A-Fa-f]+\s+(\S+)", objdump(path, arch, "--exports-trie"), re.M))
        if exported != ENTRY_POINTS:
            problems.append(f"{arch} exports {sorted(exported)}")
    return problems


def check_libraries(path):
    with open(path, "rb") as f:
        return [f"{s.arch}: {s.dylibs()}" for s in macho.slices(f.read()) if s.dylibs() != [("LC_LOAD_DYLIB", LIBSYSTEM)]]


def check_bindings(path):
    """Every symbol bound at load (non-lazy, lazy, weak) comes from libSystem, which has it."""
    known = libsystem_symbols()
    problems = []
    for arch in ARCHITECTURES:
        table = objdump(path, arch, "--bind", "--lazy-bind", "--weak-bind")
        bound = 0
        for line in table.splitlines():
            fields = line.split()
            if not fields or not fields[0].startswith("__"):
                continue  # headings
            bound += 1
            dylib, symbol = fields[-2], fields[-1]
            if dylib != "libSystem" or symbol not in known:
                problems.append(f"{arch}: {symbol} from {dylib}")
        if bound == 0:
            problems.append(f"{arch}: no binding read: the tool's table was not understood")
    return problems


def check_minimum_macos(path):
    with open(path, "rb") as f:
        return [f"{s.arch}: minos {s.minimum_macos()}" for s in macho.slices(f.read()) if s.minimum_macos() != MINOS]


def check_signatures(path):
    with open(path, "rb") as f:
        return [f"{s.arch}: {p}" for s in macho.slices(f.read()) for p in s.signature_problems()]


CHECKS = [check_architectures, check_bundles, check_exports, check_libraries, check_bindings,
          check_minimum_macos, check_signatures]


class Doctor:
    """Copies of the released file, each changed to break one check."""

    def __init__(self, original, folder):
        self.original = original
        self.folder = folder
        with open(original, "rb") as f:
            self.data = bytearray(f.read())

    def _write(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def _slice_offset(self, arch):
        count = struct.unpack_from(">I", self.data, 4)[0]
        for i in range(count):
            cputype, _, offset, _, _ = struct.unpack_from(">5I", self.data, 8 + 20 * i)
            if macho.CPU_TYPES.get(cputype) == arch:
                return offset
        raise AssertionError(f"no {arch} slice")

    def thin(self):
        path = os.path.join(self.folder, "thin.xpl")
        subprocess.run([LIPO, self.original, "-thin", "arm64", "-output", path], check=True)
        return path

    def dylib(self):
        """A plug-in for a shared library's use, not a bundle."""
        data = bytearray(self.data)
        struct.pack_into("<I", data, self._slice_offset("arm64") + 12, 6)  # MH_DYLIB
        return self._write("dylib.xpl", data)

    def renamed_export(self):
        """One entry point renamed in the x86-64 image's export trie, where names are edge labels."""
        data = bytearray(self.data)
        base = self._slice_offset("x86_64")
        image = [s for s in macho.slices(bytes(self.data)) if s.arch == "x86_64"][0]
        command = [offset for cmd, offset in image.commands if cmd == macho.LC_DYLD_INFO_ONLY][0]
        export_off, export_size = struct.unpack_from("<2I", data, base + command + 40)
        start = base + export_off
        trie = data[start:start + export_size]
        assert b"Disable\0" in trie
        data[start:start + export_size] = trie.replace(b"Disable\0", b"Disablf\0")
        return self._write("export.xpl", data)

    def other_library(self):
        """libSystem's name changed: the loader would open another library, and bind from it."""
        return self._write("library.xpl", self.data.replace(b"libSystem.B.dylib\0", b"libSystem.C.dylib\0"))

    def unknown_symbol(self):
        """A bound symbol that libSystem does not have."""
        return self._write("symbol.xpl", self.data.replace(b"_strnlen\0", b"_strnlem\0", 1))

    def newer_macos(self):
        data = bytearray(self.data)
        image = macho.slices(bytes(self.data))
        base = self._slice_offset("x86_64")
        x86 = [s for s in image if s.arch == "x86_64"][0]
        command = [offset for cmd, offset in x86.commands if cmd == macho.LC_BUILD_VERSION][0]
        struct.pack_into("<I", data, base + command + 12, 15 << 16)
        return self._write("macos.xpl", data)

    def changed_code(self):
        """One byte of code changed after signing."""
        data = bytearray(self.data)
        data[self._slice_offset("arm64") + 0x1000 + 16] ^= 0x01
        return self._write("code.xpl", data)


class MacPlugin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        with zipfile.ZipFile(ZIP) as z:
            cls.info = z.getinfo(MEMBER)
            z.extract(MEMBER, cls.folder)
        cls.xpl = os.path.join(cls.folder, MEMBER)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def test_zip_holds_the_plugin_executable(self):
        self.assertEqual((self.info.external_attr >> 16) & 0o777, 0o755)

    def test_released_file_passes_every_check(self):
        for check in CHECKS:
            with self.subTest(check.__name__):
                self.assertEqual(check(self.xpl), [])

    def test_each_check_fails_on_a_file_doctored_for_it(self):
        doctor = Doctor(self.xpl, self.folder)
        cases = [(check_architectures, doctor.thin), (check_bundles, doctor.dylib),
                 (check_exports, doctor.renamed_export), (check_libraries, doctor.other_library),
                 (check_bindings, doctor.unknown_symbol),
                 (check_minimum_macos, doctor.newer_macos), (check_signatures, doctor.changed_code)]
        self.assertEqual({check for check, _ in cases}, set(CHECKS))
        for check, doctored in cases:
            with self.subTest(check=check.__name__, doctored=doctored.__name__):
                self.assertNotEqual(check(doctored()), [])


if __name__ == "__main__":
    unittest.main()
