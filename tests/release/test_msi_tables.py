"""The release's MSI read as Windows Installer reads it, written apart from
packaging/msi.py (nothing of it is imported; its table is not the
reference), for the release's package and for one built with another
task name (identity.json's):

- the task's custom actions, found by the entry point of the DLL each
  runs (ReplaceTask, DeleteTask, RestoreTask, ForgetTask), their Type
  bits by meaning: the registration and the deletion deferred (in the
  script, neither rollback nor commit), each one's rollback a rollback
  and its commit a commit; none impersonated (so that an install a UAC
  prompt or AlwaysInstallElevated elevated runs them elevated); the exit
  status checked for the two changes, ignored for their rollbacks and
  commits;
- their places: RemoveExistingProducts right after InstallInitialize,
  with nothing between (the old version's removal is then this
  install's to roll back; ICE63's placement); the registration after
  InstallFiles and before InstallFinalize, the deletion before
  RemoveFiles; each one's rollback right before it (so that it is in the
  script exactly when the change is) and its commit after that; the
  properties that carry each its data set after RemoveExistingProducts
  and before it;
- their conditions, evaluated by a reader of Windows Installer's
  condition syntax of this file's own, for each way a package runs: a
  first install registers; with NOTASK=1 nothing; a repair registers;
  the new package's side of an upgrade registers; the old package's side
  of one (UPGRADINGPRODUCTCODE set) does neither, so the task stays
  through an upgrade; a removal deletes;
- their data, as the DLL's contract reads it (packaging/task_action.cpp):
  the task's file in Task Scheduler's store, the saved copy under
  INSTALLDIR, and every command line "[System64Folder]schtasks.exe" by
  its full path, registering from the installed definition, putting back
  the saved copy, deleting; the task's name identity.json's, everywhere;
- NOTASK among SecureCustomProperties, with the upgrade properties, so
  that the server side of an elevated install takes it;
- INSTALLDIR set again to [ProgramFiles64Folder]vnc-restart\\ before
  CostInitialize in both sequences, unconditioned: a command line that
  sets it is ignored;
- the DLL in the Binary table: it exports the four entry points and
  imports only kernel32.dll and msi.dll; its link took nothing but import
  stubs of the runtime's import libraries, which the notices the package
  carries already cover (mingw-w64-crt); the unsigned package carries it
  as built, the signed one signed with the release's certificate.

Needs msiinfo and the MinGW-w64 binutils; the packages are the release's
(tests/release/build.sh)."""
import json
import os
import re
import subprocess
import sys
from types import SimpleNamespace

import pytest

import project

TOP = project.TOP
# The link's facts as the notices are derived from them.
sys.path.insert(0, os.path.join(TOP, "packaging"))
import link  # noqa: E402  pylint: disable=wrong-import-position,wrong-import-order
# The CustomAction table's Type bits (msidbCustomActionType...).
KIND = 0x3F
DLL_IN_BINARY, SET_PROPERTY, EXE_IN_DIRECTORY = 1, 51, 34
CONTINUE, ROLLBACK, COMMIT, IN_SCRIPT, NO_IMPERSONATE = 0x40, 0x100, 0x200, 0x400, 0x800
ENTRY_POINTS = ["ReplaceTask", "DeleteTask", "RestoreTask", "ForgetTask"]
SCHTASKS = '"[System64Folder]schtasks.exe"'


def table(msi, name):
    """An MSI table's rows as dicts of its columns (msiinfo's export: the
    names, the types, the table's own line, then the rows)."""
    out = subprocess.run(["msiinfo", "export", msi, name], capture_output=True, text=True, check=True).stdout
    lines = out.split("\r\n") if "\r\n" in out else out.split("\n")
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


def read_package(msi):
    p = SimpleNamespace(path=msi)
    p.actions = {r["Action"]: r for r in table(msi, "CustomAction")}
    for r in p.actions.values():
        r["Type"] = int(r["Type"])
    p.execute = {r["Action"]: (int(r["Sequence"]), r["Condition"]) for r in table(msi, "InstallExecuteSequence")}
    p.ui = {r["Action"]: (int(r["Sequence"]), r["Condition"]) for r in table(msi, "InstallUISequence")}
    p.props = {r["Property"]: r["Value"] for r in table(msi, "Property")}
    return p


@pytest.fixture(scope="module")
def packages(built, tmp_path_factory):
    """The release's unsigned package, and one built the same way with
    another task name: {name: (package, the task name it must carry)}."""
    work = str(tmp_path_factory.mktemp("msi-tables"))
    identity = dict(project.identity(), task_name="Another name for the task")
    identity_file = os.path.join(work, "identity.json")
    with open(identity_file, "w", encoding="utf-8") as f:
        json.dump(identity, f)
    other = os.path.join(work, "another-name.msi")
    subprocess.run(["/usr/bin/python3", os.path.join(TOP, "packaging", "msi.py"),
                    "--exe", os.path.join(built.unsigned, "vnc-restart.exe"),
                    "--notices", os.path.join(built.unsigned, "THIRD-PARTY-NOTICES.txt"),
                    "--task", os.path.join(TOP, "deploy", "vnc-restart-task.xml"), "--actions", built.actions,
                    "--version", built.version, "--manufacturer", "vnc-restart authors",
                    "--identity", identity_file, "--epoch", "0", "--out", other], check=True, stdin=subprocess.DEVNULL)
    release = os.path.join(built.two, "dist", built.name + ".msi")
    return {"release": (read_package(release), project.task_name()),
            "another name": (read_package(other), identity["task_name"])}


PACKAGES = ["release", "another name"]


def by_entry(p, entry):
    """The actions that run the DLL's entry point entry."""
    return [a for a, r in p.actions.items() if r["Type"] & KIND == DLL_IN_BINARY and r["Target"] == entry]


def roles(p):
    """The task's actions by what they do: {role: action}. The
    registration and the deletion by their entry points; each one's
    rollback the RestoreTask, and its commit the ForgetTask, nearest
    before and after it in the sequence."""
    found = {}
    for role, entry in (("registration", "ReplaceTask"), ("deletion", "DeleteTask")):
        actions = by_entry(p, entry)
        assert len(actions) == 1, f"one action runs {entry}: {actions}"
        found[role] = actions[0]
    at = {role: p.execute[a][0] for role, a in found.items()}
    for role in ("registration", "deletion"):
        before = [a for a in by_entry(p, "RestoreTask") if p.execute[a][0] < at[role]]
        after = [a for a in by_entry(p, "ForgetTask") if p.execute[a][0] > at[role]]
        assert before and after, f"the {role} has a rollback before it and a commit after it"
        found[role + "'s rollback"] = max(before, key=lambda a: p.execute[a][0])
        found[role + "'s commit"] = min(after, key=lambda a: p.execute[a][0])
    assert len(set(found.values())) == 6, found
    assert sorted(a for e in ENTRY_POINTS for a in by_entry(p, e)) == sorted(found.values()), \
        "no action runs the DLL but these six"
    return found


def bits(kind):
    return {"deferred": bool(kind & IN_SCRIPT) and not kind & (ROLLBACK | COMMIT),
            "rollback": bool(kind & IN_SCRIPT and kind & ROLLBACK), "commit": bool(kind & IN_SCRIPT and kind & COMMIT),
            "not impersonated": bool(kind & NO_IMPERSONATE), "exit ignored": bool(kind & CONTINUE)}


# What each role must be, bit by bit: the two changes deferred, their
# status checked; each one's rollback and commit what they say, their
# status ignored; none impersonated.
NONE = {"deferred": False, "rollback": False, "commit": False, "not impersonated": True, "exit ignored": False}
CHANGE = dict(NONE, deferred=True)
TYPES = {}
for change in ("registration", "deletion"):
    TYPES[change] = CHANGE
    TYPES[change + "'s rollback"] = dict(NONE, rollback=True, **{"exit ignored": True})
    TYPES[change + "'s commit"] = dict(NONE, commit=True, **{"exit ignored": True})


@pytest.mark.parametrize("which", PACKAGES)
@pytest.mark.parametrize("role", sorted(TYPES))
def test_each_task_action_has_the_type_bits_its_role_needs(packages, which, role):
    p, _ = packages[which]
    action = roles(p)[role]
    assert bits(p.actions[action]["Type"]) == TYPES[role], (action, p.actions[action]["Type"])


def between(p, low, high):
    """The actions sequenced strictly between two others."""
    a, b = p.execute[low][0], p.execute[high][0]
    return sorted(x for x, (s, _) in p.execute.items() if a < s < b)


@pytest.mark.parametrize("which", PACKAGES)
def test_the_old_version_is_removed_inside_this_installs_transaction(packages, which):
    p, _ = packages[which]
    seq = {a: s for a, (s, _) in p.execute.items()}
    assert seq["InstallValidate"] < seq["InstallInitialize"] < seq["RemoveExistingProducts"] < seq["InstallFinalize"]
    assert between(p, "InstallInitialize", "RemoveExistingProducts") == []


@pytest.mark.parametrize("which", PACKAGES)
def test_each_task_action_has_its_place(packages, which):
    p, _ = packages[which]
    r = roles(p)
    seq = {a: s for a, (s, _) in p.execute.items()}
    at = {role: seq[a] for role, a in r.items()}
    assert seq["InstallFiles"] < at["registration"] < seq["InstallFinalize"]
    assert seq["RemoveExistingProducts"] < at["deletion"] < seq["RemoveFiles"]
    for role in ("registration", "deletion"):
        assert between(p, r[role + "'s rollback"], r[role]) == [], f"nothing between the {role} and its rollback"
        assert at[role] < at[role + "'s commit"] < seq["InstallFinalize"]
    for action in r.values():
        assert seq["RemoveExistingProducts"] < seq[action] < seq["InstallFinalize"], action


@pytest.mark.parametrize("which", PACKAGES)
def test_each_task_actions_data_is_set_after_the_old_versions_removal_and_before_it_runs(packages, which):
    p, _ = packages[which]
    for action in roles(p).values():
        setters = [a for a, r in p.actions.items() if r["Type"] & KIND == SET_PROPERTY and r["Source"] == action]
        assert len(setters) == 1, (action, setters)
        at, condition = p.execute[setters[0]]
        assert p.execute["RemoveExistingProducts"][0] < at < p.execute[action][0] and not condition, setters[0]


class Condition:
    """Windows Installer's condition syntax, as much as a package's
    conditions use: properties (true when set to anything), "strings",
    integers, NOT, AND, OR, parentheses, =, <>, and the ~ prefix that
    makes a string comparison ignore case. An unset property is the empty
    string."""

    TOKEN = re.compile(r'\s*(?:(?P<str>"[^"]*")|(?P<num>-?\d+)|(?P<op>~?(?:<>|=))|(?P<paren>[()])|'
                       r'(?P<word>[A-Za-z_][A-Za-z0-9_.]*))')

    def __init__(self, text, props):
        self.tokens, pos = [], 0
        text = text.strip()
        while pos < len(text):
            m = self.TOKEN.match(text, pos)
            assert m and m.end() > pos, f"cannot read the condition at {text[pos:]!r}"
            kind = m.lastgroup
            value = m.group(kind)
            if kind == "word" and value.upper() in ("NOT", "AND", "OR"):
                kind, value = value.upper(), value.upper()
            self.tokens.append((kind, value))
            pos = m.end()
        self.props, self.at = props, 0

    def value(self):
        result = self.disjunction() if self.tokens else True
        assert self.at == len(self.tokens), f"left over: {self.tokens[self.at:]}"
        return result

    def peek(self):
        return self.tokens[self.at] if self.at < len(self.tokens) else (None, None)

    def take(self):
        self.at += 1
        return self.tokens[self.at - 1]

    def disjunction(self):
        v = self.conjunction()
        while self.peek()[0] == "OR":
            self.take()
            v = self.conjunction() or v
        return v

    def conjunction(self):
        v = self.negation()
        while self.peek()[0] == "AND":
            self.take()
            v = self.negation() and v
        return v

    def negation(self):
        if self.peek()[0] == "NOT":
            self.take()
            return not self.negation()
        return self.comparison()

    def term(self):
        kind, value = self.take()
        if kind == "paren" and value == "(":
            v = self.disjunction()
            assert self.take() == ("paren", ")")
            return ("bool", v)
        if kind == "str":
            return ("str", value[1:-1])
        if kind == "num":
            return ("num", int(value))
        assert kind == "word", (kind, value)
        return ("prop", self.props.get(value, ""))

    def comparison(self):
        left = self.term()
        if self.peek()[0] != "op":
            return left[1] if left[0] == "bool" else left[1] not in ("", 0)
        _, op = self.take()
        right = self.term()
        a, b = str(left[1]), str(right[1])
        if op.startswith("~"):
            a, b, op = a.lower(), b.lower(), op[1:]
        return (a == b) if op == "=" else (a != b)


def test_the_condition_reader_reads_what_it_must():
    """The reader this file judges the conditions with, on the forms it
    must tell apart."""
    cases = [("", {}, True), ("NOTASK", {}, False), ("NOTASK", {"NOTASK": "1"}, True),
             ('REMOVE~="ALL"', {"REMOVE": "all"}, True), ('REMOVE="ALL"', {"REMOVE": "all"}, False),
             ('NOT REMOVE~="ALL" AND NOT NOTASK', {}, True), ("NOT A OR B", {"A": "1", "B": "1"}, True),
             ("NOT (A OR B)", {"B": "1"}, False), ("A AND B OR C", {"C": "1"}, True),
             ('X <> "1"', {"X": "2"}, True)]
    assert [Condition(c, props).value() for c, props, _ in cases] == [want for _, _, want in cases]


# The properties Windows Installer sets for each way a package runs (the
# installed state, REINSTALL for a repair, REMOVE for a removal, and
# UPGRADINGPRODUCTCODE on the old package's side of a major upgrade), and
# which of the task's changes must be in the script then.
SCENARIOS = {
    "first install": ({}, {"registration"}),
    "first install with NOTASK=1": ({"NOTASK": "1"}, set()),
    "repair": ({"Installed": "00:00:00", "REINSTALL": "ALL", "REINSTALLMODE": "omus"}, {"registration"}),
    "repair with NOTASK=1": ({"Installed": "00:00:00", "REINSTALL": "ALL", "NOTASK": "1"}, set()),
    "the new package's side of an upgrade": ({"OLDERVERSIONFOUND": "{0C0C0C0C-0000-0000-0000-000000000000}"},
                                             {"registration"}),
    "the old package's side of an upgrade": ({"Installed": "00:00:00", "REMOVE": "ALL",
                                              "UPGRADINGPRODUCTCODE": "{0C0C0C0C-0000-0000-0000-000000000001}"},
                                             set()),
    "removal": ({"Installed": "00:00:00", "REMOVE": "ALL"}, {"deletion"}),
}


@pytest.mark.parametrize("which", PACKAGES)
@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_each_task_action_runs_exactly_where_it_must(packages, which, scenario):
    p, _ = packages[which]
    props, changes = SCENARIOS[scenario]
    runs = {role for role, a in roles(p).items() if Condition(p.execute[a][1], props).value()}
    want = {role for change in changes for role in (change, change + "'s rollback", change + "'s commit")}
    assert runs == want


def data(p, action):
    """The CustomActionData of action: what its setter gives, as fields."""
    setters = [r for r in p.actions.values() if r["Type"] & KIND == SET_PROPERTY and r["Source"] == action]
    return setters[0]["Target"].split("|")


@pytest.mark.parametrize("which", PACKAGES)
def test_the_task_actions_data_names_schtasks_by_its_full_path_and_the_identitys_task(packages, which):
    p, name = packages[which]
    r = roles(p)
    store = f"[System64Folder]Tasks\\{name}"
    create = f'{SCHTASKS} /Create /F /TN "{name}" /XML '
    delete = f'{SCHTASKS} /Delete /F /TN "{name}"'
    reg, dele = data(p, r["registration"]), data(p, r["deletion"])
    saved = reg[1]
    assert reg == [store, saved, "[RollbackDisabled]", create + '"[INSTALLDIR]vnc-restart-task.xml"']
    assert dele == [store, saved, "[RollbackDisabled]", delete]
    for change in ("registration", "deletion"):
        assert data(p, r[change + "'s rollback"]) == [store, saved, create + f'"{saved}"', delete]
        assert data(p, r[change + "'s commit"]) == [saved]
    # The saved copy in the product's own folder, which only administrators
    # can write, and not one of the package's files.
    assert re.fullmatch(r"\[INSTALLDIR\][^\\/|\[\]]+", saved) and saved not in (
        "[INSTALLDIR]vnc-restart.exe", "[INSTALLDIR]vnc-restart-task.xml", "[INSTALLDIR]THIRD-PARTY-NOTICES.txt")


@pytest.mark.parametrize("which", PACKAGES)
def test_every_command_line_the_package_runs_names_its_program_by_its_full_path(packages, which):
    p, name = packages[which]
    found = [f for r in p.actions.values() if r["Type"] & KIND == SET_PROPERTY for f in r["Target"].split("|")
             if "schtasks" in f.lower()]
    assert found and all(f.startswith(SCHTASKS + " ") for f in found), found
    # No other program, and no exe action of its own.
    assert not [a for a, r in p.actions.items() if r["Type"] & KIND == EXE_IN_DIRECTORY]
    other = project.task_name() if name != project.task_name() else "Another name for the task"
    assert not [a for a, r in p.actions.items() if other in r["Target"]], "another task's name"


@pytest.mark.parametrize("which", PACKAGES)
def test_notask_reaches_the_server_side_of_an_elevated_install(packages, which):
    p, _ = packages[which]
    secure = set(p.props.get("SecureCustomProperties", "").split(";"))
    assert {"NOTASK", "OLDERVERSIONFOUND", "NEWERVERSIONFOUND"} <= secure, secure


@pytest.mark.parametrize("which", PACKAGES)
def test_installdir_is_set_again_before_costing_in_both_sequences(packages, which):
    p, _ = packages[which]
    fixes = [a for a, r in p.actions.items() if r["Type"] & KIND == SET_PROPERTY and r["Source"] == "INSTALLDIR"]
    assert len(fixes) == 1 and p.actions[fixes[0]]["Target"] == "[ProgramFiles64Folder]vnc-restart\\", fixes
    for sequence in (p.execute, p.ui):
        at, condition = sequence[fixes[0]]
        assert at < sequence["CostInitialize"][0] and not condition
    components = {r["Directory_"] for r in table(p.path, "Component")}
    assert components == {"INSTALLDIR"}


def binary(msi, tmp_path, name="TaskActions"):
    out = tmp_path / (name + ".dll")
    with open(out, "wb") as f:
        subprocess.run(["msiinfo", "extract", msi, "Binary." + name], stdout=f, check=True)
    return str(out)


def test_the_dll_exports_the_entry_points_and_imports_only_kernel32_and_msi(packages, tmp_path):
    p, _ = packages["release"]
    names = {p.actions[a]["Source"] for a in roles(p).values()}
    assert len(names) == 1
    dll = binary(p.path, tmp_path, names.pop())
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", dll], capture_output=True, text=True,
                          check=True).stdout
    imports = sorted({m.lower() for m in re.findall(r"DLL Name: (\S+)", dump)})
    exports = re.findall(r"^\s*\[\s*\d+\]\s+(\w+)$", dump.split("[Ordinal/Name Pointer] Table", 1)[-1], re.M)
    assert imports == ["kernel32.dll", "msi.dll"]
    assert sorted(exports) == sorted(ENTRY_POINTS)


def test_the_dll_links_nothing_the_notices_do_not_cover(built):
    """Import stubs alone, which the notices' MinGW-w64 runtime part
    covers: the DLL adds nothing to them."""
    found, own = link.parts(built.actions_map)
    assert own and [p.name for p, _, _, _ in found] == ["mingw-w64-crt"]
    _, _, sources, _ = found[0]
    assert sources == {"*"}, f"more than import stubs: {sorted(sources)}"
    with open(os.path.join(built.unsigned, "THIRD-PARTY-NOTICES.txt"), encoding="utf-8") as f:
        notices = f.read()
    assert "mingw-w64-crt" in notices and "the import libraries" in notices


def test_the_unsigned_package_carries_the_dll_as_built_and_the_signed_one_signed(built, tmp_path):
    (tmp_path / "unsigned").mkdir()
    (tmp_path / "signed").mkdir()
    unsigned = binary(os.path.join(built.two, "dist", built.name + ".msi"), tmp_path / "unsigned")
    with open(unsigned, "rb") as f, open(built.actions, "rb") as g:
        assert f.read() == g.read()
    signed = binary(os.path.join(built.one, "dist", built.name + ".msi"), tmp_path / "signed")
    r = subprocess.run(["osslsigncode", "verify", "-CAfile", os.path.join(built.keys, "cert.pem"), "-in", signed],
                       capture_output=True, text=True, check=False)
    assert r.returncode == 0, r.stdout + r.stderr
