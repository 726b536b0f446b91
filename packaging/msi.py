#!/usr/bin/python3
"""Builds the Windows Installer package from vnc-restart.exe with wixl, then
makes it depend only on its content, so that two builds of one commit are
byte-identical:

- the ProductCode is derived from everything the package is made of (the
  exe's bytes, the notices file's, the task definition's, the version,
  the WiX source, the publisher, the help link, identity.json and this
  script), so two packages that differ in content never share one, while
  two builds of one commit do. A later package of the same
  version (a re-spin, or the signed build of an unsigned one) replaces an
  earlier one as a major upgrade;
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

Usage: msi.py --exe EXE --notices TXT --version X.Y.Z --manufacturer NAME
              [--help-link URL] [--task XML] --epoch SECONDS --out MSI [--codes TXT]
              [--identity JSON] [--wxs WXS]

Without --help-link the package has no ARPHELPLINK: no address is made up.

--codes writes the package's ProductCode, UpgradeCode and version to TXT,
for administrators' detection rules and uninstall lines.
"""
import argparse
import hashlib
import json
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
# What the package and the recipes in deploy/ must agree on, kept in one
# file: the UpgradeCode (fixed for the life of the product: how Windows
# Installer, Group Policy and Intune know that two versions are one
# product) and the nightly task's name.
IDENTITY = os.path.join(HERE, "identity.json")
# The one component's GUID stays as long as its key path does
# ([ProgramFiles64Folder]vnc-restart\vnc-restart.exe).
COMPONENT_GUID = uuid.UUID("ae86828d-243d-425e-a419-98a632b8c0d3")
# And the notices', beside it ([ProgramFiles64Folder]vnc-restart\THIRD-PARTY-NOTICES.txt).
NOTICES_GUID = uuid.UUID("f4132ede-3059-4532-b1d3-a57681a2d124")
# And the task definition's ([ProgramFiles64Folder]vnc-restart\vnc-restart-task.xml).
TASK_GUID = uuid.UUID("5c0e7a3b-8d4f-4e21-9b6a-2f3d1c7e9a45")
TASK_DEFINITION = os.path.join(os.path.dirname(HERE), "deploy", "vnc-restart-task.xml")
PLACEHOLDER = "{00000000-0000-0000-0000-000000000000}"
# The language of the exe's version resource (0x409): a versioned file
# without one is copied again on every repair.
EXE_LANGUAGE = "1033"
# The Upgrade table's Attributes bits.
ONLY_DETECT, MIN_INCLUSIVE, MAX_INCLUSIVE = 0x2, 0x100, 0x200
# The CustomAction table's Type bits beside the action's kind.
IGNORE_EXIT, ROLLBACK, DEFERRED, NO_IMPERSONATE = 0x40, 0x500, 0x400, 0x800
# FILETIME counts 100 ns steps from 1601; Unix time seconds from 1970.
FILETIME_1970 = 11644473600


def product_code(upgrade_code, inputs):
    """One per distinct package: each input (bytes) is hashed on its own
    first, so that no two different sets of inputs run together into one."""
    with open(__file__, "rb") as f:
        parts = [*inputs, f.read()]
    digest = hashlib.sha256(b"".join(hashlib.sha256(p).digest() for p in parts)).hexdigest()
    return uuid.uuid5(upgrade_code, "product " + digest)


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


def check_tables(db, version, code, help_link, upgrade_code, actions):
    """What a broken wixl run would get wrong, read back from the package."""
    files = sorted(rows(db, "SELECT `File`, `FileName`, `Version`, `Language` FROM `File`"))
    if files != [("notices.txt", "THIRD-PARTY-NOTICES.txt", None, None),
                 ("task.xml", "vnc-restart-task.xml", None, None),
                 ("vnc_restart.exe", "vnc-restart.exe", version + ".0", EXE_LANGUAGE)]:
        fail(f"unexpected File table: {files}")
    found = sorted((a, int(t), src, target) for a, t, src, target in
                     rows(db, "SELECT `Action`, `Type`, `Source`, `Target` FROM `CustomAction`"))
    if found != sorted((a, t, "System64Folder", c) for a, t, c, _, _ in actions):
        fail(f"unexpected CustomAction table: {found}")
    if "System64Folder" not in dict(rows(db, "SELECT `Directory`, `Directory_Parent` FROM `Directory`")):
        fail("no System64Folder in the Directory table, where schtasks.exe is")
    seq = dict((a, int(s)) for a, s in rows(db, "SELECT `Action`, `Sequence` FROM `InstallExecuteSequence`"))
    order = ["FindRelatedProducts", "LaunchConditions", "InstallValidate",
             "RemoveExistingProducts", "InstallInitialize", "DeleteTaskRollback", "DeleteTask", "RemoveFiles",
             "InstallFiles", "RegisterTaskRollback", "RegisterTask", "InstallFinalize"]
    missing = [a for a in order if a not in seq]
    if missing or [seq[a] for a in order] != sorted(seq[a] for a in order):
        fail(f"InstallExecuteSequence out of order or incomplete: {sorted(seq.items(), key=lambda x: x[1])}")
    props = dict(rows(db, "SELECT `Property`, `Value` FROM `Property`"))
    want = {"ProductName": "vnc-restart", "ProductVersion": version, "ALLUSERS": "1",
            "ProductCode": guid(code), "UpgradeCode": guid(upgrade_code),
            "ARPNOMODIFY": "1", "ARPNOREPAIR": "1"}
    wrong = {k: props.get(k) for k, v in want.items() if props.get(k) != v}
    if wrong or props.get("ARPHELPLINK") != (help_link or None) or not props.get("Manufacturer"):
        fail(f"unexpected properties: {wrong or props}")
    # Older versions, and the same version under another ProductCode, are
    # removed; a newer one is only detected, and refuses the install.
    upgrade = sorted(rows(db, "SELECT `ActionProperty`, `VersionMin`, `VersionMax`, `Attributes` "
                              "FROM `Upgrade`"))
    if upgrade != [("NEWERVERSIONFOUND", version, None, str(ONLY_DETECT)),
                   ("OLDERVERSIONFOUND", "0.0.0", version, str(MIN_INCLUSIVE | MAX_INCLUSIVE))]:
        fail(f"unexpected Upgrade table: {upgrade}")
    if len(rows(db, "SELECT `Condition` FROM `LaunchCondition`")) != 1:
        fail("the LaunchCondition table lacks the downgrade refusal")
    dirs = dict(rows(db, "SELECT `Directory`, `Directory_Parent` FROM `Directory`"))
    if dirs.get("INSTALLDIR") != "ProgramFiles64Folder":
        fail(f"not installed under ProgramFiles64Folder: {dirs}")


# The nightly task, owned by the package: registered by Task Scheduler's
# own tool, as SYSTEM (deferred, not impersonated), from the definition
# just installed, after every file is in place (before InstallFinalize,
# 6600); replaced on upgrade and repair (/F); deleted on removal, before
# the files go (RemoveFiles, 3500), but not on the removal half of an
# upgrade. A failed registration fails the install, which is then rolled
# back, so no machine is left with the exe and no task; that rollback
# deletes the task only where there was no product before (after a
# failed upgrade or repair the task, the same name and program path,
# stays with the version rolled back to). A task already deleted by hand
# fails no removal; the removal's rollback registers it again from the
# definition, restored by then. NOTASK=1 installs the exe alone.
REMOVING = 'REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE'


def task_actions(task_name):
    """(action, type, command line, sequence, condition) for each."""
    register = f'schtasks.exe /Create /F /TN "{task_name}" /XML "[INSTALLDIR]vnc-restart-task.xml"'
    delete = f'schtasks.exe /Delete /TN "{task_name}" /F'
    return [
        ("DeleteTaskRollback", 34 | IGNORE_EXIT | ROLLBACK | NO_IMPERSONATE, register, 3480, REMOVING),
        ("DeleteTask", 34 | IGNORE_EXIT | DEFERRED | NO_IMPERSONATE, delete, 3490, REMOVING),
        ("RegisterTaskRollback", 34 | IGNORE_EXIT | ROLLBACK | NO_IMPERSONATE, delete, 6580,
         'NOT REMOVE~="ALL" AND NOT NOTASK AND NOT Installed AND NOT OLDERVERSIONFOUND'),
        ("RegisterTask", 34 | DEFERRED | NO_IMPERSONATE, register, 6590, 'NOT REMOVE~="ALL" AND NOT NOTASK'),
    ]


def add_task_actions(db, actions):
    """Type 34: an exe run from a directory, here schtasks.exe from the
    64-bit system folder."""
    for action, kind, command, sequence, condition in actions:
        execute(db, "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES "
                    f"('{action}', {kind}, 'System64Folder', '{command}')")
        execute(db, "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES "
                    f"('{action}', '{condition}', {sequence})")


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
    with open(a.identity, "rb") as f:
        identity = f.read()
    shared = json.loads(identity)
    upgrade_code = uuid.UUID(shared["upgrade_code"])
    actions = task_actions(shared["task_name"])
    with open(a.exe, "rb") as f, open(a.notices, "rb") as n, open(a.task, "rb") as t, open(a.wxs, "rb") as w:
        code = product_code(upgrade_code, [f.read(), n.read(), t.read(), version.encode(), w.read(),
                                           a.manufacturer.encode(), a.help_link.encode(), identity])
    work = tempfile.mkdtemp(prefix="vnc-msi-")
    try:
        # wixl puts the source file's time into the cabinet.
        for source, name in ((a.exe, "vnc-restart.exe"), (a.notices, "THIRD-PARTY-NOTICES.txt"),
                             (a.task, "vnc-restart-task.xml")):
            copy = os.path.join(work, name)
            shutil.copyfile(source, copy)
            os.utime(copy, (a.epoch, a.epoch))
        raw = os.path.join(work, "raw.msi")
        defines = {
            # Upper case: Windows Installer compares GUIDs as strings.
            "Version": version, "ProductCode": str(code).upper(),
            "UpgradeCode": str(upgrade_code).upper(), "ComponentGuid": str(COMPONENT_GUID).upper(),
            "NoticesGuid": str(NOTICES_GUID).upper(), "TaskGuid": str(TASK_GUID).upper(),
            # Relative: wixl looks for sources below its working folder.
            "Manufacturer": a.manufacturer, "HelpLink": a.help_link or "none", "Exe": "vnc-restart.exe",
            "Notices": "THIRD-PARTY-NOTICES.txt", "Task": "vnc-restart-task.xml",
        }
        argv = ["wixl", "-a", "x64", "-o", raw]
        for k, v in defines.items():
            argv += ["-D", f"{k}={v}"]
        argv.append(os.path.abspath(a.wxs))
        r = subprocess.run(argv, cwd=work, stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)
        if r.returncode != 0 or r.stderr.strip() or r.stdout.strip():
            fail(f"wixl failed (exit {r.returncode}):\n{r.stderr}{r.stdout}")

        db = Libmsi.Database.new(raw, Libmsi.DbFlags.TRANSACT, None)
        # wixl does not read the exe's version or language; Windows
        # Installer compares versions to decide whether to replace a file.
        execute(db, f"UPDATE `File` SET `Version` = '{version}.0', `Language` = '{EXE_LANGUAGE}' "
                    "WHERE `File` = 'vnc_restart.exe'")
        # wixl drops IncludeMaximum="yes" without a word; the same
        # version must count as older, or a re-spin would install beside it.
        # Attributes is part of the table's key, so the row is made anew.
        execute(db, "DELETE FROM `Upgrade` WHERE `ActionProperty` = 'OLDERVERSIONFOUND'")
        execute(db, "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMin`, `VersionMax`, `Attributes`, "
                    f"`ActionProperty`) VALUES ('{guid(upgrade_code)}', '0.0.0', '{version}', "
                    f"{MIN_INCLUSIVE | MAX_INCLUSIVE}, 'OLDERVERSIONFOUND')")
        add_task_actions(db, actions)
        # No address given, no help link: wixl needs a value to parse.
        if not a.help_link:
            execute(db, "DELETE FROM `Property` WHERE `Property` = 'ARPHELPLINK'")
        db.commit()
        check_tables(db, version, code, a.help_link, upgrade_code, actions)
        del db

        filetime = (a.epoch + FILETIME_1970) * 10**7
        stamp(raw, PLACEHOLDER, filetime)
        with open(raw, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        stamp(raw, guid(uuid.uuid5(upgrade_code, "package " + digest)), filetime)
        shutil.copyfile(raw, a.out)
        if a.codes:
            with open(a.codes, "w", newline="\r\n") as f:
                f.write(f"# {os.path.basename(a.out)}: what detection rules and uninstall lines name\n"
                        f"ProductCode    {guid(code)}\n"
                        f"UpgradeCode    {guid(upgrade_code)}\n"
                        f"ProductVersion {version}\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--notices", required=True, help="the third-party notices, installed beside the exe")
    ap.add_argument("--version", required=True)
    ap.add_argument("--manufacturer", required=True)
    ap.add_argument("--help-link", default="", help="the entry's help link in Add/Remove Programs")
    ap.add_argument("--task", default=TASK_DEFINITION,
                    help="the task definition, installed beside the exe and registered from there")
    ap.add_argument("--epoch", type=int, required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--codes", help="a text file to write the package's codes to")
    ap.add_argument("--identity", default=IDENTITY, help="what the package shares with the recipes")
    ap.add_argument("--wxs", default=os.path.join(HERE, "vnc-restart.wxs"),
                    help="the WiX source (a scratch copy, for tests)")
    build(ap.parse_args())


if __name__ == "__main__":
    main()
