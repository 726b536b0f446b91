"""Checks a built vnc-restart.exe as shipped: it imports only DLLs that
every Windows has (no libstdc++, libgcc or winpthread beside it), and it
carries its manifest (asking for administrator rights and no UI access,
naming Windows 8 to 11, for the PE's own processor) and a US English
version resource. With release=True, also what makes the
release reproducible and small: no build time in the PE header, and no
symbol table or debug sections.

It reads the PE file itself, so it runs the same on Linux and Windows:
tests/windows/test_exe.py for the build, tests/release for the release."""
import re
import struct

SYSTEM = {"kernel32.dll", "msvcrt.dll", "advapi32.dll", "user32.dll",
          "ntdll.dll", "ucrtbase.dll"}
# Each Windows that the program is tested for: a system missing here runs
# it in the context of the newest one named (Windows 10 and 11 without
# their entry, as Windows 8.1).
SUPPORTED_OS = {"Windows 10 and 11": b"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                "Windows 8.1": b"{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                "Windows 8": b"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"}
# The PE header's machine types, by the manifest's name for them.
MACHINES = {0x8664: "amd64", 0x14C: "x86", 0xAA64: "arm64"}


class PE:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ executable")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, self.timestamp, self.symbols, _, optional, _) = struct.unpack_from(
            "<HHIIIHH", data, pe + 4)
        opt = pe + 24
        magic = struct.unpack_from("<H", data, opt)[0]
        # The same offsets in PE32 and PE32+.
        self.os_version = struct.unpack_from("<HH", data, opt + 40)
        self.subsystem_version = struct.unpack_from("<HH", data, opt + 48)
        # Data directories start 96 bytes in for PE32, 112 for PE32+.
        dirs = opt + (112 if magic == 0x20B else 96)
        self.import_rva = struct.unpack_from("<I", data, dirs + 8)[0]
        self.sections = []
        for i in range(sections):
            at = opt + optional + 40 * i
            name = data[at:at + 8].rstrip(b"\0").decode("latin-1")
            vsize, rva, raw_size, raw = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((name, rva, max(vsize, raw_size), raw))

    def offset(self, rva):
        for _, start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} is in no section")

    def string(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("latin-1")

    def imports(self):
        dlls = []
        at = self.offset(self.import_rva)
        while True:
            _, _, _, name, thunk = struct.unpack_from("<IIIII", self.data, at)
            if name == 0 and thunk == 0:
                return dlls
            dlls.append(self.string(name).lower())
            at += 20


def fixed_file_version(data):
    """The version resource's numeric FILEVERSION, as "a.b.c.d": what
    Explorer, PowerShell's FileVersionRaw, detection rules and Windows
    Installer's file versioning read. None without one."""
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None
    ms, ls = struct.unpack_from("<II", data, at + 8)
    return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"


def resource_language(data):
    """The version resource's language and code page, from its
    VarFileInfo Translation entry: (0x409, 1200) for US English in UTF-16.
    Windows Installer's File table must name the same language. None
    without one."""
    key = "Translation\0".encode("utf-16-le")
    at = data.find(key)
    if at < 0:
        return None
    # A Var structure: three WORDs, then the key, then the value on the
    # next 32-bit boundary.
    start = at - 6
    value = start + ((6 + len(key) + 3) & ~3)
    return struct.unpack_from("<HH", data, value)


def checks(data, version=None, release=False):
    """Every check of the exe in data, by name: {name: (ok, detail)}. With
    version, also that it carries it; with release, also what makes the
    release reproducible and small."""
    pe = PE(data)
    dlls = pe.imports()
    foreign = [d for d in dlls if d not in SYSTEM and not d.startswith("api-ms-win-")]
    architecture = [m.decode() for m in re.findall(rb'processorArchitecture="(\w+)"', data)]
    ui_access = re.findall(rb'uiAccess="(\w+)"', data)
    language = resource_language(data)
    table_name = "{:04X}{:04X}".format(*language) if language else ""
    found = {
        "imports name DLLs": (bool(dlls), dlls),
        "imports only system DLLs": (not foreign, foreign),
        "manifest asks for administrator rights": (b'level="requireAdministrator"' in data, ""),
        "manifest names Windows 8, 8.1, 10 and 11 as supported systems":
            (all(guid in data for guid in SUPPORTED_OS.values()),
             [name for name, guid in SUPPORTED_OS.items() if guid not in data]),
        "manifest's processorArchitecture is the PE's machine type":
            (architecture == [MACHINES.get(pe.machine, hex(pe.machine))], (architecture, hex(pe.machine))),
        # uiAccess="true" would refuse to start an unsigned exe, or one
        # outside a secure folder such as Program Files, at all.
        "manifest does not ask for UI access": (ui_access in ([], [b"false"]), ui_access),
        "version resource present":
            ("FileVersion".encode("utf-16-le") in data and "vnc-restart.exe".encode("utf-16-le") in data, ""),
        "version resource names the licence's holder":
            (all(f"{k}\0".encode("utf-16-le") in data for k in ("CompanyName", "LegalCopyright"))
             and "vnc-restart authors".encode("utf-16-le") in data, ""),
        "version resource is in US English, Unicode (0x409, 1200), its string table named so":
            (language == (0x409, 1200) and table_name.encode("utf-16-le") in data, (language, table_name)),
        # Windows 7 (6.1) then refuses to load it, rather than failing at
        # its first command.
        "subsystem version 6.2 (Windows 8)": (pe.subsystem_version == (6, 2), pe.subsystem_version),
    }
    if version:
        found.update({
            "manifest carries the project's version":
                (f'name="vnc-restart" version="{version}.0"'.encode() in data, version),
            "version resource carries the project's version": (f"{version}\0".encode("utf-16-le") in data, version),
            # Four parts, as the numeric one: a detection rule that compares
            # the string as a version with 1.3.0.0 matches only then.
            "the string FileVersion is the numeric one's four parts":
                (f"FileVersion\0\0{version}.0\0".encode("utf-16-le") in data
                 or f"FileVersion\0{version}.0\0".encode("utf-16-le") in data, version),
            "numeric FILEVERSION is the project's version":
                (fixed_file_version(data) == f"{version}.0", fixed_file_version(data)),
        })
    if release:
        # Long section names ("/4") live in the symbol table's strings, and
        # only debug sections have them here.
        debug = [n for n, *_ in pe.sections if n.startswith((".debug", "/"))]
        found.update({
            "no build time in the PE header": (pe.timestamp == 0, hex(pe.timestamp)),
            "no symbol table": (pe.symbols == 0, hex(pe.symbols)),
            "no debug sections": (not debug, debug),
        })
    return found


def failures(data, version=None, release=False):
    """The checks that fail, each with what was seen."""
    return [f"{name}: {detail!r}" for name, (ok, detail) in checks(data, version, release).items() if not ok]
