#!/usr/bin/python3
"""Builds the Windows Installer package from vnc-restart.exe with wixl, then
makes it depend only on its content, so that two builds of one commit are
byte-identical:

- the ProductCode is derived from the fixed UpgradeCode and the version, so
  each version has its own, and the same one on every build;
- the build time in the summary information, and the exe's time in the
  embedded cabinet, become SOURCE_DATE_EPOCH (the last commit's time);
- the PackageCode, which two different packages must never share, is
  derived from the package's own bytes, taken with a fixed placeholder in
  its place.

wixl 0.101 can exit 0 after an error it printed (an attribute it does not
know, a table it could not fill), and then writes a broken package. So any
word from it on standard error fails the build, and the tables that matter
are read back and checked.

Debian's python3 is needed, for the libmsi bindings (gir1.2-libmsi-1.0,
python3-gi).

Usage: msi.py --exe EXE --version X.Y.Z --manufacturer NAME --help-link URL
              --epoch SECONDS --out MSI [--wxs WXS]
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import uuid

import gi

gi.require_version("Libmsi", "1.0")
from gi.repository import Libmsi  # noqa: E402  pylint: disable=wrong-import-position

HERE = os.path.dirname(os.path.abspath(__file__))
# Fixed for the life of the product: it is how Windows Installer, Group
# Policy and Intune know that two versions are one product.
UPGRADE_CODE = uuid.UUID("a35b0253-5ea0-4228-b50c-f7c5506f548a")
# The one component's GUID stays as long as its key path does
# ([ProgramFiles64Folder]vnc-restart\vnc-restart.exe).
COMPONENT_GUID = uuid.UUID("ae86828d-243d-425e-a419-98a632b8c0d3")
PLACEHOLDER = "{00000000-0000-0000-0000-000000000000}"
# FILETIME counts 100 ns steps from 1601; Unix time seconds from 1970.
FILETIME_1970 = 11644473600


def product_code(version):
    return uuid.uuid5(UPGRADE_CODE, "vnc-restart " + version)


def guid(u):
    return "{" + str(u).upper() + "}"


def fail(message):
    sys.exit(f"msi.py: {message}")


def rows(db, sql):
    query = Libmsi.Query.new(db, sql)
    query.execute(None)
    out = []
    while True:
        try:
            record = query.fetch()
        except gi.repository.GLib.Error:
            break
        if record is None:
            break
        out.append(tuple(record.get_string(i + 1) if not record.is_null(i + 1) else None
                         for i in range(record.get_field_count())))
    query.close()
    return out


def execute(db, sql):
    query = Libmsi.Query.new(db, sql)
    query.execute(None)
    query.close()


def check_tables(db, version):
    """What a broken wixl run would get wrong, read back from the package."""
    files = rows(db, "SELECT `File`, `FileName`, `Version` FROM `File`")
    if files != [("vnc_restart.exe", "vnc-restart.exe", version + ".0")]:
        fail(f"unexpected File table: {files}")
    seq = dict((a, int(s)) for a, s in rows(db, "SELECT `Action`, `Sequence` FROM `InstallExecuteSequence`"))
    order = ["FindRelatedProducts", "LaunchConditions", "InstallValidate",
             "RemoveExistingProducts", "InstallInitialize", "InstallFiles", "InstallFinalize"]
    missing = [a for a in order if a not in seq]
    if missing or [seq[a] for a in order] != sorted(seq[a] for a in order):
        fail(f"InstallExecuteSequence out of order or incomplete: {sorted(seq.items(), key=lambda x: x[1])}")
    props = dict(rows(db, "SELECT `Property`, `Value` FROM `Property`"))
    want = {"ProductName": "vnc-restart", "ProductVersion": version, "ALLUSERS": "1",
            "ProductCode": guid(product_code(version)), "UpgradeCode": guid(UPGRADE_CODE),
            "ARPNOMODIFY": "1", "ARPNOREPAIR": "1"}
    wrong = {k: props.get(k) for k, v in want.items() if props.get(k) != v}
    if wrong or not props.get("ARPHELPLINK") or not props.get("Manufacturer"):
        fail(f"unexpected properties: {wrong or props}")
    if len(rows(db, "SELECT `UpgradeCode` FROM `Upgrade`")) != 2:
        fail("the Upgrade table lacks its two rows")
    if len(rows(db, "SELECT `Condition` FROM `LaunchCondition`")) != 1:
        fail("the LaunchCondition table lacks the downgrade refusal")
    dirs = dict(rows(db, "SELECT `Directory`, `Directory_Parent` FROM `Directory`"))
    if dirs.get("INSTALLDIR") != "ProgramFiles64Folder":
        fail(f"not installed under ProgramFiles64Folder: {dirs}")


def stamp(path, package_code, filetime):
    db = Libmsi.Database.new(path, Libmsi.DbFlags.TRANSACT, None)
    info = Libmsi.SummaryInfo.new(db, 4)
    info.set_filetime(Libmsi.Property.CREATED_TM, filetime)
    info.set_filetime(Libmsi.Property.LASTSAVED_TM, filetime)
    info.set_string(Libmsi.Property.UUID, package_code)
    info.persist()
    db.commit()


def build(a):
    version = a.version
    work = tempfile.mkdtemp(prefix="vnc-msi-")
    try:
        # wixl puts the source file's time into the cabinet.
        exe = os.path.join(work, "vnc-restart.exe")
        shutil.copyfile(a.exe, exe)
        os.utime(exe, (a.epoch, a.epoch))
        raw = os.path.join(work, "raw.msi")
        defines = {
            # Upper case: Windows Installer compares GUIDs as strings.
            "Version": version, "ProductCode": str(product_code(version)).upper(),
            "UpgradeCode": str(UPGRADE_CODE).upper(), "ComponentGuid": str(COMPONENT_GUID).upper(),
            # Relative: wixl looks for sources below its working folder.
            "Manufacturer": a.manufacturer, "HelpLink": a.help_link, "Exe": "vnc-restart.exe",
        }
        argv = ["wixl", "-a", "x64", "-o", raw]
        for k, v in defines.items():
            argv += ["-D", f"{k}={v}"]
        argv.append(os.path.abspath(a.wxs))
        r = subprocess.run(argv, cwd=work, stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)
        if r.returncode != 0 or r.stderr.strip() or r.stdout.strip():
            fail(f"wixl failed (exit {r.returncode}):\n{r.stderr}{r.stdout}")

        db = Libmsi.Database.new(raw, Libmsi.DbFlags.TRANSACT, None)
        # wixl does not read the exe's version; Windows Installer compares
        # versions to decide whether to replace a file.
        execute(db, f"UPDATE `File` SET `Version` = '{version}.0' WHERE `File` = 'vnc_restart.exe'")
        db.commit()
        check_tables(db, version)
        del db

        filetime = (a.epoch + FILETIME_1970) * 10**7
        stamp(raw, PLACEHOLDER, filetime)
        with open(raw, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        stamp(raw, guid(uuid.uuid5(UPGRADE_CODE, "package " + digest)), filetime)
        shutil.copyfile(raw, a.out)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--manufacturer", required=True)
    ap.add_argument("--help-link", required=True)
    ap.add_argument("--epoch", type=int, required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--wxs", default=os.path.join(HERE, "vnc-restart.wxs"),
                    help="the WiX source (a scratch copy, for tests)")
    build(ap.parse_args())


if __name__ == "__main__":
    main()
