#!/usr/bin/env python3
"""Checks the built vnc-restart.exe as shipped: it imports only DLLs that
every Windows has (no libstdc++, libgcc or winpthread beside it), and it
carries its manifest (asking for administrator rights) and a version
resource. Usage: exe_check.py OBJDUMP EXE"""
import re
import subprocess
import sys

SYSTEM = {"kernel32.dll", "msvcrt.dll", "advapi32.dll", "user32.dll",
          "ntdll.dll", "ucrtbase.dll"}


def main():
    objdump, exe = sys.argv[1:3]
    dump = subprocess.run([objdump, "-p", exe], check=True, capture_output=True,
                          text=True).stdout
    dlls = [d.lower() for d in re.findall(r"DLL Name: (\S+)", dump)]
    foreign = [d for d in dlls if d not in SYSTEM and not d.startswith("api-ms-win-")]
    data = open(exe, "rb").read()
    checks = [
        ("imports name DLLs", bool(dlls), dlls),
        ("imports only system DLLs", not foreign, foreign),
        ("manifest asks for administrator rights",
         b'level="requireAdministrator"' in data, ""),
        ("version resource present",
         "FileVersion".encode("utf-16-le") in data and "vnc-restart.exe".encode("utf-16-le") in data, ""),
    ]
    failed = 0
    for name, ok, detail in checks:
        print(f"{'ok  ' if ok else 'FAIL'} {name}" + (f": {detail}" if not ok else ""))
        failed += not ok
    print(f"imports: {', '.join(dlls)}")
    print(f"{len(checks) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
