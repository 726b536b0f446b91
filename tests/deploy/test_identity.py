"""What the package and the recipes must agree on, held to its one source,
packaging/identity.json (which packaging/msi.py builds from): every copy in
deploy/, the docs and the README.

- Every braced GUID in those files is the UpgradeCode (they carry no
  other), and each file that finds or states the product carries it.
- Every place that names the nightly task (schtasks' /TN, a -TaskName or
  $TaskName, the playbook's variable, the Group Policy settings table)
  names the one task, and each recipe that acts on it does.
- The two scripts sent to machines alone read the installed builds with
  the same text.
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
WITH_UPGRADE_CODE = ["deploy/Get-VncRestartStatus.ps1", "deploy/Uninstall-VncRestart.ps1",
                     "docs/building.md", "docs/deploying.md"]
WITH_TASK_NAME = ["deploy/Deploy-VncRestart.ps1", "deploy/Get-VncRestartStatus.ps1", "deploy/Register-VncRestartTask.ps1",
                  "deploy/Uninstall-VncRestart.ps1", "deploy/vnc-restart.yml", "deploy/vnc-restart-task.xml",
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


def test_both_scripts_read_the_installed_builds_alike():
    """Get-VncRestartStatus.ps1 and Uninstall-VncRestart.ps1 are each sent
    to a machine alone, so each carries the registry reading of the
    builds installed: the same text in both."""
    block = re.compile(r"^# Every build installed, as Windows Installer records it.*?^\$products = .*?$", re.S | re.M)
    found = [block.search(text(os.path.join(TOP, "deploy", name)))
             for name in ("Get-VncRestartStatus.ps1", "Uninstall-VncRestart.ps1")]
    assert all(found) and found[0].group(0) == found[1].group(0), [bool(f) for f in found]
