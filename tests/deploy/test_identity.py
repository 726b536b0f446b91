"""What the package and the recipes must agree on, held to its one source,
packaging/identity.json (which packaging/msi.py builds from): every copy in
deploy/, the docs and the README.

- Every braced GUID in those files is the UpgradeCode (they carry no
  other), and each file that finds or states the product carries it.
- Every place that names the nightly task (schtasks' /TN, a -TaskName or
  $TaskName, the playbook's variable, the Group Policy settings table)
  names the one task, and each recipe that acts on it does.
- The scripts that run on a machine alone (sent there, or uploaded to
  Intune and Configuration Manager) read the installed builds, and
  whether the package was installed with NOTASK=1, with the same text,
  and the status and the detection scripts compare the task with the
  same text; every recipe that reads NoTask reads it from the one key.
- The version the recipes name (the playbook's MSI, the detection
  script's oldest build that is this release) is the project's.
"""
import glob
import os
import re

import links
import project

TOP = project.TOP
FILES = sorted(glob.glob(os.path.join(TOP, "deploy", "*")) + glob.glob(os.path.join(TOP, "docs", "*.md"))
               + [os.path.join(TOP, "README.md")])
GUID = re.compile(r"\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\}")
TASK = re.compile(r"""/TN "([^"]*)"|-TaskName '([^']*)'|\$TaskName = '([^']*)'|vnc_restart_task: (.*)""")
# The files that must carry a copy.
WITH_UPGRADE_CODE = ["deploy/Get-VncRestartStatus.ps1", "deploy/Uninstall-VncRestart.ps1", "deploy/Test-VncRestartInstalled.ps1",
                     "docs/building.md", "docs/deploying.md"]
WITH_TASK_NAME = ["deploy/Deploy-VncRestart.ps1", "deploy/Get-VncRestartStatus.ps1", "deploy/Register-VncRestartTask.ps1",
                  "deploy/Uninstall-VncRestart.ps1", "deploy/Test-VncRestartInstalled.ps1", "deploy/vnc-restart.yml",
                  "deploy/vnc-restart-task.xml",
                  "README.md", "docs/deploying.md", "docs/windows.md"]


def text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def rel(path):
    return os.path.relpath(path, TOP)


def test_every_guid_is_the_upgrade_code():
    want = project.upgrade_code()
    found = {rel(p): GUID.findall(text(p)) for p in FILES}
    wrong = {p: g for p, g in found.items() if any(x.upper() != want for x in g)}
    missing = [p for p in WITH_UPGRADE_CODE if not found.get(p)]
    assert not wrong and not missing, {"other GUIDs": wrong, "without the UpgradeCode": missing, "want": want}


def test_every_task_name_is_the_one_task():
    want = project.task_name()
    # The playbook names it once, in a variable, and uses that.
    found = {rel(p): ["".join(m) for m in TASK.findall(text(p)) if "".join(m) != "{{ vnc_restart_task }}"]
             for p in FILES}
    # The Group Policy steps' settings table names it too.
    for p in FILES:
        if p.endswith(".md"):
            found[rel(p)] += [value for _, header, rows in links.tables(p) if header == ["tab", "setting", "set to"]
                              for tab, setting, value in rows if (tab, setting) == ("General", "Name")]
    wrong = {p: names for p, names in found.items() if any(n.strip() != want for n in names)}
    missing = [p for p in WITH_TASK_NAME if not found.get(p)]
    assert not wrong and not missing, {"other names": wrong, "naming no task": missing, "want": want}


ALONE = ("Get-VncRestartStatus.ps1", "Uninstall-VncRestart.ps1", "Test-VncRestartInstalled.ps1")


def block_of(name, pattern):
    found = re.search(pattern, text(os.path.join(TOP, "deploy", name)), re.S | re.M)
    return found.group(0) if found else None


def test_the_scripts_that_run_alone_read_the_installed_builds_alike():
    """Each is one file where it runs (Invoke-Command -FilePath, the
    playbook's win_powershell, an uploaded detection script), so each
    carries the registry reading of the builds installed: the same text
    in all."""
    found = {name: block_of(name, r"^# Every build installed, as Windows Installer records it.*?^\$products = .*?$")
             for name in ALONE}
    assert all(found.values()) and len(set(found.values())) == 1, {n: bool(b) for n, b in found.items()}


def test_the_scripts_that_run_alone_read_notask_alike():
    found = {name: block_of(name, r"^# Installed with NOTASK=1, now or before.*?^\$noTask = .*?$") for name in ALONE}
    assert all(found.values()) and len(set(found.values())) == 1, {n: bool(b) for n, b in found.items()}


# The value the package keeps while a build installed with NOTASK=1 is:
# each line that reads NoTask names this key, and each recipe reads it.
NOTASK_KEY = r"HKLM:\SOFTWARE\vnc-restart"
WITH_NOTASK = ["deploy/Deploy-VncRestart.ps1", "deploy/Get-VncRestartStatus.ps1", "deploy/Test-VncRestartInstalled.ps1",
               "deploy/Uninstall-VncRestart.ps1", "deploy/vnc-restart.yml"]


def test_every_recipe_reads_notask_from_the_one_key():
    found = {}
    for p in FILES:
        lines = text(p).splitlines()
        for i, line in enumerate(lines):
            # The playbook names the key a line before the value.
            near = line if "NoTask" in line else None
            if near is None and i + 1 < len(lines) and re.search(r"^\s*name: NoTask$", lines[i + 1]):
                near = line
            if near is not None:
                found.setdefault(rel(p), []).extend(re.findall(r"HKLM:?\\SOFTWARE\\[^'\"`\s),]+", near))
    wrong = {p: keys for p, keys in found.items() if any(k.replace("HKLM\\", "HKLM:\\", 1) != NOTASK_KEY for k in keys)}
    missing = [p for p in WITH_NOTASK if not found.get(p)]
    assert not wrong and not missing, {"other keys": wrong, "not reading it": missing}


def test_the_status_and_the_detection_compare_the_task_alike():
    pattern = r"^# The settings that make the task what it is.*?^function Get-TaskDifference.*?^}$"
    found = {name: block_of(name, pattern) for name in ("Get-VncRestartStatus.ps1", "Test-VncRestartInstalled.ps1")}
    assert all(found.values()) and len(set(found.values())) == 1, {n: bool(b) for n, b in found.items()}


def test_the_version_the_recipes_name_is_the_projects():
    want = project.version()
    found = {"deploy/vnc-restart.yml": re.findall(r"^    vnc_restart_version: (\S+)$", text(os.path.join(TOP, "deploy", "vnc-restart.yml")), re.M),
             "deploy/Test-VncRestartInstalled.ps1": re.findall(r"^\$Version = '([^']*)'$",
                                                              text(os.path.join(TOP, "deploy", "Test-VncRestartInstalled.ps1")), re.M)}
    assert all(v == [want] for v in found.values()), {"found": found, "want": want}
