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
  the exe and registers it, puts it back on a repair, replaces a task an
  earlier recipe made on an upgrade, deletes it on removal; NOTASK=1
  installs the exe alone; a registration schtasks refuses fails the
  install, which is rolled back;
- over 1.2.0's and 1.3.0's packages (each built by that release's own
  packaging, from the history: earlier.py) with the task that release's
  definition made, it installs in place: one entry, and the shipped task; its
  removal then leaves no task.

Full exit codes are read back through cmd.exe, since a Unix exit status
keeps only 8 bits of them. The cases run in order, each on what the one
before left."""
import os
import re
import shutil
import subprocess
import tempfile
import xml.etree.ElementTree as ET
from types import SimpleNamespace

import pytest

import earlier
import project
from exe_check import fixed_file_version, resource_language
from wine_host import Environmental, Host, contents, default_wine, screen_lost_program, wine_could_not_start

TOP = project.TOP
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


TASK_NS = "{http://schemas.microsoft.com/windows/2004/02/mit/task}"
DEFINITION = os.path.join(project.TOP, "deploy", "vnc-restart-task.xml")


def task_file(m):
    """Where Wine's Task Scheduler keeps the task: as it read it."""
    return os.path.join(m.host.prefix, "drive_c", "windows", "system32", "tasks", "Restart VNC server")


def settings(xml_bytes):
    """The task's settings and description, element by element: what Wine's
    Task Scheduler keeps of a definition (it drops the trigger, the
    principal and the action, which the Windows deploy job compares)."""
    root = ET.fromstring(xml_bytes)
    found = {e.tag.replace(TASK_NS, ""): (e.text or "").strip() for e in root.find(f"{TASK_NS}Settings")}
    found["Description"] = root.findtext(f"{TASK_NS}RegistrationInfo/{TASK_NS}Description", "").strip()
    return found


def task_is_shipped(m):
    """Whether the task is registered, and every setting it has is the
    definition's: (ok, what differs)."""
    if not os.path.exists(task_file(m)):
        return False, "no task"
    got = settings(contents(task_file(m)))
    want = settings(contents(DEFINITION))
    differs = {k: (v, want.get(k)) for k, v in got.items() if k in want and v != want[k]}
    kept = {"ExecutionTimeLimit", "DisallowStartIfOnBatteries", "StopIfGoingOnBatteries", "StartWhenAvailable",
            "WakeToRun", "Enabled", "MultipleInstancesPolicy", "Priority", "Description"}
    return not differs and kept <= set(got), differs or sorted(kept - set(got))


def schtasks(m, *args):
    """Wine's schtasks' status: 0 or 1, which a Unix status keeps whole."""
    return m.host.run("schtasks", *args)[0]


def next_version(version):
    parts = version.split(".")
    parts[-1] = str(int(parts[-1]) + 1)
    return ".".join(parts)


@pytest.fixture(scope="module")
def m(built):
    """Wine's msiexec in a prefix of this suite's own, the release's
    packages, and a package of the next version made from the same exe."""
    work = tempfile.mkdtemp(prefix="vnc-msi-")
    host = Host([os.environ.get("VNC_WINE") or default_wine()], work,
                os.environ.get("VNC_WINESERVER") or shutil.which("wineserver"))
    try:
        a = SimpleNamespace(
            msi=os.path.join(built.two, "dist", built.name + ".msi"), exe=os.path.join(built.unsigned, "vnc-restart.exe"),
            notices=os.path.join(built.unsigned, "THIRD-PARTY-NOTICES.txt"),
            signed_msi=os.path.join(built.one, "dist", built.name + ".msi"),
            signed_exe=os.path.join(built.signed, "vnc-restart.exe"), recorder=os.environ.get("VNC_RECORDER", ""))
        a.props = dict(table(a.msi, "Property"))
        a.signed_props = dict(table(a.signed_msi, "Property"))
        a.version = a.props["ProductVersion"]
        a.newer = os.path.join(work, "newer.msi")
        subprocess.run(["/usr/bin/python3", os.path.join(TOP, "packaging", "msi.py"),
                        "--exe", a.exe, "--notices", a.notices, "--version", next_version(a.version),
                        "--manufacturer", a.props["Manufacturer"],
                        *(["--help-link", a.props["ARPHELPLINK"]] if "ARPHELPLINK" in a.props else []),
                        "--epoch", "0", "--out", a.newer], check=True)
        host.boot()
        a.host = host
        a.installed = os.path.join(host.prefix, "drive_c", "Program Files", "vnc-restart", "vnc-restart.exe")
        a.folder = os.path.dirname(a.installed)
        yield a
    finally:
        host.close()
        shutil.rmtree(work, ignore_errors=True)


def msiexec(m, may_retry, line):
    """msiexec LINE's exit code, through cmd.exe; on the evidence that
    Wine's cmd.exe did not find msiexec, the case runs once more."""
    code, out, err = m.host.run_for_code(f"msiexec {line}")
    if code == 9009:
        screen_lost_program(may_retry, out + err)
    return code


def test_install(m, expect, may_retry):
    code = msiexec(m, may_retry, f"/i {m.host.path(m.msi)} /qn")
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
    ok, differs = task_is_shipped(m)
    expect(ok, "the task is registered from it", differs)


def test_a_repair_puts_a_task_deleted_by_hand_back(m, may_retry):
    assert schtasks(m, "/Delete", "/TN", "Restart VNC server", "/F") == 0
    assert not os.path.exists(task_file(m))
    # By its properties: Wine's msiexec ends /fa with 1; Windows
    # Installer takes both forms (the Windows deploy job runs /fa).
    code = msiexec(m, may_retry, f"/i {m.host.path(m.msi)} REINSTALL=ALL REINSTALLMODE=vomus /qn")
    assert code == 0, code
    ok, differs = task_is_shipped(m)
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
    code = msiexec(m, may_retry, f"/i {m.host.path(m.signed_msi)} /qn")
    assert code == 0, code
    expect(contents(m.installed) == contents(m.signed_exe), "the signed exe is installed", m.installed)
    found = entries(m.host)
    expect([k.rsplit("\\", 1)[-1] for k in found] == [m.signed_props["ProductCode"]],
           "one entry, the signed package's", list(found))
    ok, differs = task_is_shipped(m)
    expect(ok, "the task is registered", differs)


def test_upgrade_to_the_next_version(m, expect, may_retry):
    """Over a task an earlier release's recipe made otherwise (here with
    Task Scheduler's 72-hour limit): the upgrade leaves the shipped one."""
    with open(DEFINITION, encoding="ascii") as f:
        other = f.read().replace("<ExecutionTimeLimit>PT1H<", "<ExecutionTimeLimit>PT72H<")
    other_task = os.path.join(m.host.work, "earlier-task.xml")
    with open(other_task, "w", encoding="ascii") as f:
        f.write(other)
    assert schtasks(m, "/Create", "/F", "/TN", "Restart VNC server", "/XML", m.host.path(other_task)) == 0
    assert not task_is_shipped(m)[0]
    code = msiexec(m, may_retry, f"/i {m.host.path(m.newer)} /qn")
    assert code == 0, code
    found = entries(m.host)
    expect([e.get("DisplayVersion") for e in found.values()] == [next_version(m.version)],
           "one entry, at the new version", found)
    expect(os.path.exists(m.installed), "the exe is in place", m.installed)
    ok, differs = task_is_shipped(m)
    expect(ok, "the task is the shipped one", differs)


def test_a_downgrade_is_refused(m, expect, may_retry):
    code = msiexec(m, may_retry, f"/i {m.host.path(m.msi)} /qn")
    expect(code == INSTALL_FAILURE, f"refused ({INSTALL_FAILURE})", code)
    found = entries(m.host)
    expect([e.get("DisplayVersion") for e in found.values()] == [next_version(m.version)],
           "still one entry, at the newer version", found)
    ok, differs = task_is_shipped(m)
    expect(ok, "the task is still there", differs)


def test_uninstall(m, expect, may_retry):
    code = msiexec(m, may_retry, f"/x {m.host.path(m.newer)} /qn")
    assert code == 0, code
    expect(not os.path.exists(m.folder), "no file or folder left",
           os.listdir(m.folder) if os.path.exists(m.folder) else "")
    expect(entries(m.host) == {}, "no entry left", entries(m.host))
    expect(not os.path.exists(task_file(m)), "no task left")


def test_notask_installs_the_exe_alone(m, expect, may_retry):
    """For administrators who schedule it themselves."""
    code = msiexec(m, may_retry, f"/i {m.host.path(m.msi)} NOTASK=1 /qn")
    assert code == 0, code
    expect(os.path.exists(m.installed), "the exe is installed", m.installed)
    expect(not os.path.exists(task_file(m)), "no task is registered")
    code = msiexec(m, may_retry, f"/x {m.host.path(m.msi)} /qn")
    expect(code == 0 and not os.path.exists(m.folder), "and it is removed again", code)


def earlier_package(m, version):
    out = os.path.join(m.host.work, f"vnc-restart-{version}.msi")
    if not os.path.exists(out):
        earlier.package(version, m.exe, m.notices, m.props["Manufacturer"], out)
    return out


@pytest.mark.parametrize("version", sorted(earlier.RELEASES))
def test_an_upgrade_from_an_earlier_release_leaves_the_shipped_task(m, expect, may_retry, version):
    package = earlier_package(m, version)
    code = msiexec(m, may_retry, f"/i {m.host.path(package)} /qn")
    assert code == 0, f"{version}'s package: {code}"
    # The task as that release's recipes registered it: from its definition.
    recipe_task = earlier.history_file(version, "deploy/vnc-restart-task.xml", tempfile.mkdtemp(dir=m.host.work))
    assert schtasks(m, "/Create", "/F", "/TN", "Restart VNC server", "/XML", m.host.path(recipe_task)) == 0
    log = os.path.join(m.host.work, f"over-{version}.log")
    code = msiexec(m, may_retry, f"/i {m.host.path(m.msi)} /qn /l*v {m.host.path(log)}")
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
    ok, differs = task_is_shipped(m)
    expect(ok, "the task is the shipped one", differs)
    code = msiexec(m, may_retry, f"/x {m.host.path(m.msi)} /qn")
    expect(code == 0 and entries(m.host) == {} and not os.path.exists(task_file(m)),
           "and its removal leaves no entry and no task", (code, entries(m.host)))


def test_a_failed_registration_fails_the_install_and_is_rolled_back(m, expect, may_retry):
    """schtasks refusing the task (a stand-in that ends with 1): the
    install fails, and leaves neither the exe nor an entry nor a task."""
    system32 = os.path.join(m.host.prefix, "drive_c", "windows", "system32")
    shutil.copyfile(m.recorder, os.path.join(system32, "schtasks.exe"))
    env = {"WINEDLLOVERRIDES": m.host.env["WINEDLLOVERRIDES"] + ";schtasks.exe=n",
           "VNC_RECORD": m.host.path(os.path.join(m.host.work, "schtasks-calls.jsonl")), "VNC_RECORD_EXIT": "schtasks=1"}
    code, out, err = m.host.run_for_code(f"msiexec /i {m.host.path(m.msi)} /qn", env=env)
    if code == 9009:
        screen_lost_program(may_retry, out + err)
    calls = contents(os.path.join(m.host.work, "schtasks-calls.jsonl")).decode(errors="replace")
    # Windows Installer ends with 1603 then; Wine's msiexec with 1627.
    expect(code in (INSTALL_FAILURE, 1627), "the install fails (1603, or Wine's 1627)", code)
    expect("/Create" in calls, "schtasks was asked to register it", calls)
    expect(not os.path.exists(m.folder), "no exe left", os.listdir(m.folder) if os.path.exists(m.folder) else "")
    expect(entries(m.host) == {}, "no entry left", entries(m.host))
    expect(not os.path.exists(task_file(m)), "no task left")
