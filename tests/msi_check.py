#!/usr/bin/env python3
"""The release's MSI as a fleet's tools use it, through Wine's msiexec in a
throwaway prefix of this check's own (msiexec /i and /x, /qn):

- it installs silently; the exe under Program Files is the zip's, byte
  for byte, and it runs; its numeric FILEVERSION and its version
  resource's language are the package's File table version and language;
  the third-party notices beside it are the zip's;
- the signed package of the same version, over the unsigned one, leaves
  the signed exe installed and one entry, the signed package's; the two
  never share a ProductCode or a PackageCode;
- Add/Remove Programs shows one entry, vnc-restart, with its version,
  publisher and help link, and no Modify or Repair;
- a package of the next version, made from the same exe, replaces it in
  place: one entry, at the new version;
- the older package over the newer one is refused, and changes nothing;
- an uninstall leaves no file, folder or entry.

Full exit codes are read back through cmd.exe, since a Unix exit status
keeps only 8 bits of them.

Usage: msi_check.py --msi MSI --exe ZIP_EXE --notices ZIP_NOTICES
                    --signed-msi MSI --signed-exe ZIP_EXE --wine LOADER --wineserver SERVER
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

from exe_check import fixed_file_version, resource_language
from tally import Tally
# Windows programs under Wine in a prefix of this check's own, with full
# exit codes read back through cmd.exe.
from wine_host import Environmental, Host, attempt, contents, screen_lost_program, wine_could_not_start

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
# What msiexec ends with when a launch condition refuses the install.
INSTALL_FAILURE = 1603


def entries(host):
    """Add/Remove Programs entries named vnc-restart: {key: {value: data}}."""
    _, out, _ = host.run("reg", "query", UNINSTALL, "/s")
    found, key, values = {}, None, {}
    for line in out.decode("utf-8", errors="replace").splitlines() + ["HKEY_"]:
        if line.startswith("HKEY_"):
            if values.get("DisplayName") == "vnc-restart":
                found[key] = values
            key, values = line.strip(), {}
        else:
            m = re.match(r"\s+(\S+)\s+REG_\w+\s+(.*)$", line)
            if m:
                values[m.group(1)] = m.group(2).strip()
    return found


def table(msi, name):
    """An MSI table's rows (after its three header lines), split at tabs."""
    out = subprocess.run(["msiinfo", "export", msi, name], capture_output=True, text=True,
                         check=True).stdout
    return [line.split("\t") for line in out.splitlines()[3:]]


def package_code(msi):
    out = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True, text=True,
                         check=True).stdout
    return re.search(r"\(UUID\):\s*(\{[0-9A-F-]+\})", out).group(1)


def next_version(version):
    parts = version.split(".")
    parts[-1] = str(int(parts[-1]) + 1)
    return ".".join(parts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--msi", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--notices", required=True)
    ap.add_argument("--signed-msi", required=True)
    ap.add_argument("--signed-exe", required=True)
    ap.add_argument("--wine", required=True)
    ap.add_argument("--wineserver", required=True)
    a = ap.parse_args()

    tally = Tally()
    check = tally.check

    work = tempfile.mkdtemp(prefix="vnc-msi-check-")
    host = Host([a.wine], work, a.wineserver)
    try:
        # The package's own properties, for the bumped copy and the checks.
        props = dict(table(a.msi, "Property"))
        signed_props = dict(table(a.signed_msi, "Property"))
        version = props["ProductVersion"]
        newer = os.path.join(work, "newer.msi")
        subprocess.run(["/usr/bin/python3", os.path.join(TOP, "packaging", "msi.py"),
                        "--exe", a.exe, "--notices", a.notices, "--version", next_version(version),
                        "--manufacturer", props["Manufacturer"], *(["--help-link", props["ARPHELPLINK"]] if "ARPHELPLINK" in props else []),
                        "--epoch", "0", "--out", newer], check=True)

        host.boot()
        installed = os.path.join(host.prefix, "drive_c", "Program Files", "vnc-restart",
                                 "vnc-restart.exe")
        folder = os.path.dirname(installed)

        def msiexec(step, line):
            """msiexec LINE's exit code, through cmd.exe; once more, said so,
            on the evidence that Wine's cmd.exe did not find msiexec."""
            got = {}

            def run():
                code, out, err = host.run_for_code(f"msiexec {line}")
                if code == 9009:
                    screen_lost_program(tally, out + err)
                got["code"] = code

            attempt(tally, step, run)
            return got.get("code")

        code = msiexec("install", f"/i {host.path(a.msi)} /qn")
        check("install: msiexec /i /qn succeeds", code == 0, code)
        shipped = contents(a.exe)
        placed = contents(installed)
        check("install: Program Files\\vnc-restart\\vnc-restart.exe is the zip's exe",
              placed == shipped, installed)
        notices = os.path.join(folder, "THIRD-PARTY-NOTICES.txt")
        check("install: THIRD-PARTY-NOTICES.txt beside it is the zip's",
              contents(notices) == contents(a.notices) != b"", notices)
        # No uvnc_service in this prefix: it runs, queries, reports, and
        # ends with sc's own status for a missing service.
        missing, _, _ = host.run_for_code("sc query uvnc_service")

        def runs():
            code, _, err = host.run_for_code(r"cd /d %ProgramFiles%\vnc-restart& vnc-restart.exe")
            if tally.may_retry and wine_could_not_start(code, err):
                raise Environmental("Wine could not start cmd.exe (1359)", repr(err.strip()))
            check(f"install: the installed exe runs (the query's status, {missing}, and a report)",
                  code == missing != 0 and b"vnc-restart: 'sc query uvnc_service'" in err, (code, err))

        attempt(tally, "install: the installed exe runs", runs)
        found = entries(host)
        check("install: one Add/Remove Programs entry", len(found) == 1, found)
        entry = next(iter(found.values()), {})
        # Without ARPHELPLINK, Wine's msiexec writes the value empty.
        want = {"DisplayVersion": version, "Publisher": props["Manufacturer"],
                "HelpLink": props.get("ARPHELPLINK", ""), "NoModify": "0x1", "NoRepair": "0x1"}
        check("install: the entry's version, publisher, help link, no Modify or Repair",
              all(entry.get(k) == v for k, v in want.items()), entry)
        check("install: the entry is the package's ProductCode",
              next(iter(found), "").endswith("\\" + props["ProductCode"]), list(found))
        # The release package's own File table, not the bumped copy's,
        # which reuses this exe under another version.
        exe_row = [row for row in table(a.msi, "File") if row[2] == "vnc-restart.exe"]
        versions = [row[4] for row in exe_row]
        check("install: the exe's FILEVERSION is the package's File table version",
              versions == [fixed_file_version(placed)], (versions, fixed_file_version(placed)))
        # Windows Installer compares a versioned file's language too.
        languages = [row[5] for row in exe_row]
        language = resource_language(placed)
        check("install: the package's File table language is the exe's version resource's",
              language is not None and languages == [str(language[0])], (languages, language))

        # Windows Installer refuses a second package under one ProductCode
        # (1638), and two packages must never share a PackageCode; Wine's
        # msiexec cares about neither, so they are read here.
        check("signed and unsigned packages: different ProductCodes",
              signed_props["ProductCode"] != props["ProductCode"],
              (signed_props["ProductCode"], props["ProductCode"]))
        check("signed and unsigned packages: different PackageCodes",
              package_code(a.signed_msi) != package_code(a.msi), package_code(a.msi))
        code = msiexec(f"signed {version} over unsigned {version}", f"/i {host.path(a.signed_msi)} /qn")
        check(f"signed {version} over unsigned {version}: succeeds", code == 0, code)
        signed = contents(a.signed_exe)
        placed = contents(installed)
        check("signed over unsigned: the signed exe is installed", placed == signed, installed)
        found = entries(host)
        check("signed over unsigned: one entry, the signed package's",
              [k.rsplit("\\", 1)[-1] for k in found] == [signed_props["ProductCode"]], list(found))

        code = msiexec(f"upgrade to {next_version(version)}", f"/i {host.path(newer)} /qn")
        check(f"upgrade to {next_version(version)}: succeeds", code == 0, code)
        found = entries(host)
        check("upgrade: one entry, at the new version",
              [e.get("DisplayVersion") for e in found.values()] == [next_version(version)], found)
        check("upgrade: the exe is in place", os.path.exists(installed), installed)

        code = msiexec(f"downgrade to {version}", f"/i {host.path(a.msi)} /qn")
        check(f"downgrade to {version}: refused ({INSTALL_FAILURE})", code == INSTALL_FAILURE, code)
        found = entries(host)
        check("downgrade: still one entry, at the newer version",
              [e.get("DisplayVersion") for e in found.values()] == [next_version(version)], found)

        code = msiexec("uninstall", f"/x {host.path(newer)} /qn")
        check("uninstall: msiexec /x /qn succeeds", code == 0, code)
        check("uninstall: no file or folder left", not os.path.exists(folder),
              os.listdir(folder) if os.path.exists(folder) else "")
        found = entries(host)
        check("uninstall: no entry left", found == {}, found)
    finally:
        host.close()
        shutil.rmtree(work, ignore_errors=True)

    return tally.summary()


if __name__ == "__main__":
    sys.exit(main())
