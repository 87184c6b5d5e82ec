#!/usr/bin/env python3
"""Packs a folder into a zip that is the same bytes wherever and whenever it is made.

    pack_zip.py ZIP FOLDER [FOLDER...]

Each FOLDER goes in under its own name, relative to the current folder. Entries are in sorted
order, every one dated SOURCE_DATE_EPOCH (the time of the commit, from the release script; the
zip format's earliest date, 1980, when unset or earlier) and stored with fixed modes: 0755 for
folders and for the plug-in binaries (*.xpl), 0644 for every other file. Nothing of the machine
(owner, umask, file times, the order the file system lists a folder in) reaches the zip.
"""

import os
import sys
import time
import zipfile

EXECUTABLE_SUFFIXES = (".xpl",)


def entry_time():
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0") or "0")
    earliest = 315532800  # 1980-01-01, the first moment a zip entry can say
    return time.gmtime(max(epoch, earliest))[:6]


def entries(folder):
    """The folder's own name, then every folder and file under it, sorted, as zip names."""
    names = [folder + "/"]
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        names.extend(os.path.join(root, d) + "/" for d in dirs)
        names.extend(os.path.join(root, f) for f in sorted(files))
    return sorted(names)


def add(archive, name, when):
    info = zipfile.ZipInfo(name, when)
    info.create_system = 3  # Unix: the modes below are read by unzip and Finder
    if name.endswith("/"):
        info.external_attr = (0o40755 << 16) | 0x10
        archive.writestr(info, b"")
        return
    mode = 0o755 if name.endswith(EXECUTABLE_SUFFIXES) else 0o644
    info.external_attr = (0o100000 | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    with open(name, "rb") as f:
        archive.writestr(info, f.read(), compresslevel=9)


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    when = entry_time()
    target = argv[1]
    with zipfile.ZipFile(target + ".tmp", "w") as archive:
        for folder in argv[2:]:
            for name in entries(folder.rstrip("/")):
                add(archive, name, when)
    os.replace(target + ".tmp", target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
