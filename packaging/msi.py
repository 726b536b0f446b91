#!/usr/bin/python3
"""Builds the Windows Installer package from vnc-restart.exe with wixl, then
makes it depend only on its content, so that two builds of one commit are
byte-identical:

- the ProductCode is derived from everything the package is made of (the
  exe's bytes, the notices file's, the task definition's, the custom
  actions' DLL, the version, the WiX source, the publisher, the help
  link, identity.json and this script), so two packages that differ in
  content never share one, while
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

Usage: msi.py --exe EXE --notices TXT --task XML --actions DLL --version X.Y.Z
              --manufacturer NAME [--help-link URL] --epoch SECONDS --out MSI
              [--codes TXT] [--identity JSON] [--wxs WXS]

--task is the task definition the package installs and registers
(scripts/release gives deploy/vnc-restart-task.xml); --actions the task's
custom actions, vnc-restart-task.dll (packaging/task_action.cpp), as
built and, for a signed release, signed.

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
PLACEHOLDER = "{00000000-0000-0000-0000-000000000000}"
# The language of the exe's version resource (0x409): a versioned file
# without one is copied again on every repair.
EXE_LANGUAGE = "1033"
# The Upgrade table's Attributes bits.
ONLY_DETECT, MIN_INCLUSIVE, MAX_INCLUSIVE = 0x2, 0x100, 0x200
# The CustomAction table's Type: the kinds used here (a function of a DLL
# in the Binary table; a property set from formatted text), and the bits
# beside the kind (msidbCustomActionType...).
DLL, SET_PROPERTY = 1, 51
IGNORE_EXIT, IN_SCRIPT, ROLLBACK, COMMIT, NO_IMPERSONATE = 0x40, 0x400, 0x100, 0x200, 0x800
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


def execute(db, sql, *values):
    """sql, with each ? given its value (a string or an int): a value then
    never needs quoting."""
    record = None
    if values:
        record = Libmsi.Record.new(len(values))
        for i, v in enumerate(values, 1):
            if isinstance(v, int):
                record.set_int(i, v)
            else:
                record.set_string(i, v)
    query = Libmsi.Query.new(db, sql)
    query.execute(record)
    query.close()


def check_tables(db, version, code, help_link, upgrade_code):
    """What a broken wixl run would get wrong, read back from the package.
    What the task's custom actions do is held by tests/release/
    test_msi_tables.py, which reads the package as Windows Installer does."""
    files = sorted(rows(db, "SELECT `File`, `FileName`, `Version`, `Language` FROM `File`"))
    if files != [("notices.txt", "THIRD-PARTY-NOTICES.txt", None, None),
                 ("task.xml", "vnc-restart-task.xml", None, None),
                 ("vnc_restart.exe", "vnc-restart.exe", version + ".0", EXE_LANGUAGE)]:
        fail(f"unexpected File table: {files}")
    if [name for name, in rows(db, "SELECT `Name` FROM `Binary`")] != [ACTIONS]:
        fail("the Binary table lacks the task's custom actions")
    seq = dict((a, int(s)) for a, s in rows(db, "SELECT `Action`, `Sequence` FROM `InstallExecuteSequence`"))
    order = ["FindRelatedProducts", "LaunchConditions", "CostInitialize", "CostFinalize", "InstallValidate",
             "InstallInitialize", "RemoveExistingProducts", "RemoveFiles", "InstallFiles", "InstallFinalize"]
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
    if dirs.get("INSTALLDIR") != "ProgramFiles64Folder" or "System64Folder" not in dirs:
        fail(f"not installed under ProgramFiles64Folder, or no System64Folder: {dirs}")


# Where the package's own actions go, and why.
#
# RemoveExistingProducts right after InstallInitialize (1501; wixl puts
# InstallInitialize at 1500): the old version's removal is then part of
# this install's transaction, so any failure after it began (a
# registration schtasks refuses, any later 1603) rolls it back too, and
# the machine is left with the earlier build, its exe, its Add/Remove
# Programs entry and its task (the RemoveExistingProducts action's page;
# ICE63 allows this place as long as nothing between the two writes to
# the script). Before InstallInitialize, as until 1.3.0, the old version
# went in a transaction of its own, and a failed upgrade left neither.
#
# The task, owned by the package, is registered by Task Scheduler's own
# tool, "[System64Folder]schtasks.exe" by its full path, as SYSTEM
# (deferred, not impersonated, so that a UAC-prompted or elevated
# install runs it elevated), from the definition just installed, after
# every file is in place (before InstallFinalize, 6600): on install,
# repair and upgrade (/F replaces what is there), unless NOTASK=1. It is
# deleted on removal, before the files go (RemoveFiles, 3500), but never
# on the removal half of an upgrade (UPGRADINGPRODUCTCODE), so that a
# next version over this one finds the task in place throughout.
#
# The actions are a DLL of the package's own (vnc-restart-task.dll), not
# schtasks run as an exe action: an exe action's output goes nowhere, and
# an administrator needs schtasks' own reason for a refusal in the
# install log, which the DLL writes there. Each of the two changes keeps
# the task as it was first (Task Scheduler's file of it, copied to
# [INSTALLDIR]saved-task.xml, or a note that there was none); its
# rollback puts exactly that back (the task 1.3.0's recipe made, or an
# administrator edited, or none at all), and its commit deletes the copy.
# So a failed install, repair, upgrade or removal leaves the task as it
# found it, with the product that rollback leaves, and a successful one
# leaves no copy. A registration schtasks refuses fails the install; a
# deletion it refuses fails the removal (a task left firing at a missing
# exe is what the package exists to prevent); a task already deleted by
# hand fails nothing. A rollback or commit that fails is logged and
# changes no outcome (IGNORE_EXIT).
ACTIONS = "TaskActions"
REMOVING = 'REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE'
REGISTERING = 'NOT REMOVE~="ALL" AND NOT NOTASK'
# The public properties a command line may give to the server side of an
# elevated install (Windows Installer drops any other, "Ignoring
# disallowed property", where a non-administrator's install is elevated).
SECURE = "OLDERVERSIONFOUND;NEWERVERSIONFOUND;NOTASK"
# Nothing a command line or transform of directories sets moves the exe:
# the task runs %ProgramFiles%\vnc-restart\vnc-restart.exe, and the
# status and the recipes look for it there. So INSTALLDIR is set again,
# before CostInitialize, in both sequences (the UI's resolves directories
# and hands them to the server): INSTALLDIR=... is ignored.
INSTALL_DIR = "[ProgramFiles64Folder]vnc-restart\\"
# Characters a task name must not hold here: Task Scheduler's own
# forbidden ones, the field separator, and Windows Installer's formatting.
NOT_IN_A_TASK_NAME = set('\\/:*?"<>|[]{}')


def task_actions(task_name):
    """[(action, type, source, target, sequence, condition)]: the task's
    custom actions and the properties that carry each its data."""
    if not task_name or NOT_IN_A_TASK_NAME & set(task_name):
        fail(f"a task name without any of {''.join(sorted(NOT_IN_A_TASK_NAME))} is needed: {task_name!r}")
    schtasks = '"[System64Folder]schtasks.exe"'
    store = f"[System64Folder]Tasks\\{task_name}"
    saved = "[INSTALLDIR]saved-task.xml"

    def create(definition):
        return f'{schtasks} /Create /F /TN "{task_name}" /XML "{definition}"'

    delete = f'{schtasks} /Delete /F /TN "{task_name}"'
    restore = f"{store}|{saved}|{create(saved)}|{delete}"
    deferred = DLL | IN_SCRIPT | NO_IMPERSONATE
    rollback = deferred | ROLLBACK | IGNORE_EXIT
    commit = deferred | COMMIT | IGNORE_EXIT
    # (action, its entry point, kind, its data, sequence, condition)
    table = [
        ("DeleteTaskRollback", "RestoreTask", rollback, restore, 3470, REMOVING),
        ("DeleteTask", "DeleteTask", deferred, f"{store}|{saved}|[RollbackDisabled]|{delete}", 3480, REMOVING),
        ("DeleteTaskCommit", "ForgetTask", commit, saved, 3490, REMOVING),
        ("RegisterTaskRollback", "RestoreTask", rollback, restore, 6570, REGISTERING),
        ("RegisterTask", "ReplaceTask", deferred,
         f"{store}|{saved}|[RollbackDisabled]|{create('[INSTALLDIR]vnc-restart-task.xml')}", 6580, REGISTERING),
        ("RegisterTaskCommit", "ForgetTask", commit, saved, 6590, REGISTERING),
    ]
    out = [("FixInstallDir", SET_PROPERTY, "INSTALLDIR", INSTALL_DIR, 750, None)]
    # Each deferred action reads the property named as it, set at the
    # script's making; after InstallInitialize, where RollbackDisabled is
    # known, and after RemoveExistingProducts, which nothing may precede.
    out += [("Set" + a, SET_PROPERTY, a, data, 1502 + i, None) for i, (a, _, _, data, _, _) in enumerate(table)]
    out += [(a, kind, ACTIONS, entry, seq, cond) for a, entry, kind, _, seq, cond in table]
    return out


def add_task_actions(db, actions):
    for action, kind, source, target, sequence, condition in actions:
        execute(db, "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES (?, ?, ?, ?)",
                action, kind, source, target)
        sequences = ["InstallExecuteSequence"] + (["InstallUISequence"] if action == "FixInstallDir" else [])
        for table in sequences:
            if condition is None:
                execute(db, f"INSERT INTO `{table}` (`Action`, `Sequence`) VALUES (?, ?)", action, sequence)
            else:
                execute(db, f"INSERT INTO `{table}` (`Action`, `Condition`, `Sequence`) VALUES (?, ?, ?)",
                        action, condition, sequence)
    execute(db, "UPDATE `Property` SET `Value` = ? WHERE `Property` = 'SecureCustomProperties'", SECURE)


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
    inputs = []
    for path in (a.exe, a.notices, a.task, a.actions, a.wxs):
        with open(path, "rb") as f:
            inputs.append(f.read())
    code = product_code(upgrade_code, [*inputs, version.encode(), a.manufacturer.encode(), a.help_link.encode(),
                                       identity])
    work = tempfile.mkdtemp(prefix="vnc-msi-")
    try:
        # wixl puts the source file's time into the cabinet.
        for source, name in ((a.exe, "vnc-restart.exe"), (a.notices, "THIRD-PARTY-NOTICES.txt"),
                             (a.task, "vnc-restart-task.xml"), (a.actions, "vnc-restart-task.dll")):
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
            "Notices": "THIRD-PARTY-NOTICES.txt", "Task": "vnc-restart-task.xml", "Actions": "vnc-restart-task.dll",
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
        check_tables(db, version, code, a.help_link, upgrade_code)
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
    ap.add_argument("--task", required=True,
                    help="the task definition, installed beside the exe and registered from there")
    ap.add_argument("--actions", required=True, help="the task's custom actions, vnc-restart-task.dll")
    ap.add_argument("--epoch", type=int, required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--codes", help="a text file to write the package's codes to")
    ap.add_argument("--identity", default=IDENTITY, help="what the package shares with the recipes")
    ap.add_argument("--wxs", default=os.path.join(HERE, "vnc-restart.wxs"),
                    help="the WiX source (a scratch copy, for tests)")
    build(ap.parse_args())


if __name__ == "__main__":
    main()
