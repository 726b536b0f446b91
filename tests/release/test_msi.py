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
- an uninstall leaves no file, folder or entry;
- the package owns the nightly task: it installs the definition beside
  the exe and registers it (and leaves no saved copy of the task behind),
  puts it back on a repair, replaces a task an earlier recipe made on an
  upgrade, leaves it as it is in its own removal as an upgrade's first
  half (UPGRADINGPRODUCTCODE set), deletes it on removal; NOTASK=1
  installs the exe alone; a package built with another task name
  (identity.json) registers and deletes that name; a registration
  schtasks refuses fails the install, which is rolled back, and
  schtasks' own words, both of its streams, are in the install log;
- INSTALLDIR on the command line is ignored: the exe goes where the task
  runs it, %ProgramFiles%\vnc-restart;
- over 1.2.0's and 1.3.0's packages (each built by that release's own
  packaging, from the history: earlier.py) with the task that release's
  definition made, it installs in place: one entry, and the shipped task; its
  removal then leaves no task.

Full exit codes are read back through cmd.exe, since a Unix exit status
keeps only 8 bits of them. The cases run in order, each on what the one
before left. What each failure leaves (an upgrade, a repair, a removal)
is test_msi_rollback.py's."""
import json
import os
import re
import shutil
import subprocess
import tempfile
from types import SimpleNamespace

import pytest

import earlier
import project
from exe_check import fixed_file_version, resource_language
from installer import (DEFINITION, INSTALL_FAILURE, boot, build_package, entries, log_lines, msiexec,
                       next_version, refusing_schtasks, schtasks, table, task_file, task_is_shipped)
from wine_host import Environmental, contents, wine_could_not_start

TOP = project.TOP


def package_code(msi):
    out = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True, text=True,
                         check=True).stdout
    return re.search(r"\(UUID\):\s*(\{[0-9A-F-]+\})", out).group(1)


@pytest.fixture(scope="module")
def m(built):
    """Wine's msiexec in a prefix of this suite's own, the release's
    packages, and a package of the next version made from the same exe."""
    work = tempfile.mkdtemp(prefix="vnc-msi-")
    host = None
    try:
        a = SimpleNamespace(
            msi=os.path.join(built.two, "dist", built.name + ".msi"), exe=os.path.join(built.unsigned, "vnc-restart.exe"),
            notices=os.path.join(built.unsigned, "THIRD-PARTY-NOTICES.txt"),
            signed_msi=os.path.join(built.one, "dist", built.name + ".msi"),
            signed_exe=os.path.join(built.signed, "vnc-restart.exe"), recorder=os.environ.get("VNC_RECORDER", ""))
        a.props = dict(table(a.msi, "Property"))
        a.signed_props = dict(table(a.signed_msi, "Property"))
        a.version = a.props["ProductVersion"]
        a.actions = built.actions
        a.newer = build_package(a, os.path.join(work, "newer.msi"), next_version(a.version))
        host = boot(work)
        a.host = host
        a.installed = os.path.join(host.prefix, "drive_c", "Program Files", "vnc-restart", "vnc-restart.exe")
        a.folder = os.path.dirname(a.installed)
        yield a
    finally:
        if host:
            host.close()
        shutil.rmtree(work, ignore_errors=True)


def test_install(m, expect, may_retry):
    code = msiexec(m.host, may_retry, f"/i {m.host.path(m.msi)} /qn")
    assert code == 0, f"msiexec /i /qn: {code}"
    placed = contents(m.installed)
    expect(placed == contents(m.exe), "Program Files\\vnc-restart\\vnc-restart.exe is the zip's exe", m.installed)
    notices = os.path.join(m.folder, "THIRD-PARTY-NOTICES.txt")
    expect(contents(notices) == contents(m.notices) != b"", "THIRD-PARTY-NOTICES.txt beside it is the zip's", notices)
    found = entries(m.host)
    expect(len(found) == 1, "one Add/Remove Programs entry", found)
    entry = next(iter(found.values()), {})
    # Without ARPHELPLINK, Wine's msiexec writes the value empty.
    want = {"DisplayVersion": m.version, "Publisher": m.props["Manufacturer"],
            "HelpLink": m.props.get("ARPHELPLINK", ""), "NoModify": "0x1", "NoRepair": "0x1"}
    expect(all(entry.get(k) == v for k, v in want.items()), "the entry's version, publisher, help link, "
           "no Modify or Repair", entry)
    expect(next(iter(found), "").endswith("\\" + m.props["ProductCode"]), "the entry is the package's ProductCode",
           list(found))
    # The release package's own File table, not the bumped copy's, which
    # reuses this exe under another version.
    exe_row = [row for row in table(m.msi, "File") if row[2] == "vnc-restart.exe"]
    versions = [row[4] for row in exe_row]
    expect(versions == [fixed_file_version(placed)], "the exe's FILEVERSION is the package's File table version",
           (versions, fixed_file_version(placed)))
    # Windows Installer compares a versioned file's language too.
    languages = [row[5] for row in exe_row]
    language = resource_language(placed)
    expect(language is not None and languages == [str(language[0])],
           "the package's File table language is the exe's version resource's", (languages, language))
    expect(contents(os.path.join(m.folder, "vnc-restart-task.xml")) == contents(DEFINITION),
           "the task definition beside the exe is the shipped one")
    ok, differs = task_is_shipped(m.host)
    expect(ok, "the task is registered from it", differs)
    expect(sorted(os.listdir(m.folder)) == ["THIRD-PARTY-NOTICES.txt", "vnc-restart-task.xml", "vnc-restart.exe"],
           "the folder holds those three files, and no saved copy of the task", os.listdir(m.folder))


def test_a_repair_puts_a_task_deleted_by_hand_back(m, may_retry):
    assert schtasks(m.host, "/Delete", "/TN", project.task_name(), "/F") == 0
    assert not os.path.exists(task_file(m.host))
    # By its properties: Wine's msiexec ends /fa with 1; Windows
    # Installer takes both forms (the Windows deploy job runs /fa).
    code = msiexec(m.host, may_retry, f"/i {m.host.path(m.msi)} REINSTALL=ALL REINSTALLMODE=vomus /qn")
    assert code == 0, code
    ok, differs = task_is_shipped(m.host)
    assert ok, differs


def test_the_installed_exe_runs(m, may_retry):
    """No uvnc_service in this prefix: it runs, queries, reports, and ends
    with sc's own status for a missing service."""
    missing, _, _ = m.host.run_for_code("sc query uvnc_service")
    code, _, err = m.host.run_for_code(r"cd /d %ProgramFiles%\vnc-restart& vnc-restart.exe")
    if may_retry and wine_could_not_start(code, err):
        raise Environmental("Wine could not start cmd.exe (1359)", repr(err.strip()))
    assert code == missing != 0 and b"vnc-restart: 'sc query uvnc_service'" in err, (code, missing, err)


def test_signed_and_unsigned_packages_never_share_a_product_or_package_code(m):
    """Windows Installer refuses a second package under one ProductCode
    (1638), and two packages must never share a PackageCode; Wine's
    msiexec cares about neither, so they are read here."""
    assert m.signed_props["ProductCode"] != m.props["ProductCode"]
    assert package_code(m.signed_msi) != package_code(m.msi)


def test_signed_over_unsigned_of_one_version(m, expect, may_retry):
    code = msiexec(m.host, may_retry, f"/i {m.host.path(m.signed_msi)} /qn")
    assert code == 0, code
    expect(contents(m.installed) == contents(m.signed_exe), "the signed exe is installed", m.installed)
    found = entries(m.host)
    expect([k.rsplit("\\", 1)[-1] for k in found] == [m.signed_props["ProductCode"]],
           "one entry, the signed package's", list(found))
    ok, differs = task_is_shipped(m.host)
    expect(ok, "the task is registered", differs)


def test_this_versions_removal_as_an_upgrades_first_half_keeps_the_task(m, expect, may_retry):
    """The removal Windows Installer runs for a next version's upgrade, in
    that upgrade's transaction, with UPGRADINGPRODUCTCODE set: the task,
    the same name and program path, stays for the next version to replace.
    Run here by hand: Wine's RemoveExistingProducts runs the old version's
    removal as a plain msiexec /i {code} REMOVE=ALL of its own, without
    that property, so under Wine an upgrade deletes the task and the next
    version registers it again."""
    before = contents(task_file(m.host))
    newer_code = dict(table(m.newer, "Property"))["ProductCode"]
    code = msiexec(m.host, may_retry, f"/x {m.host.path(m.signed_msi)} UPGRADINGPRODUCTCODE={newer_code} /qn")
    assert code == 0, code
    expect(entries(m.host) == {} and not os.path.exists(m.installed), "the product and its exe are gone",
           entries(m.host))
    expect(before != b"" and contents(task_file(m.host)) == before, "the task is as it was")
    code = msiexec(m.host, may_retry, f"/i {m.host.path(m.signed_msi)} /qn")
    assert code == 0, f"the signed package again: {code}"


def test_upgrade_to_the_next_version(m, expect, may_retry):
    """Over a task an earlier release's recipe made otherwise (here with
    Task Scheduler's 72-hour limit): the upgrade leaves the shipped one."""
    with open(DEFINITION, encoding="ascii") as f:
        other = f.read().replace("<ExecutionTimeLimit>PT1H<", "<ExecutionTimeLimit>PT72H<")
    other_task = os.path.join(m.host.work, "earlier-task.xml")
    with open(other_task, "w", encoding="ascii") as f:
        f.write(other)
    assert schtasks(m.host, "/Create", "/F", "/TN", project.task_name(), "/XML", m.host.path(other_task)) == 0
    assert not task_is_shipped(m.host)[0]
    code = msiexec(m.host, may_retry, f"/i {m.host.path(m.newer)} /qn")
    assert code == 0, code
    found = entries(m.host)
    expect([e.get("DisplayVersion") for e in found.values()] == [next_version(m.version)],
           "one entry, at the new version", found)
    expect(os.path.exists(m.installed), "the exe is in place", m.installed)
    ok, differs = task_is_shipped(m.host)
    expect(ok, "the task is the shipped one", differs)


def test_a_downgrade_is_refused(m, expect, may_retry):
    code = msiexec(m.host, may_retry, f"/i {m.host.path(m.msi)} /qn")
    expect(code == INSTALL_FAILURE, f"refused ({INSTALL_FAILURE})", code)
    found = entries(m.host)
    expect([e.get("DisplayVersion") for e in found.values()] == [next_version(m.version)],
           "still one entry, at the newer version", found)
    ok, differs = task_is_shipped(m.host)
    expect(ok, "the task is still there", differs)


def test_uninstall(m, expect, may_retry):
    code = msiexec(m.host, may_retry, f"/x {m.host.path(m.newer)} /qn")
    assert code == 0, code
    expect(not os.path.exists(m.folder), "no file or folder left",
           os.listdir(m.folder) if os.path.exists(m.folder) else "")
    expect(entries(m.host) == {}, "no entry left", entries(m.host))
    expect(not os.path.exists(task_file(m.host)), "no task left")


def test_notask_installs_the_exe_alone(m, expect, may_retry):
    """For administrators who schedule it themselves."""
    code = msiexec(m.host, may_retry, f"/i {m.host.path(m.msi)} NOTASK=1 /qn")
    assert code == 0, code
    expect(os.path.exists(m.installed), "the exe is installed", m.installed)
    expect(not os.path.exists(task_file(m.host)), "no task is registered")
    code = msiexec(m.host, may_retry, f"/x {m.host.path(m.msi)} /qn")
    expect(code == 0 and not os.path.exists(m.folder), "and it is removed again", code)


def test_installdir_on_the_command_line_is_ignored(m, expect, may_retry):
    """The task runs %ProgramFiles%\\vnc-restart\\vnc-restart.exe, and the
    status and the recipes look for it there: the exe goes nowhere else."""
    elsewhere = os.path.join(m.host.prefix, "drive_c", "elsewhere")
    code = msiexec(m.host, may_retry, f"/i {m.host.path(m.msi)} INSTALLDIR=C:\\elsewhere\\ /qn")
    assert code == 0, code
    expect(contents(m.installed) == contents(m.exe), "the exe is where the task runs it", m.installed)
    expect(not os.path.exists(elsewhere), "nothing went to C:\\elsewhere", elsewhere)
    code = msiexec(m.host, may_retry, f"/x {m.host.path(m.msi)} /qn")
    expect(code == 0 and not os.path.exists(m.folder) and not os.path.exists(task_file(m.host)),
           "and it is removed again, with its task", code)


def test_a_package_built_with_another_task_name_registers_and_deletes_that_name(m, expect, may_retry):
    """The name is identity.json's, everywhere the package writes it."""
    other = dict(project.identity(), task_name="Restart VNC server (another name)")
    identity = os.path.join(m.host.work, "identity.json")
    with open(identity, "w", encoding="utf-8") as f:
        json.dump(other, f)
    package = build_package(m, os.path.join(m.host.work, "another-name.msi"), m.version, identity=identity)
    code = msiexec(m.host, may_retry, f"/i {m.host.path(package)} /qn")
    assert code == 0, code
    expect(os.path.exists(task_file(m.host, other["task_name"])), "the task of that name is registered")
    expect(not os.path.exists(task_file(m.host)), "no task of the usual name")
    code = msiexec(m.host, may_retry, f"/x {m.host.path(package)} /qn")
    expect(code == 0 and not os.path.exists(task_file(m.host, other["task_name"])) and entries(m.host) == {},
           "its removal deletes that task", code)


def earlier_package(m, version):
    out = os.path.join(m.host.work, f"vnc-restart-{version}.msi")
    if not os.path.exists(out):
        earlier.package(version, m.exe, m.notices, m.props["Manufacturer"], out)
    return out


@pytest.mark.parametrize("version", sorted(earlier.RELEASES))
def test_an_upgrade_from_an_earlier_release_leaves_the_shipped_task(m, expect, may_retry, version):
    package = earlier_package(m, version)
    code = msiexec(m.host, may_retry, f"/i {m.host.path(package)} /qn")
    assert code == 0, f"{version}'s package: {code}"
    # The task as that release's recipes registered it: from its definition.
    recipe_task = earlier.history_file(version, "deploy/vnc-restart-task.xml", tempfile.mkdtemp(dir=m.host.work))
    assert schtasks(m.host, "/Create", "/F", "/TN", project.task_name(), "/XML", m.host.path(recipe_task)) == 0
    log = os.path.join(m.host.work, f"over-{version}.log")
    code = msiexec(m.host, may_retry, f"/i {m.host.path(m.msi)} /qn /l*v {m.host.path(log)}")
    assert code == 0, f"over {version}: {code}"
    found = entries(m.host)
    one = [k.rsplit("\\", 1)[-1] for k in found] == [m.props["ProductCode"]]
    detail = list(found)
    if not one:
        # Seen once in a full run, not in sixteen since: what a second read
        # and the install's own log say, for the next time.
        tail = contents(log).decode("utf-8", errors="replace").splitlines()[-40:] if os.path.exists(log) else []
        detail = {"first read": detail, "second read": list(entries(m.host)), "log": tail}
    expect(one, "one entry, this package's", detail)
    expect(contents(m.installed) == contents(m.exe), "this exe is installed", m.installed)
    ok, differs = task_is_shipped(m.host)
    expect(ok, "the task is the shipped one", differs)
    code = msiexec(m.host, may_retry, f"/x {m.host.path(m.msi)} /qn")
    expect(code == 0 and entries(m.host) == {} and not os.path.exists(task_file(m.host)),
           "and its removal leaves no entry and no task", (code, entries(m.host)))


def test_a_failed_registration_fails_the_install_and_is_rolled_back(m, expect, may_retry):
    """schtasks refusing the task (a stand-in that ends with 1): the
    install fails with 1603, and leaves neither the exe nor an entry nor a
    task; schtasks, by its full path, and what it said on either stream
    are in the log an administrator is told to keep."""
    record = os.path.join(m.host.work, "schtasks-calls.jsonl")
    log = os.path.join(m.host.work, "refused.log")
    with refusing_schtasks(m.host, m.recorder, record) as env:
        code = msiexec(m.host, may_retry, f"/i {m.host.path(m.msi)} /qn /l*v {m.host.path(log)}", env=env)
    calls = contents(record).decode(errors="replace")
    expect(code == INSTALL_FAILURE, f"the install fails ({INSTALL_FAILURE})", code)
    expect("/Create" in calls, "schtasks was asked to register it", calls)
    said, ours = log_lines(log)
    name = project.task_name()
    expect(f'vnc-restart task: running "C:\\windows\\system32\\schtasks.exe" /Create /F /TN "{name}" /XML '
           '"C:\\Program Files\\vnc-restart\\vnc-restart-task.xml"' in ours,
           "the log names schtasks by its full path", ours)
    lines = said.splitlines()
    expect(f"schtasks /Create /F /TN {name} /XML C:\\Program Files\\vnc-restart\\vnc-restart-task.xml (stdout)"
           in lines and "schtasks (stderr)" in lines, "schtasks' own words, from both streams, are in the log",
           said[-3000:])
    expect(not os.path.exists(m.folder), "no exe left", os.listdir(m.folder) if os.path.exists(m.folder) else "")
    expect(entries(m.host) == {}, "no entry left", entries(m.host))
    expect(not os.path.exists(task_file(m.host)), "no task left")
