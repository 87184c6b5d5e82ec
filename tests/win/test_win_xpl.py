"""The Windows plug-in as the simulator loads it: a 64-bit DLL that exports the five entry points
and nothing else, and imports only libraries that every Windows 10 and 11 has (the simulator's own
XPLM_64.dll and XPWidgets_64.dll are looked up at run time, so they are allowed but not needed).

Environment: CORVANE_WIN_XPL (the path of win.xpl), CORVANE_OBJDUMP (MinGW's objdump).
"""

import os
import re
import subprocess
import unittest

XPL = os.environ["CORVANE_WIN_XPL"]
OBJDUMP = os.environ.get("CORVANE_OBJDUMP", "x86_64-w64-mingw32-objdump")
ENTRY_POINTS = {"XPluginStart", "XPluginStop", "XPluginEnable", "XPluginDisable", "XPluginReceiveMessage"}
# Libraries of Windows itself, in every release since Windows 10 1507, and the simulator's own.
SYSTEM_LIBRARIES = {"kernel32.dll", "user32.dll", "shell32.dll", "advapi32.dll", "ws2_32.dll", "crypt32.dll",
                    "bcrypt.dll", "msvcrt.dll", "xplm_64.dll", "xpwidgets_64.dll"}


def private_headers():
    return subprocess.run([OBJDUMP, "-p", XPL], check=True, capture_output=True, text=True).stdout


def exported_names(headers):
    """The names in the export table's name pointer table."""
    table = headers.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) < 2:
        return set()
    names = set()
    for line in table[1].splitlines()[1:]:
        m = re.match(r"\s+\[\s*\d+\]\s+(\S+)$", line)
        if not m:
            break
        names.add(m.group(1))
    return names


class WindowsPlugin(unittest.TestCase):
    def test_is_a_64_bit_dll(self):
        headers = private_headers()
        self.assertIn("file format pei-x86-64", headers)
        self.assertRegex(headers, r"Characteristics 0x[0-9a-f]+\n(?:\s+.*\n)*?\s+DLL\b")

    def test_imports_only_system_libraries_and_exports_only_the_entry_points(self):
        headers = private_headers()
        imported = {name.lower() for name in re.findall(r"^\s*DLL Name: (\S+)$", headers, re.M)}
        self.assertIn("kernel32.dll", imported, "no import found: the objdump output was not understood")
        self.assertEqual(imported - SYSTEM_LIBRARIES, set(), f"imports {sorted(imported)}")
        self.assertEqual(exported_names(headers), ENTRY_POINTS)


if __name__ == "__main__":
    unittest.main()
