"""What the two Wine suites of the MSI share (test_msi.py, as a fleet's
tools use the package; test_msi_rollback.py, what each failure leaves):
Wine's msiexec in a prefix of a suite's own, read back as an
administrator would read the machine (Add/Remove Programs' entries, the
task as Task Scheduler keeps it, the files), packages built from the
release's own parts, and a stand-in schtasks that refuses.

Full exit codes are read back through cmd.exe, since a Unix exit status
keeps only 8 bits of them."""
import contextlib
import os
import re
import shutil
import subprocess
import xml.etree.ElementTree as ET

import project
from wine_host import Host, contents, default_wine, screen_lost_program

UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
# What msiexec ends with when an install fails: a launch condition, or a
# custom action that fails it.
INSTALL_FAILURE = 1603
DEFINITION = os.path.join(project.TOP, "deploy", "vnc-restart-task.xml")
TASK_NS = "{http://schemas.microsoft.com/windows/2004/02/mit/task}"


def boot(work):
    """Wine in a prefix of its own under work, its server kept running."""
    host = Host([os.environ.get("VNC_WINE") or default_wine()], work,
                os.environ.get("VNC_WINESERVER") or shutil.which("wineserver"))
    host.boot()
    return host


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


def product_codes(host):
    """The ProductCodes of the vnc-restart entries."""
    return [k.rsplit("\\", 1)[-1] for k in entries(host)]


def program_folder(host):
    return os.path.join(host.prefix, "drive_c", "Program Files", "vnc-restart")


def task_file(host, name=None):
    """Where Wine's Task Scheduler keeps the task: as it read it."""
    return os.path.join(host.prefix, "drive_c", "windows", "system32", "tasks", name or project.task_name())


def settings(xml_bytes):
    """The task's settings and description, element by element: what Wine's
    Task Scheduler keeps of a definition (it drops the trigger, the
    principal and the action, which the Windows deploy job compares)."""
    root = ET.fromstring(xml_bytes)
    found = {e.tag.replace(TASK_NS, ""): (e.text or "").strip() for e in root.find(f"{TASK_NS}Settings")}
    found["Description"] = root.findtext(f"{TASK_NS}RegistrationInfo/{TASK_NS}Description", "").strip()
    return found


def task_is_shipped(host):
    """Whether the task is registered, and every setting it has is the
    definition's: (ok, what differs)."""
    if not os.path.exists(task_file(host)):
        return False, "no task"
    got = settings(contents(task_file(host)))
    want = settings(contents(DEFINITION))
    differs = {k: (v, want.get(k)) for k, v in got.items() if k in want and v != want[k]}
    kept = {"ExecutionTimeLimit", "DisallowStartIfOnBatteries", "StopIfGoingOnBatteries", "StartWhenAvailable",
            "WakeToRun", "Enabled", "MultipleInstancesPolicy", "Priority", "Description"}
    return not differs and kept <= set(got), differs or sorted(kept - set(got))


def schtasks(host, *args):
    """Wine's schtasks' status: 0 or 1, which a Unix status keeps whole."""
    return host.run("schtasks", *args)[0]


def next_version(version):
    parts = version.split(".")
    parts[-1] = str(int(parts[-1]) + 1)
    return ".".join(parts)


def msiexec(host, may_retry, line, env=None):
    """msiexec LINE's exit code, through cmd.exe; on the evidence that
    Wine's cmd.exe did not find msiexec, the case runs once more."""
    code, out, err = host.run_for_code(f"msiexec {line}", env=env)
    if code == 9009:
        screen_lost_program(may_retry, out + err)
    return code


def log_lines(path, prefix="vnc-restart task: "):
    """An install log's text (msiexec /l*v), and the lines of it that the
    task's custom actions began."""
    text = contents(path).decode("utf-8", errors="replace")
    return text, [line for line in text.splitlines() if line.startswith(prefix)]


def table(msi, name):
    """An MSI table's rows (after its three header lines), split at tabs."""
    out = subprocess.run(["msiinfo", "export", msi, name], capture_output=True, text=True,
                         check=True).stdout
    return [line.split("\t") for line in out.splitlines()[3:]]


def build_package(parts, out, version, task=DEFINITION, identity=None):
    """A package of the release's exe, notices and custom actions
    (parts.exe, parts.notices, parts.actions; parts.props its Property
    table), by packaging/msi.py, at another version, definition or
    identity."""
    subprocess.run(["/usr/bin/python3", os.path.join(project.TOP, "packaging", "msi.py"),
                    "--exe", parts.exe, "--notices", parts.notices, "--task", task, "--actions", parts.actions,
                    "--version", version, "--manufacturer", parts.props["Manufacturer"],
                    *(["--help-link", parts.props["ARPHELPLINK"]] if "ARPHELPLINK" in parts.props else []),
                    *(["--identity", identity] if identity else []), "--epoch", "0", "--out", out],
                   check=True, stdin=subprocess.DEVNULL)
    return out


@contextlib.contextmanager
def refusing_schtasks(host, recorder, record):
    """The environment for one msiexec line under which schtasks is a
    stand-in (tests/fixtures/recorder.cpp) that records each call into
    record and ends with 1, writing a line to each of its streams; the
    real one is back afterwards."""
    system32 = os.path.join(host.prefix, "drive_c", "windows", "system32")
    real = os.path.join(host.work, "schtasks.exe.real")
    shutil.copyfile(os.path.join(system32, "schtasks.exe"), real)
    shutil.copyfile(recorder, os.path.join(system32, "schtasks.exe"))
    try:
        yield {"WINEDLLOVERRIDES": host.env["WINEDLLOVERRIDES"] + ";schtasks.exe=n",
               "VNC_RECORD": host.path(record), "VNC_RECORD_EXIT": "schtasks=1"}
    finally:
        shutil.copyfile(real, os.path.join(system32, "schtasks.exe"))
