#!/usr/bin/env python3
"""The fleet recipes in deploy/, as far as this machine can take them.

- vnc-restart.yml passes ansible-playbook --syntax-check; each of its tasks
  names a module that exists, and every option it sets (and every key of
  a list of sub-options, a scheduled task's actions and triggers) is one
  the module documents and does not deprecate (ansible-doc -j gives them
  offline, from the collections Debian's ansible ships), with a value
  among the documented choices where there are any; its triggers start in
  the past;
- its wait for the run's end, its checks of the result and of the
  service, and its list of builds to uninstall are evaluated by Ansible
  itself (a probe play run on the controller) on canned results of
  win_scheduled_task_stat, win_service_info and win_shell;
- the task that each recipe makes (the playbook, Register-VncRestartTask.ps1,
  vnc-restart-task.xml) is read into one table of settings: schedule,
  program, account, run level, battery, time limit, instances. They must
  agree, and start on battery, keep running on it, and stop within an
  hour;
- vnc-restart-task.xml against the Task Scheduler schema as Microsoft
  documents it: the root and its namespace, the elements each parent may
  hold, and the values each may take (Wine's Task Scheduler accepts and
  ignores most of such a file, so it would prove little);
- in every .ps1, each parameter given to a cmdlet is one that cmdlet's
  documentation lists (the table below, from Microsoft's reference pages,
  with the common parameters). PowerShell itself cannot run here.

Usage: deploy_check.py [DEPLOY_DIR]
"""
import datetime
import json
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

import yaml

from tally import Tally

HERE = os.path.dirname(os.path.abspath(__file__))
# Keys of a task that are Ansible's own, not the module's.
TASK_KEYS = {"name", "when", "register", "until", "retries", "delay", "loop", "tags",
             "become", "ignore_errors", "changed_when", "failed_when", "vars", "notify"}
RUNNING = 267009  # 0x41301, SCHED_S_TASK_RUNNING


def module_doc(name, cache={}):  # pylint: disable=dangerous-default-value
    if name not in cache:
        r = subprocess.run(["ansible-doc", "-j", name], capture_output=True, text=True, check=False)
        doc = json.loads(r.stdout or "{}").get(name, {}).get("doc") if r.returncode == 0 else None
        cache[name] = doc
    return cache[name]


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


def task_named(plays, name):
    return next(t for play in plays for t in play.get("tasks", []) if t.get("name") == name)


def module_args(task):
    return next(v for k, v in task.items() if k not in TASK_KEYS)


# ---- the playbook's logic, evaluated by Ansible on canned results


def stat(status, run_time, result):
    return {"state": {"status": status, "last_run_time": run_time, "last_task_result": result}}


BEFORE = stat("TASK_STATE_READY", "2026-12-20T04:00:00", 0)
# (case, the stat after, whether the wait is over, whether the result is 0)
WAITS = [
    ("running", stat("TASK_STATE_RUNNING", "2026-12-21T10:00:00", RUNNING), False, False),
    ("ready but 267009", stat("TASK_STATE_READY", "2026-12-21T10:00:00", RUNNING), False, False),
    ("ready, the run time unchanged", stat("TASK_STATE_READY", "2026-12-20T04:00:00", 0), False, True),
    ("ready with 0", stat("TASK_STATE_READY", "2026-12-21T10:00:00", 0), True, True),
    ("ready with 1060", stat("TASK_STATE_READY", "2026-12-21T10:00:00", 1060), True, False),
]
# (case, win_service_info's services, whether the wait is over, whether it runs)
SERVICES = [
    ("started", [{"name": "uvnc_service", "state": "started"}], True, True),
    ("stopped", [{"name": "uvnc_service", "state": "stopped"}], True, False),
    ("still starting", [{"name": "uvnc_service", "state": "start_pending"}], False, False),
    ("still stopping", [{"name": "uvnc_service", "state": "stop_pending"}], False, False),
    ("not installed", [], True, False),
]
A = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"
B = "{11111111-2222-3333-4444-555555555555}"
# (case, win_shell's stdout_lines, the ProductCodes to uninstall)
BUILDS = [
    ("two builds", [A, B], [A, B]),
    ("none", [], []),
    ("one, with blanks and a stray line", ["  " + A + " ", "", "WARNING: something"], [A]),
]


def probe_tasks(plays):
    """An assert per canned case, each with the playbook's own expression
    and the answer it must give; named for the case."""
    wait = task_named(plays, "Wait for that run to end")["until"]
    result = task_named(plays, "Its run ended with 0")["ansible.builtin.assert"]["that"]
    settled = task_named(plays, "The VNC server's service, once it has left any pending state")["until"]
    runs = task_named(plays, "The VNC server runs after the restart")["ansible.builtin.assert"]["that"]
    loop = task_named(plays, "Each is uninstalled")["loop"]
    loop = re.fullmatch(r"\{\{(.*)\}\}", loop.strip(), re.S).group(1)

    def case(name, expr, want, variables):
        yes = f"({expr}) | bool" if isinstance(want, bool) else f"({expr}) == {json.dumps(want)}"
        that = yes if want is not False else f"not ({expr})"
        return {"name": name, "ansible.builtin.assert": {"that": [that], "quiet": True},
                "vars": variables, "ignore_errors": True}

    tasks = []
    for name, after, over, zero in WAITS:
        v = {"before": BEFORE, "after": after}
        tasks.append(case(f"the wait, {name}: over is {over}", wait, over, v))
        tasks.append(case(f"the result check, {name}: passes is {zero}", result, zero, v))
    for name, services, over, runs_ok in SERVICES:
        v = {"service": {"services": services}, "after": WAITS[3][1]}
        tasks.append(case(f"the service wait, {name}: over is {over}", settled, over, v))
        tasks.append(case(f"the service check, {name}: passes is {runs_ok}", runs, runs_ok, v))
    for name, lines, codes in BUILDS:
        tasks.append(case(f"the builds to uninstall, {name}: {codes}", loop, codes,
                          {"installed": {"stdout_lines": lines}}))
    return tasks


def run_probe(plays, work, env, check):
    tasks = probe_tasks(plays)
    probe = [{"hosts": "localhost", "connection": "local", "gather_facts": False,
              "vars": plays[0]["vars"], "tasks": tasks}]
    path = os.path.join(work, "probe.yml")
    with open(path, "w") as f:
        yaml.safe_dump(probe, f)
    r = subprocess.run(["ansible-playbook", "-i", "localhost,", path], capture_output=True, text=True,
                       env=dict(env, ANSIBLE_STDOUT_CALLBACK="json"), cwd=work, check=False)
    try:
        results = json.loads(r.stdout)["plays"][0]["tasks"]
    except (ValueError, KeyError, IndexError):
        check("vnc-restart.yml: the probe play ran", False, (r.stdout + r.stderr)[-2000:])
        return
    seen = {t["task"]["name"]: t["hosts"]["localhost"] for t in results}
    for task in tasks:
        got = seen.get(task["name"], {})
        check(f"vnc-restart.yml: {task['name']}", got and not got.get("failed"),
              got.get("msg") or got.get("assertion") or got)


# ---- the task each recipe makes, as one table


def settings_of_playbook(plays):
    args = module_args(task_named(plays, "The VNC server is restarted every night at 04:00"))
    trigger = args["triggers"][0]
    return {
        "schedule": f"{trigger['type']} {trigger['start_boundary'][11:16]}",
        "program": args["actions"][0]["path"].replace("%ProgramFiles%", r"C:\Program Files"),
        "account": args["username"].upper(),
        "run level": {"highest": "highest"}.get(args.get("run_level"), args.get("run_level")),
        "starts on battery": args.get("disallow_start_if_on_batteries") is False,
        "keeps running on battery": args.get("stop_if_going_on_batteries") is False,
        "time limit": args.get("execution_time_limit"),
        "a second instance": {0: "parallel", 1: "queued", 2: "ignored", 3: "stops the first"}.get(
            args.get("multiple_instances")),
    }


def settings_of_powershell(text):
    def arg(cmdlet, param):
        m = re.search(rf"{cmdlet}\b[^\n]*(?:`\n[^\n]*)*?-{param}(?:\s+([^\s`]+))?", text, re.I)
        return m and (m.group(1) or True)

    at = re.search(r"\[string\]\s*\$At\s*=\s*'([^']+)'", text)
    limit = re.search(r"-ExecutionTimeLimit\s*\(New-TimeSpan\s+-Hours\s+(\d+)\)", text)
    daily = arg("New-ScheduledTaskTrigger", "Daily")
    exe = re.search(r"Join-Path \$env:ProgramW6432 '([^']+)'", text)
    return {
        "schedule": f"daily {at.group(1)}" if daily and at else None,
        "program": r"C:\Program Files" + "\\" + exe.group(1) if exe else None,
        "account": str(arg("New-ScheduledTaskPrincipal", "UserId")).strip("'\"").upper(),
        "run level": str(arg("New-ScheduledTaskPrincipal", "RunLevel")).lower(),
        "starts on battery": bool(arg("New-ScheduledTaskSettingsSet", "AllowStartIfOnBatteries")),
        "keeps running on battery": bool(arg("New-ScheduledTaskSettingsSet", "DontStopIfGoingOnBatteries")),
        "time limit": f"PT{limit.group(1)}H" if limit else None,
        "a second instance": {"IgnoreNew": "ignored", "Parallel": "parallel", "Queue": "queued"}.get(
            str(arg("New-ScheduledTaskSettingsSet", "MultipleInstances"))),
    }


TASK_NS = "{http://schemas.microsoft.com/windows/2004/02/mit/task}"


def settings_of_xml(root):
    def get(path):
        node = root.find("./" + "/".join(TASK_NS + step for step in path.split("/")))
        return node.text.strip() if node is not None and node.text else None

    boundary = get("Triggers/CalendarTrigger/StartBoundary") or ""
    daily = get("Triggers/CalendarTrigger/ScheduleByDay/DaysInterval") == "1"
    account = {"S-1-5-18": "SYSTEM"}.get(get("Principals/Principal/UserId"), get("Principals/Principal/UserId"))
    return {
        "schedule": f"daily {boundary[11:16]}" if daily else None,
        "program": (get("Actions/Exec/Command") or "").replace("%ProgramFiles%", r"C:\Program Files"),
        "account": account,
        "run level": {"HighestAvailable": "highest", "LeastPrivilege": "limited"}.get(
            get("Principals/Principal/RunLevel")),
        "starts on battery": get("Settings/DisallowStartIfOnBatteries") == "false",
        "keeps running on battery": get("Settings/StopIfGoingOnBatteries") == "false",
        "time limit": get("Settings/ExecutionTimeLimit"),
        "a second instance": {"IgnoreNew": "ignored", "Parallel": "parallel", "Queue": "queued",
                              "StopExisting": "stops the first"}.get(get("Settings/MultipleInstancesPolicy")),
    }


def within_an_hour(limit):
    m = re.fullmatch(r"PT(?:(\d+)H)?(?:(\d+)M)?(?:(\d+)S)?", limit or "")
    if not m or not any(m.groups()):
        return False
    hours, minutes, seconds = (int(g or 0) for g in m.groups())
    return 0 < hours * 3600 + minutes * 60 + seconds <= 3600


# ---- the task definition against the Task Scheduler schema

BOOLEAN = ("true", "false")
DURATION = r"-?P(?!$)(\d+Y)?(\d+M)?(\d+W)?(\d+D)?(T(?=\d)(\d+H)?(\d+M)?(\d+(\.\d+)?S)?)?"
DATETIME = r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})?"
# Each element's children, or its value: a tuple of allowed values or a
# pattern (learn.microsoft.com, "Task Scheduler Schema Elements" and the
# complex and simple types they use).
SCHEMA = {
    "Task": {"RegistrationInfo", "Triggers", "Settings", "Data", "Principals", "Actions"},
    "RegistrationInfo": {"URI", "SecurityDescriptor", "Source", "Date", "Author", "Version",
                         "Description", "Documentation"},
    "Description": r"(?s).*", "Author": r"(?s).*", "Version": r".*", "Date": DATETIME, "URI": r".*",
    "Triggers": {"BootTrigger", "RegistrationTrigger", "IdleTrigger", "TimeTrigger", "EventTrigger",
                 "LogonTrigger", "SessionStateChangeTrigger", "CalendarTrigger"},
    "CalendarTrigger": {"Enabled", "StartBoundary", "EndBoundary", "Repetition", "ExecutionTimeLimit",
                        "RandomDelay", "ScheduleByDay", "ScheduleByWeek", "ScheduleByMonth",
                        "ScheduleByMonthDayOfWeek"},
    "StartBoundary": DATETIME, "EndBoundary": DATETIME, "RandomDelay": DURATION,
    "ScheduleByDay": {"DaysInterval"}, "DaysInterval": r"[1-9]\d*",
    "Principals": {"Principal"},
    "Principal": {"UserId", "LogonType", "GroupId", "DisplayName", "RunLevel", "ProcessTokenSidType",
                  "RequiredPrivileges"},
    "UserId": r"\S.*", "GroupId": r"\S.*", "DisplayName": r".*",
    "LogonType": ("S4U", "Password", "InteractiveToken", "InteractiveTokenOrPassword"),
    "RunLevel": ("LeastPrivilege", "HighestAvailable"),
    "Settings": {"AllowStartOnDemand", "RestartOnFailure", "MultipleInstancesPolicy",
                 "DisallowStartIfOnBatteries", "StopIfGoingOnBatteries", "AllowHardTerminate",
                 "StartWhenAvailable", "NetworkProfileName", "RunOnlyIfNetworkAvailable", "WakeToRun",
                 "Enabled", "Hidden", "DeleteExpiredTaskAfter", "IdleSettings", "NetworkSettings",
                 "ExecutionTimeLimit", "Priority", "RunOnlyIfIdle", "UseUnifiedSchedulingEngine",
                 "DisallowStartOnRemoteAppSession"},
    "AllowStartOnDemand": BOOLEAN, "DisallowStartIfOnBatteries": BOOLEAN, "StopIfGoingOnBatteries": BOOLEAN,
    "AllowHardTerminate": BOOLEAN, "StartWhenAvailable": BOOLEAN, "RunOnlyIfNetworkAvailable": BOOLEAN,
    "WakeToRun": BOOLEAN, "Enabled": BOOLEAN, "Hidden": BOOLEAN, "RunOnlyIfIdle": BOOLEAN,
    "ExecutionTimeLimit": DURATION, "DeleteExpiredTaskAfter": DURATION, "Priority": r"(10|[0-9])",
    "MultipleInstancesPolicy": ("Parallel", "Queue", "IgnoreNew", "StopExisting"),
    "Actions": {"Exec", "ComHandler", "SendEmail", "ShowMessage"},
    "Exec": {"Command", "Arguments", "WorkingDirectory"},
    "Command": r"\S.*", "Arguments": r".*", "WorkingDirectory": r"\S.*",
}
ATTRIBUTES = {"Task": {"version": r"\d+(\.\d+){1,3}"}, "Principal": {"id": r"[A-Za-z_][\w.-]*"},
              "Actions": {"Context": r"[A-Za-z_][\w.-]*"}, "CalendarTrigger": {"id": r"[A-Za-z_][\w.-]*"}}


def schema_problems(root):
    problems = []
    if root.tag != TASK_NS + "Task":
        return [f"the root is {root.tag}, not Task in the task namespace"]

    def walk(node, path):
        name = node.tag.replace(TASK_NS, "")
        if not node.tag.startswith(TASK_NS):
            problems.append(f"{path}: {node.tag} is outside the task namespace")
            return
        for attr, value in node.attrib.items():
            pattern = ATTRIBUTES.get(name, {}).get(attr)
            if pattern is None or not re.fullmatch(pattern, value):
                problems.append(f"{path}: attribute {attr}={value!r} is not allowed there")
        rule = SCHEMA.get(name)
        if isinstance(rule, set):
            for child in node:
                child_name = child.tag.replace(TASK_NS, "")
                if child_name not in rule:
                    problems.append(f"{path}: {child_name} may not be in {name}")
                else:
                    walk(child, f"{path}/{child_name}")
            if (node.text or "").strip():
                problems.append(f"{path}: {name} holds text")
        elif rule is None:
            problems.append(f"{path}: {name} is not in the schema's table")
        else:
            value = (node.text or "").strip()
            ok = value in rule if isinstance(rule, tuple) else re.fullmatch(rule, value) is not None
            if not ok or len(node):
                problems.append(f"{path}: {value!r} is not a value {name} takes")

    walk(root, "Task")
    names = [c.tag.replace(TASK_NS, "") for c in root]
    if "Actions" not in names:
        problems.append("Task: no Actions, which the schema requires")
    if len(names) != len(set(names)):
        problems.append(f"Task: a part appears twice: {names}")
    for trigger in root.iter(TASK_NS + "CalendarTrigger"):
        kinds = [c.tag for c in trigger if c.tag.replace(TASK_NS, "").startswith("ScheduleBy")]
        if trigger.find(TASK_NS + "StartBoundary") is None or len(kinds) != 1:
            problems.append("CalendarTrigger: needs a StartBoundary and exactly one ScheduleBy...")
    return problems


# ---- PowerShell: each cmdlet's parameters as its documentation lists them

COMMON = {"Verbose", "Debug", "ErrorAction", "ErrorVariable", "WarningAction", "WarningVariable",
          "InformationAction", "InformationVariable", "OutVariable", "OutBuffer", "PipelineVariable"}
RISK = {"WhatIf", "Confirm"}
CIM = {"CimSession", "ThrottleLimit", "AsJob"}
# learn.microsoft.com/powershell/module/...: the parameters of each cmdlet
# the scripts use (Windows PowerShell 5.1, and the ScheduledTasks module).
CMDLETS = {
    "New-ScheduledTaskAction": {"Execute", "Argument", "WorkingDirectory", "Id"} | CIM,
    "New-ScheduledTaskTrigger": {"Once", "Daily", "Weekly", "AtLogOn", "AtStartup", "At", "DaysInterval",
                                 "DaysOfWeek", "WeeksInterval", "RandomDelay", "RepetitionInterval",
                                 "RepetitionDuration", "User"},
    "New-ScheduledTaskPrincipal": {"UserId", "GroupId", "LogonType", "RunLevel", "ProcessTokenSidType",
                                   "RequiredPrivilege", "Id"} | CIM,
    "New-ScheduledTaskSettingsSet": {"DisallowDemandStart", "DisallowHardTerminate", "Compatibility",
                                     "DeleteExpiredTaskAfter", "AllowStartIfOnBatteries", "Disable",
                                     "MaintenanceExclusive", "Hidden", "RunOnlyIfIdle", "IdleWaitTimeout",
                                     "NetworkId", "NetworkName", "DisallowStartOnRemoteAppSession",
                                     "MaintenancePeriod", "MaintenanceDeadline", "StartWhenAvailable",
                                     "DontStopIfGoingOnBatteries", "WakeToRun", "IdleDuration",
                                     "RestartOnIdle", "DontStopOnIdleEnd", "ExecutionTimeLimit",
                                     "MultipleInstances", "Priority", "RestartCount", "RestartInterval",
                                     "RunOnlyIfNetworkAvailable"} | CIM,
    "Register-ScheduledTask": {"TaskName", "TaskPath", "Action", "Description", "Settings", "Trigger",
                               "Principal", "User", "Password", "RunLevel", "Xml", "InputObject",
                               "Force"} | CIM,
    "Unregister-ScheduledTask": {"TaskName", "TaskPath", "InputObject", "PassThru"} | CIM | RISK,
    "Get-ScheduledTask": {"TaskName", "TaskPath"} | CIM,
    "Get-ScheduledTaskInfo": {"TaskName", "TaskPath", "InputObject"} | CIM,
    "Start-ScheduledTask": {"TaskName", "TaskPath", "InputObject"} | CIM,
    "New-TimeSpan": {"Start", "End", "Days", "Hours", "Minutes", "Seconds", "Milliseconds"},
    "New-PSSession": {"ComputerName", "Credential", "Name", "EnableNetworkAccess", "ConfigurationName",
                      "Port", "UseSSL", "ApplicationName", "ThrottleLimit", "SessionOption",
                      "Authentication", "CertificateThumbprint", "ConnectionUri", "AllowRedirection",
                      "Session", "VMId", "VMName", "ContainerId", "RunAsAdministrator"},
    "Copy-Item": {"Path", "LiteralPath", "Destination", "Container", "Force", "Filter", "Include",
                  "Exclude", "Recurse", "PassThru", "Credential", "FromSession", "ToSession"} | RISK,
    "Invoke-Command": {"Session", "ComputerName", "Credential", "Port", "UseSSL", "ConfigurationName",
                       "ApplicationName", "ThrottleLimit", "AsJob", "InDisconnectedSession", "SessionName",
                       "HideComputerName", "JobName", "ScriptBlock", "FilePath", "ArgumentList",
                       "InputObject", "NoNewScope", "SessionOption", "Authentication",
                       "EnableNetworkAccess", "ConnectionUri", "AllowRedirection", "CertificateThumbprint",
                       "VMId", "VMName", "ContainerId", "RunAsAdministrator"},
    "Remove-PSSession": {"Session", "Id", "Name", "InstanceId", "ComputerName", "ContainerId", "VMId",
                         "VMName"} | RISK,
    "Start-Process": {"FilePath", "ArgumentList", "Credential", "WorkingDirectory", "LoadUserProfile",
                      "NoNewWindow", "PassThru", "RedirectStandardError", "RedirectStandardInput",
                      "RedirectStandardOutput", "Verb", "WindowStyle", "Wait", "UseNewEnvironment"} | RISK,
    "Get-Service": {"Name", "DisplayName", "Include", "Exclude", "InputObject", "ComputerName",
                    "DependentServices", "RequiredServices"},
    "Remove-Item": {"Path", "LiteralPath", "Filter", "Include", "Exclude", "Recurse", "Force",
                    "Credential", "Stream"} | RISK,
    "Test-Path": {"Path", "LiteralPath", "Filter", "Include", "Exclude", "PathType", "IsValid",
                  "Credential", "OlderThan", "NewerThan"},
    "Join-Path": {"Path", "ChildPath", "Resolve", "Credential"},
    "Split-Path": {"Path", "LiteralPath", "Parent", "Leaf", "Qualifier", "NoQualifier", "IsAbsolute",
                   "Resolve", "Credential"},
    "Get-Content": {"Path", "LiteralPath", "ReadCount", "TotalCount", "Tail", "Filter", "Include",
                    "Exclude", "Force", "Credential", "Delimiter", "Wait", "Raw", "Encoding", "Stream"},
    "Start-Sleep": {"Seconds", "Milliseconds"},
    "Get-Date": {"Date", "Year", "Month", "Day", "Hour", "Minute", "Second", "Millisecond",
                 "DisplayHint", "Format", "UFormat"},
    "New-Object": {"TypeName", "ArgumentList", "Property", "ComObject", "Strict"},
    "Write-Warning": {"Message"},
    "Out-Null": {"InputObject"},
    "ForEach-Object": {"Process", "Begin", "End", "RemainingScripts", "MemberName", "ArgumentList",
                       "InputObject"} | RISK,
    "Where-Object": {"FilterScript", "Property", "Value", "InputObject", "EQ", "NE", "Like", "Match"},
}
OPERATORS = {"eq", "ne", "gt", "ge", "lt", "le", "like", "notlike", "match", "notmatch", "in", "notin",
             "contains", "notcontains", "and", "or", "not", "xor", "join", "split", "replace", "is",
             "isnot", "as", "f", "band", "bor", "ceq", "cne", "ieq", "ine"}


def tokens(text):
    """PowerShell, roughly: yields ("word"|"param"|"open"|"close"|"end", text),
    skipping comments and string contents, but not the code inside a
    double-quoted string's $( ), nor inside a here-string. A backtick at a
    line's end continues the statement."""
    i, n = 0, len(text)
    stack = []  # what each open bracket is: "(" "{" "@(" "$(" or '"' for a string

    def code_until(i, closing):
        """Yields tokens of code from i until the bracket that closes it."""
        while i < n:
            c = text[i]
            if c == "`" and i + 1 < n:
                i += 2
                continue
            if c == "#" or text.startswith("<#", i):
                end = text.find("#>", i) + 2 if text.startswith("<#", i) else text.find("\n", i)
                i = n if end <= 1 or end == -1 else end
                continue
            if c == "'":
                end = i + 1
                while end < n and not (text[end] == "'" and text[end + 1:end + 2] != "'"):
                    end += 2 if text[end] == "'" else 1
                i = end + 1
                continue
            if c == '"':
                i = yield from string(i + 1)
                continue
            if c in "({" or text.startswith(("$(", "@("), i):
                width = 2 if text[i] in "$@" else 1
                yield ("open", text[i:i + width])
                i = yield from code_until(i + width, ")" if text[i + width - 1] == "(" else "}")
                yield ("close", text[i - 1])
                continue
            if c in ")}":
                if c == closing:
                    return i + 1
                i += 1
                continue
            if c in "|;\n":
                yield ("end", c)
                i += 1
                continue
            m = re.match(r"-([A-Za-z][\w]*)(:?)", text[i:])
            if m and (i == 0 or text[i - 1] in " \t(,"):
                yield ("param", m.group(1))
                i += len(m.group(0))
                continue
            m = re.match(r"[A-Za-z][\w]*-[A-Za-z][\w]*", text[i:])
            if m and (i == 0 or not re.match(r"[\w$.:-]", text[i - 1])):
                yield ("word", m.group(0))
                i += len(m.group(0))
                continue
            i += 1
        return i

    def string(i):
        while i < n:
            if text[i] == "`":
                i += 2
                continue
            if text[i] == '"':
                return i + 1
            if text.startswith("$(", i):
                yield ("open", "$(")
                i = yield from code_until(i + 2, ")")
                yield ("close", ")")
                continue
            i += 1
        return i

    yield from code_until(0, None)


def cmdlet_problems(name, text):
    problems = []
    toks = list(tokens(text))
    for k, (kind, word) in enumerate(toks):
        if kind != "word" or word not in CMDLETS and not re.match(r"^(New|Get|Set|Register|Start|Remove)-", word):
            continue
        if word not in CMDLETS:
            problems.append(f"{name}: {word} is not in this check's table of cmdlets")
            continue
        depth = 0
        for kind2, item in toks[k + 1:]:
            if kind2 == "open":
                depth += 1
            elif kind2 == "close":
                if depth == 0:
                    break
                depth -= 1
            elif depth == 0 and kind2 == "end":
                break
            elif depth == 0 and kind2 == "param" and item.lower() not in OPERATORS:
                known = {p.lower() for p in CMDLETS[word] | COMMON}
                if item.lower() not in known:
                    problems.append(f"{name}: {word} has no parameter -{item}")
    return problems


def main():
    deploy = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "deploy"))
    playbook = os.path.join(deploy, "vnc-restart.yml")
    tally = Tally()
    check = tally.check

    with tempfile.TemporaryDirectory() as work:
        # Every Ansible command here, ansible-doc's too, keeps its files in
        # work, never in HOME.
        os.environ.update(ANSIBLE_LOCAL_TEMP=work, ANSIBLE_HOME=work, ANSIBLE_NOCOLOR="1")
        env = dict(os.environ)
        r = subprocess.run(["ansible-playbook", "--syntax-check", "-i", "localhost,", playbook],
                           capture_output=True, text=True, env=env, check=False)
        check("vnc-restart.yml: ansible-playbook --syntax-check", r.returncode == 0, r.stderr[-2000:])

        with open(playbook) as f:
            plays = yaml.safe_load(f)
        problems = []
        for play in plays:
            for n, task in enumerate(play.get("tasks", []), 1):
                modules = [k for k in task if k not in TASK_KEYS]
                where = f"task {n} ({task.get('name')})"
                if len(modules) != 1:
                    problems.append(f"{where}: one module expected, found {modules}")
                    continue
                module = modules[0]
                doc = module_doc(module)
                if doc is None:
                    problems.append(f"{where}: no module {module}")
                    continue
                args = task[module]
                if isinstance(args, dict):
                    check_options(f"{where} {module}", args, doc.get("options", {}), problems)
        check("vnc-restart.yml: every module exists, and every option is documented and not deprecated",
              not problems, "\n  ".join([""] + problems))
        # A trigger that starts in the future would not run before then.
        boundaries = [t["start_boundary"] for play in plays for task in play.get("tasks", [])
                      for args in task.values() if isinstance(args, dict)
                      for t in args.get("triggers", []) if "start_boundary" in t]
        check("vnc-restart.yml: every trigger starts in the past",
              boundaries and all(datetime.datetime.fromisoformat(b) < datetime.datetime.now()
                                 for b in boundaries), boundaries)
        run_probe(plays, work, env, check)

    # The task as each recipe makes it.
    with open(os.path.join(deploy, "Register-VncRestartTask.ps1"), encoding="utf-8") as f:
        register = f.read()
    xml_path = os.path.join(deploy, "vnc-restart-task.xml")
    root = ET.parse(xml_path).getroot()
    table = {"vnc-restart.yml": settings_of_playbook(plays),
             "Register-VncRestartTask.ps1": settings_of_powershell(register),
             "vnc-restart-task.xml": settings_of_xml(root)}
    rows = sorted({k for t in table.values() for k in t})
    print("     " + " | ".join(["setting"] + list(table)))
    for row in rows:
        print("     " + " | ".join([row] + [str(t.get(row)) for t in table.values()]))
    first = next(iter(table.values()))
    check("the task's settings agree across the recipes", all(t == first for t in table.values()),
          {name: {k: v for k, v in t.items() if v != first.get(k)} for name, t in table.items()})
    for name, t in table.items():
        check(f"{name}: the task starts on battery, keeps running on it, and stops within an hour",
              t["starts on battery"] and t["keeps running on battery"] and within_an_hour(t["time limit"]), t)
        check(f"{name}: the task runs vnc-restart.exe daily as SYSTEM, with the highest privileges",
              t["account"] == "SYSTEM" and t["run level"] == "highest" and t["schedule"] == "daily 04:00"
              and t["program"] == r"C:\Program Files\vnc-restart\vnc-restart.exe", t)

    problems = schema_problems(root)
    check("vnc-restart-task.xml: every element and value is one the Task Scheduler schema allows",
          not problems, "\n  ".join([""] + problems))

    problems = []
    for script in sorted(f for f in os.listdir(deploy) if f.endswith(".ps1")):
        with open(os.path.join(deploy, script), encoding="utf-8") as f:
            problems += cmdlet_problems(script, f.read())
    check("every parameter the PowerShell scripts give a cmdlet is one its documentation lists",
          not problems, "\n  ".join([""] + problems))
    return tally.summary()


if __name__ == "__main__":
    sys.exit(main())
