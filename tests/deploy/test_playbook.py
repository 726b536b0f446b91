"""deploy/vnc-restart.yml run end to end by ansible-playbook, on this
machine, with the Windows modules it calls replaced by stand-ins
(tests/deploy/ansible/collections: each checks its arguments against the real
module's documentation, records the call and answers from a scenario).

- Each option a task sets is one its module documents and does not
  deprecate, with a value among the documented choices (ansible-doc -j,
  offline, from the collections Debian's ansible ships).
- Each scenario is a host of the inventory, with its own answers: a first
  install, an upgrade, a failed install, a task deleted by hand (put back
  by a repair, and a repair that fails), no MSI beside the playbook; a
  restart that ends running, stopped, through START_PENDING, read between
  two fields (ready with 267009), with another result, or never; the
  status report for a running, a stopped and a bare machine; removal with
  no build, two, and msiexec failing; and an inventory without the group. What each host
  was sent (module by module, with the arguments that matter) and how the
  play ended for it (which task failed, and what it said) must be what the
  table says.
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
             "always", "args", "check_mode"}
RUNNING = 267009  # 0x41301, SCHED_S_TASK_RUNNING
MSI = "vnc-restart-{version}-win64.msi"
A = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"
B = "{11111111-2222-3333-4444-555555555555}"


def tasks_of(plays):
    """Every task of every play, blocks opened, each with its play."""
    def walk(tasks, play):
        for task in tasks or []:
            if "block" in task:
                yield from walk(task["block"], play)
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


def services(*states, pid=3480):
    """win_service_info's answers: the service before the run (process
    1200), then at each read after it."""
    return [{"exists": True, "services": [{"name": "uvnc_service", "state": "started", "process_id": 1200}]}] + [
        {"exists": True, "services": [{"name": "uvnc_service", "state": s, "process_id": pid if s == "started" else 0}]}
        for s in states]


def removed(products, task, logs):
    """What Uninstall-VncRestart.ps1 outputs."""
    return [{"output": [{"Task": task, "Logs": logs, "Products": products}]}]


def status_output(reason, service, result="0x0 (0)", detail="process 1200, started 6 h ago"):
    """What Get-VncRestartStatus.ps1 outputs."""
    return [{"output": [{"Reason": reason, "Ok": reason in ("ok", "not run yet"), "Version": "1.3.0", "Task": "as shipped",
                         "Started": "2026-12-21T03:00:03Z", "LastRun": "2026-12-21T03:00:02Z", "TaskResult": 0,
                         "LastResult": result, "Service": service, "Detail": detail}]}]


STAT = "community.windows.win_scheduled_task_stat"
INSTALL = ["ansible.windows.win_copy", "ansible.windows.win_package", STAT]
REPAIR = ["ansible.windows.win_command"]
SERVICE = "ansible.windows.win_service_info"
RESTART = [STAT, SERVICE, "ansible.windows.win_command"]
REMOVE = ["ansible.windows.win_powershell"]


def installed(answers=None, task=BEFORE):
    """A host's answers once the install has read the package's task
    (there, by default), then the scenario's."""
    answers = answers or {}
    return {**answers, STAT: [task] + answers.get(STAT, [])}


class Host(NamedTuple):
    """One host of a run: what its modules answer, what it must be sent,
    and how the play must end for it."""
    name: str
    answers: dict         # module: [answer, ...]
    calls: list           # the modules it must be sent, in order
    failed_task: str = None  # the task that fails it; None: the play passes
    says: str = ""        # a pattern the failure's message must hold
    failure_on: str = None   # the host the failure is reported on, if another


class Run(NamedTuple):
    name: str
    extra: dict           # -e
    hosts: list
    with_msi: bool = True
    group: str = "vnc_servers"
    check: bool = False   # --check


RUNS = [
    Run("install", {}, [
        Host("first-install", installed(), INSTALL),
        Host("upgrade", installed({"ansible.windows.win_package": [{"changed": True, "rc": 0}]}), INSTALL),
        # The real module says failed: false beside an rc it expects.
        Host("install-pending-restart", installed({"ansible.windows.win_package": [{
            "changed": True, "rc": 3010, "reboot_required": True, "failed": False}]}), INSTALL),
        Host("install-fails", {"ansible.windows.win_package": [{"failed": True, "rc": 1603,
                                                                "msg": "unexpected rc from install: 1603"}]},
             INSTALL[:2], "vnc-restart is installed", "1603"),
        Host("task-deleted-by-hand", installed(task=MISSING), INSTALL + REPAIR),
        Host("repair-fails", installed({"ansible.windows.win_command": [{"failed": True, "rc": 1603,
                                                                         "msg": "non-zero return code"}]},
                                       task=MISSING),
             INSTALL + REPAIR, "A task that is missing is put back by a repair", "non-zero return code"),
    ]),
    Run("no MSI beside the playbook", {}, [
        Host("msi-absent", {}, INSTALL[:1], "The MSI is on the host", "Could not find"),
    ], with_msi=False),
    Run("restart now", {"restart_now": True, "vnc_restart_wait_retries": 3, "vnc_restart_wait_delay": 0}, [
        Host("ends-running", installed({STAT: [BEFORE, STILL, DONE], SERVICE: services("started")}),
             INSTALL + RESTART + [STAT] * 2 + [SERVICE]),
        Host("ends-stopped", installed({STAT: [BEFORE, DONE], SERVICE: services("stopped")}),
             INSTALL + RESTART + [STAT, SERVICE],
             "The VNC server runs after the restart", r"uvnc_service is stopped after the restart"),
        Host("through-start-pending", installed({STAT: [BEFORE, DONE], SERVICE: services("start_pending", "started")}),
             INSTALL + RESTART + [STAT] + [SERVICE] * 2),
        # A stop refused: the run ends with 0, the service runs as before.
        Host("same-process", installed({STAT: [BEFORE, DONE], SERVICE: services("started", pid=1200)}),
             INSTALL + RESTART + [STAT, SERVICE],
             "The VNC server runs as a new process", r"runs as process 1200, as before the run \(1200\)"),
        # The first read after the start still shows last night's run.
        Host("first-read-is-last-nights", installed({STAT: [stat("TASK_STATE_READY", "2026-12-20T04:00:00", 1060),
                                                            stat("TASK_STATE_READY", "2026-12-20T04:00:00", 1060), DONE],
                                                     SERVICE: services("started")}),
             INSTALL + RESTART + [STAT] * 2 + [SERVICE]),
        Host("ready-with-267009", installed({STAT: [BEFORE, stat("TASK_STATE_READY", "2026-12-21T10:00:00", RUNNING), DONE],
                                             SERVICE: services("started")}),
             INSTALL + RESTART + [STAT] * 2 + [SERVICE]),
        Host("ends-with-1060", installed({STAT: [BEFORE, stat("TASK_STATE_READY", "2026-12-21T10:00:00", 1060)],
                                          SERVICE: services("started")}),
             INSTALL + RESTART + [STAT, SERVICE],
             "Its run ended with 0", "ended with 1060"),
        Host("never-ends", installed({STAT: [BEFORE, STILL]}),
             INSTALL + RESTART + [STAT] * 4,
             "Wait for that run to end", ""),
    ]),
    Run("status", {"status": True}, [
        Host("status-ok", {"ansible.windows.win_powershell": status_output("ok", "Running")},
             ["ansible.windows.win_powershell"]),
        # Judged at the end, on the controller, for every host at once.
        Host("status-stopped", {"ansible.windows.win_powershell": status_output("service not running", "Stopped")},
             ["ansible.windows.win_powershell"], "Nothing needs doing", r"status-stopped: service not running",
             failure_on="localhost"),
        # The service runs, and still the run failed: not Ok.
        Host("status-failed-run", {"ansible.windows.win_powershell": status_output("last result not 0", "Running",
                                                                                   "0x80070002 (2147942402)")},
             ["ansible.windows.win_powershell"], "Nothing needs doing", r"status-failed-run: last result not 0",
             failure_on="localhost"),
        # Installed today, its task waiting for its first night: nothing to do.
        Host("status-new", {"ansible.windows.win_powershell": status_output(
                "not run yet", "Running", "0x41303 (267011)", "installed today, first run 2026-12-22T03:00:00Z")},
             ["ansible.windows.win_powershell"]),
        Host("status-bare", {"ansible.windows.win_powershell": [{"output": [{
                "Reason": "not installed", "Ok": False, "Version": "not installed", "Task": "missing", "Started": None,
                "LastRun": None, "TaskResult": None, "LastResult": None, "Service": "not installed",
                "Detail": "no build under the UpgradeCode"}]}]},
             ["ansible.windows.win_powershell"], "Nothing needs doing", "status-bare: not installed",
             failure_on="localhost"),
    ]),
    # The brake: two hosts a batch, none after a batch with a failure; the
    # hosts after it are sent nothing. (A batch whose every host fails
    # stops the play whatever the limit.)
    Run("a rollout that stops at its first failure", {"vnc_restart_batch": 2, "vnc_restart_max_fail_percentage": 0}, [
        Host("first-fails", {"ansible.windows.win_package": [{"failed": True, "rc": 1603,
                                                              "msg": "unexpected rc from install: 1603"}]},
             INSTALL[:2], "vnc-restart is installed", "1603"),
        # Ansible stops the play at the task where the limit is passed: the
        # rest of that batch stops there too, failing nothing.
        Host("first-installs", installed(), INSTALL[:2]),
        Host("not-started-1", installed(), []),
        Host("not-started-2", installed(), []),
    ]),
    # The status only reads: --check must not skip it.
    Run("status in check mode", {"status": True}, [
        Host("checked-ok", {"ansible.windows.win_powershell": status_output("ok", "Running")},
             ["ansible.windows.win_powershell"]),
    ], check=True),
    Run("removal", {"vnc_restart_state": "absent"}, [
        Host("no-build", {"ansible.windows.win_powershell": removed("none", "none", "none")}, REMOVE),
        Host("two-builds", {"ansible.windows.win_powershell": removed(f"{A}, {B}", "removed with the product: x", "none")},
             REMOVE),
        # The script throws when msiexec fails; win_powershell fails then.
        Host("msiexec-fails", {"ansible.windows.win_powershell": [{
                "failed": True, "msg": f"msiexec /x {A} ended with 1603; see C:\\Windows\\Temp\\vnc-restart-uninstall.log"}]},
             REMOVE, "vnc-restart, its task and its log folder are gone", "ended with 1603"),
    ]),
    Run("an inventory without the group", {}, [
        Host("elsewhere", {}, [], "The group vnc_servers has hosts", "no host in the group vnc_servers",
             failure_on="localhost"),
    ], group="others"),
]


def what_matters(top, deploy, version):
    """For each module, a check of the arguments a call must carry (the
    host's own calls, in order, for the loops), whatever scenario sent it."""
    msi = MSI.format(version=version)
    with open(os.path.join(deploy, "Get-VncRestartStatus.ps1"), encoding="utf-8") as f:
        status_script = f.read().rstrip()
    with open(os.path.join(deploy, "vnc-restart-task.xml"), encoding="utf-8") as f:
        definition = f.read().rstrip()
    with open(os.path.join(deploy, "Uninstall-VncRestart.ps1"), encoding="utf-8") as f:
        removal_script = f.read().rstrip()
    task = project.task_name(top)
    return {
        "ansible.windows.win_copy": lambda a: a.get("src") == msi and a.get("dest") == rf"C:\Windows\Temp\{msi}",
        "ansible.windows.win_package": lambda a: a.get("path") == rf"C:\Windows\Temp\{msi}" and a.get("state") == "present",
        "community.windows.win_scheduled_task_stat": lambda a: a.get("name") == task,
        "ansible.windows.win_command": lambda a: a.get("_raw_params") in (
            f'schtasks.exe /Run /TN "{task}"',
            rf"msiexec.exe /fa C:\Windows\Temp\{msi} /qn /norestart /l*v C:\Windows\Temp\vnc-restart-repair.log"),
        "ansible.windows.win_service_info": lambda a: a.get("name") == "uvnc_service",
        "ansible.windows.win_powershell": lambda a: (a.get("script") == status_script and a.get(
            "parameters") == {"TaskName": task, "Xml": definition}) or (
            a.get("script") == removal_script and a.get("parameters") == {"TaskName": task}),
    }


def run_play(run, playbook_dir, work, docs_path, env):
    """One ansible-playbook run: its hosts, each with an interpreter of its
    own that tells the stand-ins whose answers to give. Returns (status,
    {host: (failed task or None, message)}, [calls], output, {controller's
    task: what it showed})."""
    here = os.path.join(work, re.sub(r"\W+", "-", run.name))
    os.makedirs(here)
    inventory = [f"[{run.group}]"]
    for host in run.hosts:
        python = os.path.join(here, "python-" + host.name)
        with open(python, "w") as f:
            f.write(f"#!/bin/sh\nVNC_HOST={host.name} exec /usr/bin/python3 \"$@\"\n")
        os.chmod(python, 0o755)
        inventory.append(f"{host.name} ansible_connection=local ansible_python_interpreter={python}")
    with open(os.path.join(here, "hosts.ini"), "w") as f:
        f.write("\n".join(inventory) + "\n")
    with open(os.path.join(here, "scenario.json"), "w") as f:
        json.dump({h.name: h.answers for h in run.hosts}, f)
    record = os.path.join(here, "calls.jsonl")
    argv = ["ansible-playbook", "-i", os.path.join(here, "hosts.ini"),
            os.path.join(playbook_dir, "vnc-restart.yml")]
    if run.extra:
        argv += ["-e", json.dumps(run.extra)]
    if run.check:
        argv.append("--check")
    r = subprocess.run(argv, capture_output=True, text=True, check=False, cwd=here, env=dict(
        env, ANSIBLE_COLLECTIONS_PATH=STANDINS,
        ANSIBLE_STDOUT_CALLBACK="json", VNC_MODULE_DOCS=docs_path, VNC_RECORD=record,
        VNC_SCENARIO=os.path.join(here, "scenario.json"), VNC_PLAYBOOK_DIR=playbook_dir))
    outcome = {}
    try:
        plays = json.loads(r.stdout)["plays"]
    except ValueError:
        plays = []
    for play in plays:
        for task in play["tasks"]:
            for host, result in task["hosts"].items():
                if result.get("failed") and not result.get("ignore_errors") and host not in outcome:
                    outcome[host] = (task["task"]["name"], result.get("msg", ""))
    calls = []
    if os.path.exists(record):
        with open(record, encoding="utf-8") as f:
            calls = [json.loads(line) for line in f]
    # What the controller's tasks showed: {task: msg}.
    shown = {task["task"]["name"]: result.get("msg") for play in plays for task in play["tasks"]
             for host, result in task["hosts"].items() if host == "localhost" and "msg" in result}
    return r.returncode, outcome, calls, (r.stdout + r.stderr)[-3000:], shown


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
    """Every scenario's play, run side by side (each mostly waits for
    Ansible's processes): {run's name: (status, outcome, calls, output,
    shown)}."""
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


@pytest.mark.parametrize("run", RUNS, ids=[r.name for r in RUNS])
def test_the_play_ends_as_it_must(runs, run):
    status, _, _, out, _ = runs[run.name]
    expect_failure = any(h.failed_task for h in run.hosts)
    assert (status != 0) == expect_failure, \
        f"ansible-playbook ends with {status}, where {'a failure' if expect_failure else '0'}:\n{out}"


def test_the_status_ends_with_every_hosts_reason_and_the_count(runs):
    """One table, the inventory's order, and the count by reason, after
    every host has been read."""
    shown = runs["status"][4]
    assert shown.get("Every host, with its reason") == [
        "status-ok: ok", "status-stopped: service not running", "status-failed-run: last result not 0",
        "status-new: not run yet", "status-bare: not installed"], shown
    assert shown.get("The count by reason") == ["1  last result not 0", "1  not installed", "1  not run yet", "1  ok",
                                                "1  service not running"], shown


SCENARIOS = [(run, host) for run in RUNS for host in run.hosts]


@pytest.mark.parametrize("run,host", SCENARIOS, ids=[f"{r.name}, {h.name}" for r, h in SCENARIOS])
def test_a_host(runs, matters, expect, run, host):
    _, outcome, calls, out, _ = runs[run.name]
    mine = [c for c in calls if c["host"] == host.name]
    sent = [c["module"] for c in mine]
    expect(sent == host.calls, "the modules it is sent, in order", {"sent": sent, "want": host.calls})
    wrong = [c for c in mine if not matters[c["module"]](c["args"])]
    expect(not wrong, "each with what it must carry", wrong)
    failed, said = outcome.get(host.failure_on or host.name, (None, ""))
    expect(failed == host.failed_task and re.search(host.says, said or "", re.S) is not None,
           f"fails at '{host.failed_task}'" if host.failed_task else "passes",
           {"failed at": failed, "said": said, "out": out if failed != host.failed_task else ""})

