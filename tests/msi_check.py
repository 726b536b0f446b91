#!/usr/bin/env python3
"""The release's MSI as a fleet's tools use it, through Wine's msiexec in a
throwaway prefix of this check's own (msiexec /i and /x, /qn):

- it installs silently; the exe under Program Files is the zip's, byte
  for byte, and it runs;
- Add/Remove Programs shows one entry, vnc-restart, with its version,
  publisher and help link, and no Modify or Repair;
- a package of the next version, made from the same exe, replaces it in
  place: one entry, at the new version;
- the older package over the newer one is refused, and changes nothing;
- an uninstall leaves no file, folder or entry.

Full exit codes are read back through cmd.exe, since a Unix exit status
keeps only 8 bits of them.

Usage: msi_check.py --msi MSI --exe ZIP_EXE --wine LOADER --wineserver SERVER
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
# What msiexec ends with when a launch condition refuses the install.
INSTALL_FAILURE = 1603


class Wine:
    def __init__(self, loader, server, work):
        self.loader = loader
        self.server = server
        self.work = work
        self.prefix = os.path.join(work, "prefix")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.program_files = os.path.join(self.prefix, "drive_c", "Program Files")

    def path(self, path):
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def run(self, *args):
        # Output to files: Wine's background processes keep pipes open.
        with open(os.path.join(self.work, "out.txt"), "wb") as out:
            subprocess.run([self.loader, *args], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=out, stderr=subprocess.STDOUT, timeout=300, check=False)
        with open(os.path.join(self.work, "out.txt"), "rb") as out:
            return out.read().decode("utf-8", errors="replace")

    def code(self, line, shown=None):
        """line's full exit code, through cmd.exe (no quotes, no blanks);
        what it printed is appended to the list shown."""
        code = os.path.join(self.work, "code.txt")
        if os.path.exists(code):
            os.remove(code)
        text = self.run("cmd", "/d", "/v:on", "/c", f"{line} & echo !errorlevel!> {self.path(code)}")
        if shown is not None:
            shown.append(text)
        with open(code) as f:
            return int(f.read().strip())

    def entries(self):
        """Add/Remove Programs entries named vnc-restart: {key: {value: data}}."""
        text = self.run("reg", "query", UNINSTALL, "/s")
        found, key, values = {}, None, {}
        for line in text.splitlines() + [""]:
            if line.startswith("HKEY_"):
                if values.get("DisplayName") == "vnc-restart":
                    found[key] = values
                key, values = line.strip(), {}
            else:
                m = re.match(r"\s+(\S+)\s+REG_\w+\s+(.*)$", line)
                if m:
                    values[m.group(1)] = m.group(2).strip()
        if values.get("DisplayName") == "vnc-restart":
            found[key] = values
        return found

    def close(self):
        subprocess.run([self.server, "-k"], env=self.env, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def next_version(version):
    parts = version.split(".")
    parts[-1] = str(int(parts[-1]) + 1)
    return ".".join(parts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--msi", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--wine", required=True)
    ap.add_argument("--wineserver", required=True)
    a = ap.parse_args()

    results = []

    def check(name, ok, detail=""):
        print(f"{'ok  ' if ok else 'FAIL'} {name}" + (f": {detail!r}" if not ok else ""))
        results.append(bool(ok))

    work = tempfile.mkdtemp(prefix="vnc-msi-check-")
    wine = Wine(a.wine, a.wineserver, work)
    try:
        # The package's own properties, for the bumped copy and the checks.
        props = dict(line.split("\t", 1) for line in subprocess.run(
            ["msiinfo", "export", a.msi, "Property"], capture_output=True, text=True,
            check=True).stdout.splitlines()[3:])
        version = props["ProductVersion"]
        newer = os.path.join(work, "newer.msi")
        subprocess.run(["/usr/bin/python3", os.path.join(TOP, "packaging", "msi.py"),
                        "--exe", a.exe, "--version", next_version(version),
                        "--manufacturer", props["Manufacturer"], "--help-link", props["ARPHELPLINK"],
                        "--epoch", "0", "--out", newer], check=True)

        wine.run("wineboot", "-i")
        installed = os.path.join(wine.program_files, "vnc-restart", "vnc-restart.exe")
        folder = os.path.dirname(installed)

        code = wine.code(f"msiexec /i {wine.path(a.msi)} /qn")
        check("install: msiexec /i /qn succeeds", code == 0, code)
        with open(a.exe, "rb") as f, open(installed, "rb") if os.path.exists(installed) else \
                open(os.devnull, "rb") as g:
            check("install: Program Files\\vnc-restart\\vnc-restart.exe is the zip's exe",
                  f.read() == g.read(), installed)
        # No uvnc_service in this prefix: it runs, queries, reports, and
        # ends with sc's own status for a missing service.
        missing = wine.code("sc query uvnc_service")
        shown = []
        code = wine.code(r"cd /d %ProgramFiles%\vnc-restart& vnc-restart.exe", shown)
        check(f"install: the installed exe runs (the query's status, {missing}, and a report)",
              code == missing != 0 and "vnc-restart: 'sc query uvnc_service'" in shown[0],
              (code, shown))
        entries = wine.entries()
        check("install: one Add/Remove Programs entry", len(entries) == 1, entries)
        entry = next(iter(entries.values()), {})
        want = {"DisplayVersion": version, "Publisher": props["Manufacturer"],
                "HelpLink": props["ARPHELPLINK"], "NoModify": "0x1", "NoRepair": "0x1"}
        check("install: the entry's version, publisher, help link, no Modify or Repair",
              all(entry.get(k) == v for k, v in want.items()), entry)
        check("install: the entry is the package's ProductCode",
              next(iter(entries), "").endswith("\\" + props["ProductCode"]), list(entries))

        code = wine.code(f"msiexec /i {wine.path(newer)} /qn")
        check(f"upgrade to {next_version(version)}: succeeds", code == 0, code)
        entries = wine.entries()
        check("upgrade: one entry, at the new version",
              [e.get("DisplayVersion") for e in entries.values()] == [next_version(version)], entries)
        check("upgrade: the exe is in place", os.path.exists(installed), installed)

        code = wine.code(f"msiexec /i {wine.path(a.msi)} /qn")
        check(f"downgrade to {version}: refused ({INSTALL_FAILURE})", code == INSTALL_FAILURE, code)
        entries = wine.entries()
        check("downgrade: still one entry, at the newer version",
              [e.get("DisplayVersion") for e in entries.values()] == [next_version(version)], entries)

        code = wine.code(f"msiexec /x {wine.path(newer)} /qn")
        check("uninstall: msiexec /x /qn succeeds", code == 0, code)
        check("uninstall: no file or folder left", not os.path.exists(folder),
              os.listdir(folder) if os.path.exists(folder) else "")
        check("uninstall: no entry left", wine.entries() == {}, wine.entries())
    finally:
        wine.close()
        shutil.rmtree(work, ignore_errors=True)

    failed = results.count(False)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
