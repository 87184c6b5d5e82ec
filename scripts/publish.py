#!/usr/bin/env python3
"""Publishes a built plug-in file in a relay's data folder.

    publish.py --data DIR --platform lin|mac|win --version X.Y.Z [--force] [--check] FILE

Copies FILE to DIR/plugin/PLATFORM-VERSION.xpl and writes DIR/plugin/latest.txt, the manifest that
running copies check for updates:

    version 0.6.8
    lin /plugin/lin-0.6.8.xpl SIZE SHA256
    mac /plugin/mac-0.6.8.xpl SIZE SHA256
    win /plugin/win-0.6.8.xpl SIZE SHA256

The other platforms' lines stay when it was published for the same version. Running copies compare
versions only, so a version older than the published one, or the same version again for a platform
that already has it, would never reach the copies that updated before: both are refused unless
--force. With --check nothing is written; the exit code says whether publishing would go ahead.
Versions compare as the plug-in compares them: dotted numbers, part by part, a part that is not a
number counting as 0, and of two equal beginnings the longer version is the newer.
"""

import argparse
import hashlib
import os
import re
import sys

PLATFORMS = ("lin", "mac", "win")
VERSION_RE = re.compile(r"^[0-9]+(\.[0-9]+)*$")


def version_parts(version):
    parts = []
    for part in version.split("."):
        part = part.strip()
        parts.append(int(part) if part.isascii() and part.isdigit() and int(part) < 2**32 else 0)
    return parts


def newer(candidate, current):
    a, b = version_parts(candidate), version_parts(current)
    for x, y in zip(a, b):
        if x != y:
            return x > y
    return len(a) > len(b)


def read_manifest(path):
    """The published version and the file lines by platform, as the plug-in reads them."""
    version, files = None, {}
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        return None, {}
    for line in text.split("\n"):
        tokens = line.split()
        if len(tokens) == 2 and tokens[0] == "version":
            version = tokens[1]
        elif len(tokens) == 4 and tokens[0] in PLATFORMS:
            files[tokens[0]] = line.strip()
    return version, files


def refusal(published, files, version, platform):
    """Why publishing `version` for `platform` over the manifest would be wrong, or None."""
    if published is None:
        return None
    if newer(published, version):
        return f"version {published} is published already, newer than {version}"
    if not newer(version, published) and platform in files:
        return f"version {published} is published already for {platform}"
    return None


def keep_owner(data, path):
    """Gives what we write the data folder's owner and group: the relay's folder (0750, its own
    user's) stays the relay's when root publishes into it."""
    if os.geteuid() != 0:
        return
    owner = os.stat(data)
    os.chown(path, owner.st_uid, owner.st_gid)


def main():
    parser = argparse.ArgumentParser(description="Publishes a plug-in file in a relay's data folder.")
    parser.add_argument("--data", required=True, help="the relay's data folder")
    parser.add_argument("--platform", required=True, choices=PLATFORMS)
    parser.add_argument("--version", required=True)
    parser.add_argument("--force", action="store_true", help="publish even over the same or a newer version")
    parser.add_argument("--check", action="store_true", help="only say whether publishing would go ahead")
    parser.add_argument("file", nargs="?", help="the plug-in file (not needed with --check)")
    args = parser.parse_args()

    if not VERSION_RE.match(args.version):
        parser.error(f"--version {args.version!r}: dotted numbers expected, such as 0.6.8")
    if not os.path.isdir(args.data):
        parser.error(f"--data {args.data}: no such folder")
    folder = os.path.join(args.data, "plugin")
    manifest = os.path.join(folder, "latest.txt")
    published, files = read_manifest(manifest)
    why = refusal(published, files, args.version, args.platform)
    if why and not args.force:
        print(f"not published: {why} in {manifest}; give a newer --version, or --force to publish anyway",
              file=sys.stderr)
        return 1
    if args.check:
        return 0
    if not args.file:
        parser.error("the plug-in file is missing")

    with open(args.file, "rb") as f:
        data = f.read()
    os.makedirs(folder, exist_ok=True)
    keep_owner(args.data, folder)
    name = f"{args.platform}-{args.version}.xpl"
    target = os.path.join(folder, name)
    with open(target + ".tmp", "wb") as f:
        f.write(data)
    keep_owner(args.data, target + ".tmp")
    os.replace(target + ".tmp", target)

    lines = [f"version {args.version}"]
    same_version = published is not None and not newer(published, args.version) and not newer(args.version, published)
    if same_version:
        lines += [files[p] for p in PLATFORMS if p != args.platform and p in files]
    lines.append(f"{args.platform} /plugin/{name} {len(data)} {hashlib.sha256(data).hexdigest()}")
    with open(manifest + ".tmp", "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    keep_owner(args.data, manifest + ".tmp")
    os.replace(manifest + ".tmp", manifest)
    print(f"published {name} ({len(data)} bytes) in {manifest}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
