"""The nightly task: its one definition, deploy/vnc-restart-task.xml, and
the task every recipe makes, as far as this machine can take them.

- The definition's form, as Windows takes it: plain ASCII with no byte
  order mark, and an XML declaration that names no encoding (schtasks /XML
  and Register-ScheduledTask -Xml hand the text to Task Scheduler as
  UTF-16, which refuses a declaration that says otherwise); its trigger in
  local time (no time zone: a zone would tick "Synchronize across time
  zones", and the run would move with daylight saving time), enabled, in
  the past; the task enabled and startable on demand; its action run as
  its principal, one that can start an exe that requires administrator
  rights; a hung run ended before the next is due. install.cmd with CRLF line ends, and every .ps1 in ASCII,
  which Windows PowerShell 5.1 reads as the system's ANSI code page when
  there is no byte order mark.
- The definition against the Task Scheduler schema as Microsoft documents
  it: the root and its namespace, the elements each parent may hold, the
  values each may take (Wine's Task Scheduler accepts and ignores most of
  such a file, so it would prove little).
- The task a recipe makes without the definition file, field by field,
  with Task Scheduler's value for a field it leaves out: the Group Policy
  Preferences steps of docs/deploying.md, read from their settings table. It must
  equal the definition's, the trigger's time and its local form included.
  (What registers the file itself is run, not read: the MSI's schtasks
  /XML by tests/release/test_msi.py, Register-VncRestartTask.ps1's -Xml by
  its Pester file.)

"""
import datetime
import os
import re
import xml.etree.ElementTree as ET

import pytest

import links
import project

TASK_NS = "{http://schemas.microsoft.com/windows/2004/02/mit/task}"
SYSTEM = "S-1-5-18"
PF = r"C:\Program Files"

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


# ---- the task each recipe makes, field by field

# Each field, and Task Scheduler's value when a recipe leaves it out (the
# Group Policy Preferences dialog starts from the same).
DEFAULTS = {
    "schedule": None, "start time": None, "time form": "local", "trigger enabled": True,
    "account": None, "run level": "limited", "program": None, "arguments": "",
    "starts on battery": False, "keeps running on battery": False, "time limit": "PT72H",
    "a second instance": "ignored", "starts on demand": True, "can be ended": True,
    "makes up a missed run": False, "wakes the machine": False, "enabled": True, "hidden": False,
    "priority": 7,
}
ACCOUNTS = {"system": SYSTEM, "nt authority\\system": SYSTEM, SYSTEM.lower(): SYSTEM}
INSTANCES = {"Parallel": "parallel", "Queue": "queued", "IgnoreNew": "ignored", "StopExisting": "stops the first",
             0: "parallel", 1: "queued", 2: "ignored", 3: "stops the first"}


def start(boundary):
    """A start boundary's time of day and its form: with a time zone (or Z)
    it is synchronized across time zones."""
    m = re.fullmatch(r"\d{4}-\d\d-\d\dT(\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)?", boundary or "")
    if not m:
        return None, None
    return m.group(1), "synchronized" if m.group(3) else "local"


def expanded(program):
    return re.sub(r"(?i)%ProgramFiles%|%ProgramW6432%", lambda _: PF, program or "")


def of_definition(root):
    def get(path):
        node = root.find("./" + "/".join(TASK_NS + step for step in path.split("/")))
        return node.text.strip() if node is not None and node.text else None

    def flag(path):
        value = get(path)
        return None if value is None else value == "true"

    interval = get("Triggers/CalendarTrigger/ScheduleByDay/DaysInterval")
    time, form = start(get("Triggers/CalendarTrigger/StartBoundary"))
    disallow, stop = flag("Settings/DisallowStartIfOnBatteries"), flag("Settings/StopIfGoingOnBatteries")
    found = {
        "schedule": f"every {interval} day(s)" if interval else None,
        "start time": time, "time form": form, "trigger enabled": flag("Triggers/CalendarTrigger/Enabled"),
        "account": ACCOUNTS.get((get("Principals/Principal/UserId") or "").lower(), get("Principals/Principal/UserId")),
        "run level": {"HighestAvailable": "highest", "LeastPrivilege": "limited"}.get(get("Principals/Principal/RunLevel")),
        "program": expanded(get("Actions/Exec/Command")) or None, "arguments": get("Actions/Exec/Arguments"),
        "starts on battery": None if disallow is None else not disallow,
        "keeps running on battery": None if stop is None else not stop,
        "time limit": get("Settings/ExecutionTimeLimit"),
        "a second instance": INSTANCES.get(get("Settings/MultipleInstancesPolicy")),
        "starts on demand": flag("Settings/AllowStartOnDemand"), "can be ended": flag("Settings/AllowHardTerminate"),
        "makes up a missed run": flag("Settings/StartWhenAvailable"), "wakes the machine": flag("Settings/WakeToRun"),
        "enabled": flag("Settings/Enabled"), "hidden": flag("Settings/Hidden"),
        "priority": int(get("Settings/Priority")) if get("Settings/Priority") else None,
    }
    return {k: DEFAULTS[k] if found[k] is None else found[k] for k in DEFAULTS}


# The Group Policy Preferences dialog's check boxes as the table names
# them (tab, setting), and how each starts.
BOXES = {
    ("General", "Run whether user is logged on or not"): False,
    ("General", "Run with highest privileges"): False,
    ("Triggers", "Synchronize across time zones"): False,
    ("Triggers", "Enabled"): True,
    ("Conditions", "Start the task only if the computer is on AC power"): True,
    ("Conditions", "Stop if the computer switches to battery power"): True,
    ("Conditions", "Wake the computer to run this task"): False,
    ("Settings", "Allow task to be run on demand"): True,
    ("Settings", "Run task as soon as possible after a scheduled start is missed"): False,
    ("Settings", "If the running task does not end when requested, force it to stop"): True,
    ("Common", "Remove this item when it is no longer applied"): False,
}
TEXTS = {("General", "Name"), ("General", "When running the task, use the following user account"),
         ("Triggers", "Settings"), ("Triggers", "Start"), ("Triggers", "Recur every (days)"),
         ("Actions", "Action"), ("Actions", "Program/script"), ("Actions", "Add arguments (optional)"),
         ("Settings", "Stop the task if it runs longer than"),
         ("Settings", "If the task is already running, then the following rule applies")}
RULES = {"Do not start a new instance": "ignored", "Run a new instance in parallel": "parallel",
         "Queue a new instance": "queued", "Stop the existing instance": "stops the first"}


def group_policy_table(page):
    """The settings table of docs/deploying.md's Group Policy steps:
    (tab, setting) to what it is set to."""
    found = [rows for _, header, rows in links.tables(page) if header == ["tab", "setting", "set to"]]
    assert len(found) == 1, f"{len(found)} settings tables (tab | setting | set to) in {page}"
    return {(tab, setting): value for tab, setting, value in found[0]}


def of_group_policy(page):
    """The task as the Group Policy Preferences steps of docs/deploying.md
    make it: Scheduled Task (At least Windows 7), whose dialog starts from
    Task Scheduler's defaults, set as the table says."""
    table = group_policy_table(page)
    unknown = sorted(k for k in table if k not in BOXES and k not in TEXTS)
    assert not unknown, f"settings the dialog does not have: {unknown}"

    def box(key):
        if key not in table:
            return BOXES[key]
        word = table[key].split(" ", 1)[0]
        assert word in ("on", "off"), f"{key}: {table[key]!r}, where on or off"
        return word == "on"

    daily = table.get(("Triggers", "Settings")) == "Daily"
    start_at = table.get(("Triggers", "Start"), "")
    limit = re.fullmatch(r"(\d+) hours?", table.get(("Settings", "Stop the task if it runs longer than"), ""))
    user = table.get(("General", "When running the task, use the following user account"))
    on_ac = box(("Conditions", "Start the task only if the computer is on AC power"))
    arguments = table.get(("Actions", "Add arguments (optional)"), "(empty)")
    found = {
        "schedule": f"every {table.get(('Triggers', 'Recur every (days)'), '1')} day(s)" if daily else None,
        "start time": f"{start_at}:00" if re.fullmatch(r"\d\d:\d\d", start_at) else None,
        "time form": "synchronized" if box(("Triggers", "Synchronize across time zones")) else "local",
        "trigger enabled": box(("Triggers", "Enabled")),
        "account": ACCOUNTS.get(user.lower(), user) if user else None,
        "run level": "highest" if box(("General", "Run with highest privileges")) else "limited",
        "program": expanded(table.get(("Actions", "Program/script")))
        if table.get(("Actions", "Action")) == "Start a program" else None,
        "arguments": "" if arguments == "(empty)" else arguments,
        # Cleared, it greys out and clears the box below it.
        "starts on battery": not on_ac,
        "keeps running on battery": not on_ac or not box(("Conditions", "Stop if the computer switches to battery power")),
        "time limit": f"PT{limit.group(1)}H" if limit else DEFAULTS["time limit"],
        "a second instance": RULES.get(table.get(("Settings", "If the task is already running, then the following rule applies"))),
        "starts on demand": box(("Settings", "Allow task to be run on demand")),
        "can be ended": box(("Settings", "If the running task does not end when requested, force it to stop")),
        "makes up a missed run": box(("Settings", "Run task as soon as possible after a scheduled start is missed")),
        "wakes the machine": box(("Conditions", "Wake the computer to run this task")),
    }
    return {k: DEFAULTS[k] if found.get(k) is None else found[k] for k in DEFAULTS}


DEPLOY = os.path.join(project.TOP, "deploy")


@pytest.fixture(scope="module")
def raw():
    with open(os.path.join(DEPLOY, "vnc-restart-task.xml"), "rb") as f:
        return f.read()


@pytest.fixture(scope="module")
def root(raw):
    return ET.fromstring(raw)


@pytest.fixture(scope="module")
def definition(root):
    return of_definition(root)


def test_definition_is_plain_ascii_with_no_byte_order_mark(raw):
    assert all(b < 0x80 for b in raw), sorted({hex(b) for b in raw if b >= 0x80})


def test_definition_declares_no_encoding(raw):
    """Task Scheduler reads it as UTF-16."""
    declaration = re.match(rb"<\?xml([^?]*)\?>", raw)
    assert declaration is None or b"encoding" not in declaration.group(1), declaration.group(0)


def test_definition_is_of_the_task_scheduler_schema(root):
    problems = schema_problems(root)
    assert not problems, "\n".join(problems)


def test_definition_triggers_daily_in_local_time_enabled_and_in_the_past(root, definition):
    """In the past: the first run is tonight."""
    boundary = root.find(f"./{TASK_NS}Triggers/{TASK_NS}CalendarTrigger/{TASK_NS}StartBoundary")
    assert (definition["time form"] == "local" and definition["schedule"] == "every 1 day(s)"
            and definition["trigger enabled"] and boundary is not None
            and datetime.datetime.fromisoformat(boundary.text.strip()) < datetime.datetime.now()), \
        (boundary is not None and boundary.text, definition["time form"], definition["trigger enabled"])


def test_definition_is_enabled_and_startable_on_demand(definition):
    assert definition["enabled"] and definition["starts on demand"], definition


def test_definition_runs_its_actions_as_its_principal(root):
    principal = root.find(f"./{TASK_NS}Principals/{TASK_NS}Principal")
    actions = root.find(f"./{TASK_NS}Actions")
    assert principal is not None and actions is not None and actions.get("Context") == principal.get("id")


def seconds(duration):
    """An xs:duration of days, hours, minutes and seconds, in seconds."""
    m = re.fullmatch(r"P(?:(\d+)D)?(?:T(?:(\d+)H)?(?:(\d+)M)?(?:(\d+)S)?)?", duration or "")
    assert m, f"not a duration of days and time: {duration!r}"
    days, hours, minutes, secs = (int(g or 0) for g in m.groups())
    return ((days * 24 + hours) * 60 + minutes) * 60 + secs


def test_definition_ends_a_hung_run_before_the_next_is_due(definition):
    """A run still going when the next is due is left alone (a second
    instance is ignored), so a run that hangs (an sc that never returns)
    must be ended first, or every later night is lost with it. PT0S is
    no limit at all."""
    interval = re.fullmatch(r"every (\d+) day\(s\)", definition["schedule"] or "")
    assert interval and definition["a second instance"] == "ignored", definition
    limit = seconds(definition["time limit"])
    assert 0 < limit < int(interval.group(1)) * 86400, definition["time limit"]


def test_definition_can_start_an_exe_that_requires_administrator(definition):
    """The exe's manifest asks for administrator rights, and a task starts
    such an exe only with an elevated token (else 740, "The requested
    operation requires elevation"): SYSTEM's, which is never filtered, or
    a user's with the highest privileges."""
    with open(os.path.join(project.TOP, "src", "vnc-restart.manifest.in"), encoding="utf-8") as f:
        level = re.search(r'requestedExecutionLevel level="(\w+)"', f.read()).group(1)
    if level == "requireAdministrator":
        assert definition["account"] == SYSTEM or definition["run level"] == "highest", definition


def test_install_cmd_has_crlf_line_ends_throughout():
    """As cmd.exe reads a batch file."""
    with open(os.path.join(DEPLOY, "install.cmd"), "rb") as f:
        cmd = f.read()
    assert cmd.count(b"\n") == cmd.count(b"\r\n") > 0, cmd.count(b"\n") - cmd.count(b"\r\n")


SCRIPTS = sorted(f for f in os.listdir(DEPLOY) if f.endswith(".ps1"))


@pytest.mark.parametrize("script", SCRIPTS)
def test_script_is_plain_ascii(script):
    """Windows PowerShell 5.1 reads a file without a byte order mark as
    ANSI."""
    with open(os.path.join(DEPLOY, script), "rb") as f:
        data = f.read()
    assert all(b < 0x80 for b in data), sorted({hex(b) for b in data if b >= 0x80})


@pytest.mark.parametrize("recipe", ["Group Policy Preferences (docs/deploying.md)"])
def test_the_task_a_recipe_makes_is_the_definitions_field_by_field(definition, recipe):
    made = of_group_policy(os.path.join(project.TOP, "docs", "deploying.md"))
    print(" | ".join(["setting", "definition", recipe]))
    for field in DEFAULTS:
        print(" | ".join([field, str(definition.get(field)), str(made.get(field))]))
    differs = {k: f"{v!r}, where the definition has {definition[k]!r}" for k, v in made.items() if v != definition[k]}
    assert not differs, differs
