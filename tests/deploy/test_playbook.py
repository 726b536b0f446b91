"""deploy/vnc-restart.yml run end to end by ansible-playbook 2.14, on this
machine, with the Windows modules it calls replaced by stand-ins
(tests/deploy/ansible/collections: each checks its arguments against the
real module's documentation, records the call and answers from a
scenario) and the WinRM connection by one to this machine that can be
made not to answer (vnc.standin.reach: a host that is off, or one that
stops answering after so many calls, as a machine that goes off in the
middle of a run).

- Each option a task sets is one its module documents and does not
  deprecate, with a value among the documented choices (ansible-doc -j,
  offline, from the collections Debian's ansible ships).
- Each run is one ansible-playbook over hosts of its own, each host a
  scenario: what its modules answer, what it must be sent (module by
  module, with the arguments that matter), the reason the table at the
  end gives it and what that rests on, and the task whose failure was
  caught for it. The installs (first, upgrade, 3010, failed, a task
  deleted by hand put back by a repair, a repair that fails, no MSI, a
  host installed with NOTASK=1 whose task is the administrator's); the
  restart alone, with no MSI beside the playbook (running, stopped,
  through pending states read several times, read between two fields,
  the same process, another result, a run that never ends, no task), and
  after an install; a service hung in StopPending, with and without the
  variable that ends it, its process shared, its failure actions (as
  Windows stores them) restarting the service, restarting the computer,
  running a program, or unreadable; the status by reason, in
  check mode too; the removal, its changed for each thing it removed; an
  inventory without the group.
- The exit status of every kind of run, as ansible-playbook gives it:
  every host well (0); only hosts that do not answer (4, Ansible's own);
  a host that needs action, beside hosts off or not (2), in each mode; in
  batches whose first is all off; a session lost mid-step; every host
  off (4, and Ansible ends the run before the table); the brake; --limit;
  the report file, and an earlier run's never left to be read; and the
  same codes given for what is no host's state (a playbook Ansible
  cannot parse, 4; a command line it cannot read, 2; a playbook it
  cannot find, 1), where the report file is what tells.
"""
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import tempfile
from typing import NamedTuple

import pytest
import yaml

import project

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.join(HERE, "ansible", "collections")
# Keys of a task that are Ansible's own, not the module's.
TASK_KEYS = {"name", "when", "register", "until", "retries", "delay", "loop", "tags", "become",
             "ignore_errors", "changed_when", "failed_when", "vars", "notify", "block", "rescue",
             "always", "args", "check_mode", "run_once", "delegate_to", "ignore_unreachable"}
RUNNING = 267009  # 0x41301, SCHED_S_TASK_RUNNING
MSI = "vnc-restart-{version}-win64.msi"
A = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"
B = "{11111111-2222-3333-4444-555555555555}"


def tasks_of(plays):
    """Every task of every play, blocks opened, each with its play."""
    def walk(tasks, play):
        for task in tasks or []:
            if "block" in task:
                for part in ("block", "rescue", "always"):
                    yield from walk(task.get(part), play)
            else:
                yield play, task
    for play in plays:
        yield from walk(play.get("tasks"), play)


def module_of(task):
    modules = [k for k in task if k not in TASK_KEYS]
    return modules[0] if len(modules) == 1 else None


def check_options(where, values, options, problems):
    """values (a dict) against options (ansible-doc's), sub-options too."""
    names = {}
    for opt, option in options.items():
        for alias in [opt] + list(option.get("aliases") or []):
            names[alias] = option
    for key, value in values.items():
        option = names.get(key)
        if option is None:
            problems.append(f"{where}: {key} is no documented option")
            continue
        # Some collections say so only in the option's description.
        said = re.search(r"\bThis option is deprecated\b", " ".join(option.get("description") or []))
        if option.get("deprecated") or said or \
                key in {a.get("name") for a in option.get("deprecated_aliases") or []}:
            problems.append(f"{where}: {key} is deprecated")
        choices = option.get("choices")
        if choices and isinstance(value, (str, int, bool)) and "{{" not in str(value) \
                and value not in choices:
            problems.append(f"{where}: {key}: {value!r} is none of {choices}")
        sub = option.get("suboptions")
        if sub and isinstance(value, list):
            for i, item in enumerate(value):
                if isinstance(item, dict):
                    check_options(f"{where}.{key}[{i}]", item, sub, problems)


# ---- the scenarios


def stat(status, run_time, result):
    return {"task_exists": True,
            "state": {"status": status, "last_run_time": run_time, "last_task_result": result}}


BEFORE = stat("TASK_STATE_READY", "2026-12-20T04:00:00", 0)
DONE = stat("TASK_STATE_READY", "2026-12-21T10:00:00", 0)
STILL = stat("TASK_STATE_RUNNING", "2026-12-21T10:00:00", RUNNING)
MISSING = {"task_exists": False}


def service(state, pid):
    return {"exists": True, "services": [{"name": "uvnc_service", "state": state, "process_id": pid}]}


def services(*states, pid=3480):
    """win_service_info's answers: the service before the run (process
    1200), then at each read after it."""
    return [service("started", 1200)] + [service(s, pid if s == "started" else 1200 if s.endswith("pending") else 0)
                                         for s in states]


def removed(products, task, logs):
    """What Uninstall-VncRestart.ps1 outputs."""
    return [{"output": [{"Task": task, "Logs": logs, "Products": products}]}]


def status_output(reason, service_state, result="0x0 (0)", detail="process 1200, started 6 h ago"):
    """What Get-VncRestartStatus.ps1 outputs."""
    return [{"output": [{"Reason": reason, "Ok": reason in ("ok", "not run yet"), "Version": "1.3.0", "Task": "as shipped",
                         "Started": "2026-12-21T03:00:03Z", "LastRun": "2026-12-21T03:00:02Z", "TaskResult": 0,
                         "LastResult": result, "Service": service_state, "Detail": detail}]}]


PING = "ansible.windows.win_ping"
STAT = "community.windows.win_scheduled_task_stat"
PS = "ansible.windows.win_powershell"
COMMAND = "ansible.windows.win_command"
SERVICE = "ansible.windows.win_service_info"
REG = "ansible.windows.win_reg_stat"
INSTALL = ["ansible.windows.win_copy", "ansible.windows.win_package", REG, STAT]
DELETE = ["ansible.windows.win_file"]
RESTART = [STAT, SERVICE, COMMAND]
OFF = {"off": True}


def hexbytes(text):
    return [int(x, 16) for x in text.split(",")]


# A service's failure actions as Windows keeps them in its key, a
# registry export's bytes: Windows Update's service (wuauserv) on 64-bit
# Windows 10, reset after a day, restart after a minute, then nothing;
# then as sc failure writes them, restart then reboot then nothing, and
# run a program at once.
RESTART_ONCE = hexbytes("80,51,01,00,00,00,00,00,00,00,00,00,03,00,00,00,14,00,00,00,"
                        "01,00,00,00,60,ea,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00")
REBOOT_SECOND = hexbytes("80,51,01,00,00,00,00,00,00,00,00,00,03,00,00,00,14,00,00,00,"
                         "01,00,00,00,60,ea,00,00,02,00,00,00,60,ea,00,00,00,00,00,00,00,00,00,00")
RUN_FIRST = hexbytes("00,00,00,00,00,00,00,00,00,00,00,00,01,00,00,00,14,00,00,00,03,00,00,00,e8,03,00,00")


def failure_actions(value, command=None):
    """win_reg_stat's answer for the service's key."""
    properties = {"ImagePath": {"type": "REG_EXPAND_SZ", "value": "server.exe -service", "raw_value": "server.exe -service"},
                  "FailureActions": {"type": "REG_BINARY", "value": value, "raw_value": [f"0x{b:02x}" for b in value]}}
    if command:
        properties["FailureCommand"] = {"type": "REG_SZ", "value": command, "raw_value": command}
    return {"exists": True, "sub_keys": [], "properties": properties}


def hung(key=None):
    """A host whose service hangs in StopPending, its run ending with 1056,
    until its process is ended; then started as process 5120. Each wait
    reads 16 times (retries: 15); the 33rd read is the services of its
    process."""
    answers = {STAT: [BEFORE, stat("TASK_STATE_READY", "2026-12-21T10:00:00", 1056)],
               SERVICE: services(*["stop_pending"] * 33, "stopped") + [service("started", 5120)]}
    if key:
        answers[REG] = [key]
    return answers


HUNG_WAIT = RESTART + [STAT] + [SERVICE] * 16 + [SERVICE] * 16 + [SERVICE]
HUNG_READ = HUNG_WAIT + [REG]
HUNG_ENDED = HUNG_READ + [COMMAND, SERVICE, "ansible.windows.win_service", SERVICE]


def installed(answers=None, task=BEFORE):
    """A host's answers once the install has read the package's task
    (there, by default), then the scenario's."""
    answers = answers or {}
    return {**answers, STAT: [task] + answers.get(STAT, [])}


class Host(NamedTuple):
    """One host of a run: what its modules answer, what it must be sent
    after the first contact (win_ping), the reason the table gives it and
    a pattern for what that rests on, and the task whose failure was
    caught for it, if any."""
    name: str
    answers: dict           # module: [answer, ...]
    calls: list             # the modules it must be sent after win_ping, in order
    reason: str = "ok"
    says: str = ""
    caught: str = None
    reach: dict = None      # {"off": True}, or {"lose_after": N}: see vnc.standin.reach
    changed: bool = None    # what the removal says


class Run(NamedTuple):
    name: str
    extra: dict             # -e
    hosts: list
    status: int             # what ansible-playbook ends with
    with_msi: bool = True
    group: str = "vnc_servers"
    check: bool = False     # --check
    limit: str = None       # --limit
    table: bool = True      # whether the run gets as far as its table
    argv: tuple = ()        # more of ansible-playbook's command line
    refused: bool = False   # Ansible refuses it before any play: an earlier run's report is left as it was


RESTART_ONLY = {"restart_now": True, "vnc_restart_wait_retries": 3, "vnc_restart_wait_delay": 0}
OK_STATUS = {PS: status_output("ok", "Running")}
STOPPED_STATUS = {PS: status_output("service not running", "Stopped", detail="uvnc_service is Stopped")}

RUNS = [
    Run("install", {}, [
        Host("first-install", installed(), INSTALL + DELETE, says=r"^installed \(msiexec 0\)$"),
        Host("upgrade", installed({"ansible.windows.win_package": [{"changed": True, "rc": 0}]}), INSTALL + DELETE),
        # The real module says failed: false beside an rc it expects.
        Host("install-pending-restart", installed({"ansible.windows.win_package": [{
            "changed": True, "rc": 3010, "reboot_required": True, "failed": False}]}), INSTALL + DELETE,
             says=r"msiexec 3010"),
        Host("install-fails", {"ansible.windows.win_package": [{"failed": True, "rc": 1603,
                                                                "msg": "unexpected rc from install: 1603"}]},
             INSTALL[:2] + DELETE, "install failed", "1603", "vnc-restart is installed"),
        Host("task-deleted-by-hand", installed(task=MISSING), INSTALL + [COMMAND] + DELETE,
             says="task put back by a repair"),
        Host("repair-fails", installed({COMMAND: [{"failed": True, "rc": 1603, "msg": "non-zero return code"}]},
                                       task=MISSING),
             INSTALL + [COMMAND] + DELETE, "repair failed", "non-zero return code",
             "A task that is missing is put back by a repair"),
        # Installed with NOTASK=1 before, which the package remembers: no
        # task of its own, and none to repair.
        Host("installed-with-notask", installed({REG: [{"exists": True, "type": "REG_SZ", "value": "1", "raw_value": "1"}]},
                                                task=MISSING),
             INSTALL + DELETE, says=r"^installed \(msiexec 0\), NOTASK=1: the task is the administrator's$"),
    ], 2),
    Run("no MSI beside the playbook", {}, [
        Host("msi-absent", {}, INSTALL[:1] + DELETE, "copy failed", "Could not find", "The MSI is on the host"),
    ], 2, with_msi=False),
    # The restart alone needs no MSI beside the playbook.
    Run("restart now", RESTART_ONLY, [
        Host("ends-running", {STAT: [BEFORE, STILL, DONE], SERVICE: services("started")},
             RESTART + [STAT] * 2 + [SERVICE], says=r"^restarted: process 1200, now 3480$"),
        Host("ends-stopped", {STAT: [BEFORE, DONE], SERVICE: services("stopped")},
             RESTART + [STAT, SERVICE], "not restarted", r"uvnc_service is stopped after the restart",
             "The VNC server runs after the restart"),
        # Each pending read is read again: five of them, then running.
        Host("through-pending-states", {STAT: [BEFORE, DONE], SERVICE: services(
                "stop_pending", "stop_pending", "start_pending", "start_pending", "start_pending", "started")},
             RESTART + [STAT] + [SERVICE] * 6),
        # A stop refused: the run ends with 0, the service runs as before.
        Host("same-process", {STAT: [BEFORE, DONE], SERVICE: services("started", pid=1200)},
             RESTART + [STAT, SERVICE], "not restarted", r"runs as process 1200, as before the run \(1200\)",
             "The VNC server runs as a new process"),
        # The first read after the start still shows last night's run.
        Host("first-read-is-last-nights", {STAT: [stat("TASK_STATE_READY", "2026-12-20T04:00:00", 1060),
                                                  stat("TASK_STATE_READY", "2026-12-20T04:00:00", 1060), DONE],
                                           SERVICE: services("started")},
             RESTART + [STAT] * 2 + [SERVICE]),
        Host("ready-with-267009", {STAT: [BEFORE, stat("TASK_STATE_READY", "2026-12-21T10:00:00", RUNNING), DONE],
                                   SERVICE: services("started")},
             RESTART + [STAT] * 2 + [SERVICE]),
        Host("ends-with-1060", {STAT: [BEFORE, stat("TASK_STATE_READY", "2026-12-21T10:00:00", 1060)],
                                SERVICE: services("started")},
             RESTART + [STAT, SERVICE], "run failed", "ended with 1060", "Its run ended with 0"),
        Host("never-ends", {STAT: [BEFORE, STILL]}, RESTART + [STAT] * 4, "still running", "",
             "Wait for that run to end"),
        Host("no-task", {STAT: [MISSING]}, [STAT], "task missing", "no task 'Restart VNC server'", "The task is there"),
        # Hung in StopPending, and nothing asked to end it.
        Host("hung-left", {STAT: [BEFORE, stat("TASK_STATE_READY", "2026-12-21T10:00:00", 1056)],
                           SERVICE: services("stop_pending")},
             RESTART + [STAT] + [SERVICE] * 16, "not restarted", "stop_pending after the restart",
             "The VNC server runs after the restart"),
    ], 2, with_msi=False),
    Run("install, then restart", {**RESTART_ONLY, "install": True}, [
        Host("installed-and-restarted", installed({STAT: [BEFORE, DONE], SERVICE: services("started")}),
             INSTALL + DELETE + RESTART + [STAT, SERVICE]),
        # Where the install failed, nothing is restarted.
        Host("install-fails-no-restart", {"ansible.windows.win_package": [{"failed": True, "rc": 1603, "msg": "rc 1603"}]},
             INSTALL[:2] + DELETE, "install failed", "1603", "vnc-restart is installed"),
    ], 2),
    # Hung in StopPending (its stop unanswered, vnc-restart's sc start
    # refused with 1056), and asked to end it: 60 s after the run (15
    # reads, then 15 more), its process ended, the service started.
    Run("a hung service, ended on request", {**RESTART_ONLY, "vnc_restart_stop_hung": True}, [
        # No failure actions in its key.
        Host("hung-ended", hung(), HUNG_ENDED, says=r"^restarted: process 1200 ended after 60 s in StopPending, now 5120$"),
        # Its recovery restarts the service, which is what is done anyway.
        Host("hung-recovery-restarts", hung(failure_actions(RESTART_ONCE)), HUNG_ENDED),
        # Which action a failure takes depends on the failures before it.
        Host("hung-recovery-reboots", hung(failure_actions(REBOOT_SECOND)), HUNG_READ, "not restarted",
             r"its recovery would restart the computer \(failure action 2 of 3\), so process 1200 was not ended",
             "Its end would neither restart the computer nor run a program"),
        Host("hung-recovery-runs", hung(failure_actions(RUN_FIRST, command=r"C:\Tools\page-on-call.cmd")),
             HUNG_READ, "not restarted",
             r"its recovery would run C:\\Tools\\page-on-call.cmd \(failure action 1 of 1\)",
             "Its end would neither restart the computer nor run a program"),
        Host("hung-recovery-unreadable", hung(failure_actions(REBOOT_SECOND[:36])), HUNG_READ, "not restarted",
             r"its failure actions could not be read \(3 from byte 20, in 36 bytes\)",
             "Its end would neither restart the computer nor run a program"),
        Host("hung-shared", {STAT: [BEFORE, stat("TASK_STATE_READY", "2026-12-21T10:00:00", 1056)],
                             SERVICE: services(*["stop_pending"] * 32) + [{"exists": True, "services": [
                                 {"name": "uvnc_service", "state": "stop_pending", "process_id": 1200},
                                 {"name": "other_service", "state": "started", "process_id": 1200}]}]},
             RESTART + [STAT] + [SERVICE] * 33, "not restarted", "process 1200 runs other_service too",
             "Its process runs no other service"),
        # Slow, not hung: stopped by itself within the 60 s, then started.
        Host("stopped-late", {STAT: [BEFORE, stat("TASK_STATE_READY", "2026-12-21T10:00:00", 1056)],
                              SERVICE: services(*["stop_pending"] * 20, "stopped") + [service("started", 5120)]},
             RESTART + [STAT] + [SERVICE] * 21 + ["ansible.windows.win_service", SERVICE],
             says=r"^restarted: process 1200, now 5120$"),
    ], 2, with_msi=False),
    Run("status", {"status": True}, [
        Host("status-ok", OK_STATUS, [PS]),
        # Judged at the end, on the controller, for every host at once.
        Host("status-stopped", STOPPED_STATUS, [PS], "service not running", "uvnc_service is Stopped"),
        # The service runs, and still the run failed: not Ok.
        Host("status-failed-run", {PS: status_output("last result not 0", "Running", "0x80070002 (2147942402)")},
             [PS], "last result not 0"),
        # Installed today, its task waiting for its first night: nothing to do.
        Host("status-new", {PS: status_output("not run yet", "Running", "0x41303 (267011)",
                                              "installed today, first run 2026-12-22T03:00:00Z")},
             [PS], "not run yet", "first run"),
        Host("status-bare", {PS: [{"output": [{
                "Reason": "not installed", "Ok": False, "Version": "not installed", "Task": "missing", "Started": None,
                "LastRun": None, "TaskResult": None, "LastResult": None, "Service": "not installed",
                "Detail": "no build under the UpgradeCode"}]}]},
             [PS], "not installed"),
        Host("status-script-fails", {PS: [{"failed": True, "msg": "Cannot index into a null array."}]},
             [PS], "status failed", "null array", "What vnc-restart left on the host"),
    ], 2),
    # The status only reads: --check must not skip it.
    Run("status in check mode", {"status": True}, [Host("checked-ok", OK_STATUS, [PS])], 0, check=True),
    Run("removal", {"vnc_restart_state": "absent"}, [
        Host("no-build", {PS: removed("none", "none", "none")}, [PS], says="products none", changed=False),
        Host("two-builds", {PS: removed(f"{A}, {B}", "removed with the product: x", "none")}, [PS], changed=True),
        # Each thing removed alone makes the host changed.
        Host("only-a-left-task", {PS: removed("none", "removed: x, left by an earlier build", "none")}, [PS],
             changed=True),
        Host("only-the-logs", {PS: removed("none", "none", r"removed: C:\ProgramData\vnc-restart")}, [PS],
             changed=True),
        # The script throws when msiexec fails; win_powershell fails then.
        Host("msiexec-fails", {PS: [{
                "failed": True, "msg": f"msiexec /x {A} ended with 1603; see C:\\Windows\\Temp\\vnc-restart-uninstall.log"}]},
             [PS], "uninstall failed", "ended with 1603", "vnc-restart, its task and its log folder are gone"),
    ], 2),
    Run("an inventory without the group", {}, [Host("elsewhere", {}, [], "-")], 2, group="others", table=False),

    # ---- the kinds of week, and what Ansible makes of each
    # An ordinary Monday (Deploy-VncRestart.Tests.ps1 has it whole, 300
    # machines, with the status script's own judging): the 5 whose service
    # is stopped and the 15 at a site that is off as they are, the 280
    # that are fine at a tenth (21 restarted at 04:00, 5 started this
    # morning, 2 installed today), since 300 hosts take Ansible some 100 s
    # here. Exactly the 5 need action.
    Run("an ordinary Monday", {"status": True, "vnc_restart_batch": 10},
        [Host(f"ran-{i:02}", OK_STATUS, [PS]) for i in range(21)]
        + [Host(f"booted-{i}", {PS: status_output("ok", "Running", "0x0 (0)", "process 1200, started 1.9 h ago")},
                [PS], says="1.9 h ago") for i in range(5)]
        + [Host(f"new-{i}", {PS: status_output("not run yet", "Running", "0x41303 (267011)", "installed today")},
                [PS], "not run yet") for i in range(2)]
        + [Host(f"stopped-{i}", STOPPED_STATUS, [PS], "service not running", "uvnc_service is Stopped") for i in range(5)]
        + [Host(f"site-b-{i:02}", {}, [], "unreachable", reach=OFF) for i in range(15)], 2),
    Run("status: every host well", {"status": True}, [
        Host("well-1", OK_STATUS, [PS]), Host("well-2", OK_STATUS, [PS]),
    ], 0),
    # Ansible's own 4: a host was unreachable, and nothing failed the run.
    Run("status: only hosts that are off", {"status": True}, [
        Host("laptop-off", {}, [], "unreachable", "Max retries exceeded", reach=OFF),
        Host("answers", OK_STATUS, [PS]),
    ], 4),
    # A host that needs action beside one that is off: 2, not Ansible's 4.
    Run("status: trouble, and a host that is off", {"status": True}, [
        Host("off", {}, [], "unreachable", "Max retries exceeded", reach=OFF),
        Host("stopped", STOPPED_STATUS, [PS], "service not running"),
        Host("fine", OK_STATUS, [PS]),
    ], 2),
    # A first batch all off ends nothing: every host that answers is read.
    Run("status in batches, the first all off", {"status": True, "vnc_restart_batch": 2}, [
        Host("off-1", {}, [], "unreachable", reach=OFF), Host("off-2", {}, [], "unreachable", reach=OFF),
        Host("read-1", OK_STATUS, [PS]), Host("read-2", STOPPED_STATUS, [PS], "service not running"),
    ], 2),
    Run("install in batches, the first all off", {"vnc_restart_batch": 1}, [
        Host("install-off", {}, [], "unreachable", reach=OFF),
        Host("installed-after", installed(), INSTALL + DELETE),
    ], 4),
    # A batch whose every host fails, and a host off: the rest go on, and
    # the run ends with 2 (Ansible alone would stop there, and say 4).
    Run("restart in batches, a batch all failing, a host off", {**RESTART_ONLY, "vnc_restart_batch": 2}, [
        Host("fails-1", {STAT: [BEFORE, stat("TASK_STATE_READY", "2026-12-21T10:00:00", 1060)],
                         SERVICE: services("started")}, RESTART + [STAT, SERVICE], "run failed", "1060",
             "Its run ended with 0"),
        Host("fails-2", {STAT: [BEFORE, stat("TASK_STATE_READY", "2026-12-21T10:00:00", 1060)],
                         SERVICE: services("started")}, RESTART + [STAT, SERVICE], "run failed", "1060",
             "Its run ended with 0"),
        Host("restart-off", {}, [], "unreachable", reach=OFF),
        Host("restarted-after", {STAT: [BEFORE, DONE], SERVICE: services("started")}, RESTART + [STAT, SERVICE]),
    ], 2, with_msi=False),
    # Answered, then stopped answering as the restart began (after three
    # calls: the probe, the task, the service): its step may be done.
    Run("restart: a session lost on the way", RESTART_ONLY, [
        Host("lost", {STAT: [BEFORE, DONE], SERVICE: services("started")}, [STAT, SERVICE], "session lost",
             "Read timed out", "Restart it now", reach={"lose_after": 3}),
        Host("kept", {STAT: [BEFORE, DONE], SERVICE: services("started")}, RESTART + [STAT, SERVICE]),
    ], 2, with_msi=False),
    Run("status: a session lost on the way", {"status": True}, [
        Host("lost-status", OK_STATUS, [], "session lost", "Read timed out", "What vnc-restart left on the host",
             reach={"lose_after": 1}),
        Host("kept-status", OK_STATUS, [PS]),
    ], 2),
    # A host that answers but runs no module: Ansible 2.14's PowerShell
    # wrapper refused, as on a host whose sessions run in constrained
    # language mode (its first .NET call is a method that mode refuses).
    Run("status: a host where no module runs", {"status": True}, [
        Host("constrained", {PING: [{"failed": True, "msg": "Cannot invoke method. Method invocation is supported "
                                     "only on core types in this language mode."}]},
             [], "ping failed", "language mode", "The host answers"),
        Host("full", OK_STATUS, [PS]),
    ], 2),
    # No host answers: Ansible ends the run after the first contact, with
    # its 4, before any table; the report of an earlier run is gone.
    Run("every host off", {"status": True}, [
        Host("all-off-1", {}, [], "unreachable", reach=OFF), Host("all-off-2", {}, [], "unreachable", reach=OFF),
    ], 4, table=False),
    # Ansible's codes for what is no host's state; the report file tells
    # them from a judged run's.
    Run("a variables file Ansible cannot parse", {"status": True}, [Host("parse", OK_STATUS, [], "-")], 4,
        table=False, argv=("-e", "@broken.yml"), refused=True),
    Run("an option Ansible cannot read", {"status": True}, [Host("option", OK_STATUS, [], "-")], 2,
        table=False, argv=("--forks", "ten"), refused=True),
    Run("a variables file that is not there", {"status": True}, [Host("absent", OK_STATUS, [], "-")], 1,
        table=False, argv=("-e", "@no-such.yml"), refused=True),
    # Read only once the plays have begun: the earlier report is gone.
    Run("a batch size Ansible cannot read", {"status": True, "vnc_restart_batch": "ten"},
        [Host("batch", OK_STATUS, [], "-")], 250, table=False),

    # The brake: two hosts a batch, none after a batch with a failure.
    Run("a rollout that stops at its first failure", {"vnc_restart_batch": 2, "vnc_restart_max_failures": 0}, [
        Host("first-fails", {"ansible.windows.win_package": [{"failed": True, "rc": 1603,
                                                              "msg": "unexpected rc from install: 1603"}]},
             INSTALL[:2] + DELETE, "install failed", "1603", "vnc-restart is installed"),
        Host("first-installs", installed(), INSTALL + DELETE),
        Host("not-started-1", installed(), [], "not started", r"1 host\(s\) failed, more than vnc_restart_max_failures 0"),
        Host("not-started-2", installed(), [], "not started"),
    ], 2),
    Run("a rollout within its brake", {"vnc_restart_batch": 1, "vnc_restart_max_failures": 1}, [
        Host("one-fails", {"ansible.windows.win_package": [{"failed": True, "rc": 1603, "msg": "rc 1603"}]},
             INSTALL[:2] + DELETE, "install failed", "rc 1603", "vnc-restart is installed"),
        Host("goes-on", installed(), INSTALL + DELETE),
    ], 2),
    # A subset: its hosts, and only they, judged (the table's play runs
    # on those hosts, where one on localhost would be left out).
    Run("status under --limit", {"status": True}, [
        Host("in-pilot", OK_STATUS, [PS]), Host("also-in-pilot", STOPPED_STATUS, [PS], "service not running"),
        Host("not-in-pilot", STOPPED_STATUS, None, None),
    ], 2, limit="in-pilot,also-in-pilot"),
]


def what_matters(top, deploy, version):
    """For each module, a check of the arguments a call must carry,
    whatever scenario sent it."""
    msi = MSI.format(version=version)
    with open(os.path.join(deploy, "Get-VncRestartStatus.ps1"), encoding="utf-8") as f:
        status_script = f.read().rstrip()
    with open(os.path.join(deploy, "vnc-restart-task.xml"), encoding="utf-8") as f:
        definition = f.read().rstrip()
    with open(os.path.join(deploy, "Uninstall-VncRestart.ps1"), encoding="utf-8") as f:
        removal_script = f.read().rstrip()
    task = project.task_name(top)
    return {
        PING: lambda a: not a or a == {"data": "pong"},
        "ansible.windows.win_copy": lambda a: a.get("src") == msi and a.get("dest") == rf"C:\Windows\Temp\{msi}",
        "ansible.windows.win_package": lambda a: a.get("path") == rf"C:\Windows\Temp\{msi}" and a.get("state") == "present",
        "ansible.windows.win_file": lambda a: a == {"path": rf"C:\Windows\Temp\{msi}", "state": "absent"},
        STAT: lambda a: a.get("name") == task,
        COMMAND: lambda a: a.get("_raw_params") in (
            f'schtasks.exe /Run /TN "{task}"',
            rf"msiexec.exe /fa C:\Windows\Temp\{msi} /qn /norestart /l*v C:\Windows\Temp\vnc-restart-repair.log") or
        re.fullmatch(r"taskkill\.exe /PID 1200 /T /F", a.get("_raw_params", "")) is not None,
        # The package's key for NoTask, or the service's, whole.
        REG: lambda a: a in ({"path": r"HKLM:\SOFTWARE\vnc-restart", "name": "NoTask"},
                             {"path": r"HKLM:\SYSTEM\CurrentControlSet\Services\uvnc_service"}),
        # By name, or every service (those of a hung service's process).
        SERVICE: lambda a: a.get("name") in ("uvnc_service", None),
        "ansible.windows.win_service": lambda a: a.get("name") == "uvnc_service" and a.get("state") == "started",
        PS: lambda a: (a.get("script") == status_script and a.get(
            "parameters") == {"TaskName": task, "Xml": definition}) or (
            a.get("script") == removal_script and a.get("parameters") == {"TaskName": task}),
    }


class Played(NamedTuple):
    """What one ansible-playbook run did."""
    status: int
    failures: dict          # host: (the first task that failed for it, caught or not, and its message)
    changed: dict           # host: {task: changed}
    calls: list             # what the stand-in modules recorded
    shown: dict             # task: the message it showed (the report's, once)
    report: object          # the report file's lines, or None
    output: str


def run_play(run, playbook_dir, work, docs_path, env):
    """One ansible-playbook run: its hosts, each with an interpreter of its
    own that tells the stand-ins whose answers to give, over a connection
    that answers as the scenario says; a report file from an earlier run
    beside it, which the run must remove, and write again if it gets as
    far as its table."""
    here = os.path.join(work, re.sub(r"\W+", "-", run.name))
    os.makedirs(here)
    inventory = [f"[{run.group}]"]
    for host in run.hosts:
        python = os.path.join(here, "python-" + host.name)
        with open(python, "w") as f:
            f.write(f"#!/bin/sh\nVNC_HOST={host.name} exec /usr/bin/python3 \"$@\"\n")
        os.chmod(python, 0o755)
        inventory.append(f"{host.name} ansible_connection=vnc.standin.reach ansible_python_interpreter={python}")
    with open(os.path.join(here, "hosts.ini"), "w") as f:
        f.write("\n".join(inventory) + "\n")
    with open(os.path.join(here, "scenario.json"), "w") as f:
        json.dump({h.name: {**h.answers, "reach": h.reach or {}} for h in run.hosts}, f)
    record = os.path.join(here, "calls.jsonl")
    report = os.path.join(here, "report.tsv")
    with open(report, "w", encoding="utf-8") as f:
        f.write("an earlier run's report\n")
    argv = ["ansible-playbook", "-i", os.path.join(here, "hosts.ini"),
            os.path.join(playbook_dir, "vnc-restart.yml"), "-e", json.dumps({**run.extra, "vnc_restart_report": report})]
    if run.check:
        argv.append("--check")
    if run.limit:
        argv += ["--limit", run.limit]
    argv += list(run.argv)
    with open(os.path.join(here, "broken.yml"), "w", encoding="utf-8") as f:
        f.write("vnc_restart_batch: [\n")
    r = subprocess.run(argv, capture_output=True, text=True, check=False, cwd=here, env=dict(
        env, ANSIBLE_COLLECTIONS_PATH=STANDINS,
        ANSIBLE_STDOUT_CALLBACK="json", VNC_MODULE_DOCS=docs_path, VNC_RECORD=record,
        VNC_SCENARIO=os.path.join(here, "scenario.json"), VNC_PLAYBOOK_DIR=playbook_dir))
    failures, changed, shown = {}, {}, {}
    with open(os.path.join(playbook_dir, "vnc-restart.yml"), encoding="utf-8") as f:
        ignored = {t.get("name") for _, t in tasks_of(yaml.safe_load(f)) if t.get("ignore_errors")}
    try:
        plays = json.loads(r.stdout)["plays"]
    except ValueError:
        plays = []
    for play in plays:
        for task in play["tasks"]:
            name = task["task"]["name"]
            for host, result in task["hosts"].items():
                # The report's failure is the run's, on whichever host ran it.
                if (result.get("failed") or result.get("unreachable")) and name not in ignored \
                        and host not in failures and name != "Nothing needs doing":
                    failures[host] = (name, result.get("msg", ""))
                changed.setdefault(host, {})[name] = result.get("changed")
                if "msg" in result and name not in shown:
                    shown[name] = result["msg"]
    calls = []
    if os.path.exists(record):
        with open(record, encoding="utf-8") as f:
            calls = [json.loads(line) for line in f]
    lines = None
    if os.path.exists(report):
        with open(report, encoding="utf-8") as f:
            lines = f.read().splitlines()
    return Played(r.returncode, failures, changed, calls, shown, lines, (r.stdout + r.stderr)[-4000:])


DEPLOY = os.path.join(project.TOP, "deploy")


@pytest.fixture(scope="module")
def plays():
    with open(os.path.join(DEPLOY, "vnc-restart.yml"), encoding="utf-8") as f:
        return yaml.safe_load(f)


@pytest.fixture(scope="module")
def work():
    with tempfile.TemporaryDirectory(prefix="vnc-playbook-") as work:
        yield work


@pytest.fixture(scope="module")
def env(work):
    # Every Ansible command here, ansible-doc's too, keeps its files in
    # work, never in HOME. (The hosts are local, so their "remote" temp is
    # here too.)
    return dict(os.environ, ANSIBLE_LOCAL_TEMP=os.path.join(work, "tmp"), ANSIBLE_HOME=work,
                ANSIBLE_REMOTE_TEMP=os.path.join(work, "remote-tmp"),
                ANSIBLE_NOCOLOR="1", ANSIBLE_DEPRECATION_WARNINGS="false")


@pytest.fixture(scope="module")
def modules(plays):
    return sorted({m for _, t in tasks_of(plays) if (m := module_of(t)) and not m.startswith("ansible.builtin.")})


@pytest.fixture(scope="module")
def docs(modules, env):
    """The real modules' documentation, before the stand-ins shadow them."""
    r = subprocess.run(["ansible-doc", "-j", *modules], capture_output=True, text=True, env=env, check=False)
    return {name: d["doc"] for name, d in json.loads(r.stdout or "{}").items()}


def test_every_module_the_playbook_calls_is_documented(modules, docs):
    assert set(docs) == set(modules), sorted(set(modules) - set(docs))


def test_every_option_is_documented_with_a_documented_value_and_not_deprecated(plays, docs):
    problems = []
    for _, task in tasks_of(plays):
        module = module_of(task)
        if module is None:
            problems.append(f"{task.get('name')}: one module expected")
        elif module in docs and isinstance(task[module], dict):
            check_options(f"{task.get('name')}: {module}", task[module], docs[module].get("options", {}), problems)
    assert not problems, "\n".join(problems)


@pytest.fixture(scope="module")
def runs(docs, work, env):
    """Every run's play, side by side (each mostly waits for Ansible's
    processes): {run's name: Played}."""
    version = project.version()
    docs_path = os.path.join(work, "docs.json")
    with open(docs_path, "w") as f:
        json.dump({name: d.get("options", {}) for name, d in docs.items()}, f)
    # The playbook's folder as the release has it, the MSI beside it or
    # not.
    folders = {}
    for with_msi in (True, False):
        folder = os.path.join(work, "deploy-with-msi" if with_msi else "deploy")
        shutil.copytree(DEPLOY, folder)
        if with_msi:
            with open(os.path.join(folder, MSI.format(version=version)), "wb") as f:
                f.write(b"stands in for the MSI")
        folders[with_msi] = folder
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(RUNS)) as pool:
        done = list(pool.map(lambda run: run_play(run, folders[run.with_msi], work, docs_path, env), RUNS))
    return {run.name: result for run, result in zip(RUNS, done)}


@pytest.fixture(scope="module")
def matters():
    return what_matters(project.TOP, DEPLOY, project.version())


def table_of(played):
    """The report's table, {host: (reason, detail)}, as the run showed it."""
    rows = played.shown.get("Every host, with its reason") or []
    return {row.split(": ", 1)[0]: tuple((row.split(": ", 1)[1].split(": ", 1) + [""])[:2]) for row in rows}


@pytest.mark.parametrize("run", RUNS, ids=[r.name for r in RUNS])
def test_the_run_ends_with_its_status(runs, run, expect):
    played = runs[run.name]
    expect(played.status == run.status, f"ansible-playbook ends with {played.status}, where {run.status}",
           played.output)
    judged = [h.name for h in run.hosts if h.reason is not None]
    if run.table:
        # Every host of the run, and only those, in the inventory's order.
        expect(list(table_of(played)) == judged, "the table names every host of the run", played.shown)
        expect(played.report == [f"{h}\t{r}\t{d}" for h, (r, d) in table_of(played).items()],
               "the report file is the table, a line a host", played.report)
    elif run.refused:
        # So a scheduler deletes it before each run itself.
        expect(played.report == ["an earlier run's report"], "the earlier run's report, as it was", played.report)
    else:
        expect(not table_of(played), "no table", played.shown)
        expect(played.report is None, "the earlier run's report is gone, and no other written", played.report)


def test_the_status_ends_with_every_hosts_reason_and_the_count(runs):
    """One table, the inventory's order, and the count by reason, after
    every host has been read."""
    shown = runs["status"].shown
    assert shown.get("Every host, with its reason") == [
        "status-ok: ok: process 1200, started 6 h ago",
        "status-stopped: service not running: uvnc_service is Stopped",
        "status-failed-run: last result not 0: process 1200, started 6 h ago",
        "status-new: not run yet: installed today, first run 2026-12-22T03:00:00Z",
        "status-bare: not installed: no build under the UpgradeCode",
        "status-script-fails: status failed: Cannot index into a null array."], shown
    assert shown.get("The count by reason") == ["1  last result not 0", "1  not installed", "1  not run yet", "1  ok",
                                                "1  service not running", "1  status failed"], shown
    assert shown.get("Nothing needs doing", "").startswith("4 host(s) need action: status-stopped: service not running"), shown


def test_the_monday_names_exactly_the_five(runs):
    played = runs["an ordinary Monday"]
    assert played.shown.get("Nothing needs doing") == "5 host(s) need action: " + "; ".join(
        f"stopped-{i}: service not running: uvnc_service is Stopped" for i in range(5)), played.shown
    assert played.shown.get("The count by reason") == ["2  not run yet", "26  ok", "5  service not running",
                                                       "15  unreachable"], played.shown


def test_a_run_that_needs_nothing_says_so(runs):
    """The last line a scheduler reads, for a week with a laptop off."""
    assert runs["status: only hosts that are off"].shown.get("Nothing needs doing") == \
        "2 host(s): none needs action (1 unreachable)"


SCENARIOS = [(run, host) for run in RUNS for host in run.hosts if host.reason not in (None, "-")]


@pytest.mark.parametrize("run,host", SCENARIOS, ids=[f"{r.name}, {h.name}" for r, h in SCENARIOS])
def test_a_host(runs, matters, expect, run, host):
    played = runs[run.name]
    mine = [c for c in played.calls if c["host"] == host.name]
    sent = [c["module"] for c in mine]
    # Every host is tried once first; one that does not answer, nothing more.
    want = ([] if host.reach == OFF else [PING]) + host.calls
    expect(sent == want, "the modules it is sent, in order", {"sent": sent, "want": want})
    wrong = [c for c in mine if not matters[c["module"]](c["args"])]
    expect(not wrong, "each with what it must carry", wrong)
    if run.table:
        reason, detail = table_of(played).get(host.name, (None, None))
        expect(reason == host.reason and re.search(host.says, detail or "") is not None,
               f"the table gives it '{host.reason}', resting on /{host.says}/", (reason, detail))
    caught = played.failures.get(host.name, (None, ""))[0]
    expect(caught == (host.caught or ("The host answers" if host.reach == OFF else None)),
           f"the task that failed for it is '{host.caught}'", played.failures.get(host.name))
    if host.changed is not None:
        said = played.changed.get(host.name, {}).get("vnc-restart, its task and its log folder are gone")
        expect(said is host.changed, f"the removal says changed={host.changed}", said)


def test_an_inventory_without_the_group_fails_naming_it(runs):
    played = runs["an inventory without the group"]
    assert played.failures.get("localhost", (None, ""))[0] == "The group vnc_servers has hosts" and \
        "no host in the group vnc_servers" in played.failures["localhost"][1], played.failures
