"""Reads what the Mac plug-in's checks need from a Mach-O file, universal or thin, with no tool of
Apple's: the slices, their headers and load commands, and the ad-hoc code signature, whose page
digests are computed again here.

    python3 tests/mac/macho.py FILE    prints each image's facts
"""

import hashlib
import struct
import sys

FAT_MAGIC = 0xCAFEBABE
MH_MAGIC_64 = 0xFEEDFACF
MH_BUNDLE = 8
CPU_TYPES = {0x01000007: "x86_64", 0x0100000C: "arm64"}

COMMAND_NAMES = {0x02: "LC_SYMTAB", 0x0B: "LC_DYSYMTAB", 0x19: "LC_SEGMENT_64", 0x1B: "LC_UUID",
                 0x1D: "LC_CODE_SIGNATURE", 0x26: "LC_FUNCTION_STARTS", 0x29: "LC_DATA_IN_CODE",
                 0x32: "LC_BUILD_VERSION", 0x80000022: "LC_DYLD_INFO_ONLY"}
LC_CODE_SIGNATURE = 0x1D
LC_DYLD_INFO_ONLY = 0x80000022
LC_BUILD_VERSION = 0x32
PLATFORM_MACOS = 1
# Every command that makes the loader open another library.
DYLIB_COMMANDS = {0x0C: "LC_LOAD_DYLIB", 0x80000018: "LC_LOAD_WEAK_DYLIB", 0x8000001F: "LC_REEXPORT_DYLIB",
                  0x20: "LC_LAZY_LOAD_DYLIB", 0x80000023: "LC_LOAD_UPWARD_DYLIB"}

CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_ADHOC = 0x2
CS_HASHTYPE_SHA256 = 2


class Slice:
    """One architecture's image: `data` is its bytes alone."""

    def __init__(self, arch, data):
        self.arch = arch
        self.data = data
        magic, cputype, _, self.filetype, ncmds, _, _, _ = struct.unpack_from("<8I", data, 0)
        if magic != MH_MAGIC_64:
            raise ValueError(f"{arch}: not a 64-bit Mach-O image (magic {magic:#x})")
        self.cputype = cputype
        self.commands = []  # (cmd, offset of the command in data)
        offset = 32
        for _ in range(ncmds):
            cmd, size = struct.unpack_from("<2I", data, offset)
            self.commands.append((cmd, offset))
            offset += size

    def dylibs(self):
        """(command name, library path) of each library the image loads."""
        found = []
        for cmd, offset in self.commands:
            if cmd in DYLIB_COMMANDS:
                name_offset = struct.unpack_from("<I", self.data, offset + 8)[0]
                name = self.data[offset + name_offset:].split(b"\0", 1)[0].decode("utf-8", "replace")
                found.append((DYLIB_COMMANDS[cmd], name))
        return found

    def minimum_macos(self):
        """The oldest macOS the image says it runs on, as "13.3", or None."""
        for cmd, offset in self.commands:
            if cmd == LC_BUILD_VERSION:
                platform, minos = struct.unpack_from("<2I", self.data, offset + 8)
                if platform == PLATFORM_MACOS:
                    text = f"{minos >> 16}.{(minos >> 8) & 0xFF}"
                    return text + (f".{minos & 0xFF}" if minos & 0xFF else "")
        return None

    def signature_problems(self):
        """What is wrong with the image's code signature: an empty list when every page of the
        image before the signature has the digest its code directory gives."""
        commands = [offset for cmd, offset in self.commands if cmd == LC_CODE_SIGNATURE]
        if not commands:
            return ["no LC_CODE_SIGNATURE"]
        dataoff, datasize = struct.unpack_from("<2I", self.data, commands[0] + 8)
        blob = self.data[dataoff:dataoff + datasize]
        if len(blob) < 12 or struct.unpack_from(">I", blob, 0)[0] != CSMAGIC_EMBEDDED_SIGNATURE:
            return ["the signature is not an embedded signature"]
        count = struct.unpack_from(">I", blob, 8)[0]
        directory = None
        for i in range(count):
            slot, offset = struct.unpack_from(">2I", blob, 12 + 8 * i)
            if slot == CSSLOT_CODEDIRECTORY:
                directory = offset
        if directory is None:
            return ["the signature has no code directory"]
        (magic, _, _, flags, hash_offset, _, _, code_slots, code_limit, hash_size, hash_type, _,
         page_log2) = struct.unpack_from(">9I4B", blob, directory)
        if magic != CSMAGIC_CODEDIRECTORY:
            return ["the code directory's magic is wrong"]
        problems = []
        if not flags & CS_ADHOC:
            problems.append(f"not an ad-hoc signature (flags {flags:#x})")
        if hash_type != CS_HASHTYPE_SHA256 or hash_size != 32:
            return problems + [f"digest type {hash_type} of {hash_size} bytes, not SHA-256"]
        if code_limit != dataoff:
            problems.append(f"the signature covers {code_limit} bytes, the image has {dataoff} before it")
        page = 1 << page_log2
        if code_slots != (code_limit + page - 1) // page:
            problems.append(f"{code_slots} page digests for {code_limit} bytes")
        for i in range(code_slots):
            want = blob[directory + hash_offset + 32 * i:directory + hash_offset + 32 * (i + 1)]
            got = hashlib.sha256(self.data[i * page:min((i + 1) * page, code_limit)]).digest()
            if got != want:
                problems.append(f"page {i} (bytes {i * page}-) does not match its digest")
                break
        return problems


def slices(data):
    """The images of a universal file, or the one image of a thin one."""
    if struct.unpack_from(">I", data, 0)[0] != FAT_MAGIC:
        image = Slice("thin", data)
        image.arch = CPU_TYPES.get(image.cputype, hex(image.cputype))
        return [image]
    count = struct.unpack_from(">I", data, 4)[0]
    found = []
    for i in range(count):
        cputype, _, offset, size, _ = struct.unpack_from(">5I", data, 8 + 20 * i)
        found.append(Slice(CPU_TYPES.get(cputype, hex(cputype)), data[offset:offset + size]))
    return found


def describe(path):
    with open(path, "rb") as f:
        data = f.read()
    print(f"{path}: {len(data)} bytes")
    for image in slices(data):
        names = [COMMAND_NAMES.get(cmd, DYLIB_COMMANDS.get(cmd, hex(cmd))) for cmd, _ in image.commands]
        problems = image.signature_problems()
        print(f"  {image.arch}: {len(image.data)} bytes, file type {image.filetype}"
              f"{' (MH_BUNDLE)' if image.filetype == MH_BUNDLE else ''}, minos {image.minimum_macos()}")
        print(f"    load commands: {', '.join(names)}")
        print(f"    libraries: {', '.join(name for _, name in image.dylibs())}")
        print(f"    signature: {'ad hoc, every page digest matches' if not problems else '; '.join(problems)}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: macho.py FILE")
    describe(sys.argv[1])
