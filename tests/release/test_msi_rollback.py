"""What each failure of the MSI leaves, under Wine's msiexec in a prefix of
this suite's own, each case from a machine with nothing of vnc-restart
on it. A failure comes from a definition a real schtasks refuses
(failing.py: the next version's package made from the release's exe),
from a stand-in schtasks that refuses, or from the release's package
with one deferred action more that fails after the task was changed
(failing.py's copy, VNC_TEST_FAIL=1). After each: the entries, the exe
(its bytes), and the task, byte for byte as Task Scheduler keeps it:

- a first install that fails after the registration leaves no task, exe
  or entry;
- over the real 1.3.0 package (earlier.py) with the task its recipe
  made, as an administrator then edited it: a refused registration, and
  a failure after a registration that worked, each leave that task as it
  was (the rollback put back the saved copy);
- over this version's build, a next version whose registration is
  refused fails with 1603, and the log says so;
- a refused repair changes nothing: the entry, the exe and the task (as
  an administrator edited it) stay, and the log holds schtasks' reason;
- a removal that fails after the task was deleted puts it back, byte for
  byte, with the exe;
- with rollback disabled (DISABLEROLLBACK=1) nothing is saved and
  nothing is left.

What Wine's msiexec cannot show, and what it does instead, each said in
its case: its RemoveExistingProducts runs the old version's removal as
an msiexec of its own (msiexec /i {code} REMOVE=ALL), outside the
install's transaction and without UPGRADINGPRODUCTCODE, so no failed
upgrade gets its old product back, and the old removal of a version
that owns the task deletes it; it runs no rollback at all for a repair
that fails (the case checks what the package did up to the failure: the
saved copy holds the task as it was); and a failed removal's rollback
gives back the files and the task but not the Add/Remove Programs entry.
The Windows deploy job's FailedUpgrade step installs windows_release.sh's
refused/ package over the release, on Windows, and checks that the
release, its exe and its task are back.

Full exit codes are read back through cmd.exe. Windows Installer ends a
failed install with 1603; Wine's msiexec ends with 1627 where the
failing action is an exe's (the copy's)."""
import os
import shutil
import tempfile
from types import SimpleNamespace

import pytest

import earlier
import failing
import project
from installer import (DEFINITION, INSTALL_FAILURE, boot, build_package, log_lines, msiexec, next_version,
                       product_codes, program_folder, refusing_schtasks, schtasks, table, task_file, task_is_shipped)
from wine_host import contents

# Wine's msiexec's status for an install an exe custom action failed.
WINE_FAILED = 1627


@pytest.fixture(scope="module")
def r(built):
    """Wine in a prefix of this suite's own, the release's package, its
    failing copy, a next version whose definition schtasks refuses, and
    1.3.0's package with the definition its recipe registered, as an
    administrator edited it (a 72-hour limit)."""
    work = tempfile.mkdtemp(prefix="vnc-msi-rollback-")
    host = None
    try:
        a = SimpleNamespace(msi=os.path.join(built.two, "dist", built.name + ".msi"),
                            exe=os.path.join(built.unsigned, "vnc-restart.exe"),
                            notices=os.path.join(built.unsigned, "THIRD-PARTY-NOTICES.txt"),
                            recorder=os.environ.get("VNC_RECORDER", ""), work=work)
        a.props = dict(table(a.msi, "Property"))
        a.actions = built.actions
        a.failing = failing.failing_copy(a.msi, os.path.join(work, "failing.msi"))
        with open(DEFINITION, encoding="ascii") as f:
            shipped = f.read()
        refused = os.path.join(work, "refused-task.xml")
        with open(refused, "w", encoding="ascii") as f:
            f.write(failing.refused_definition(shipped))
        a.refused = build_package(a, os.path.join(work, "refused.msi"), next_version(a.props["ProductVersion"]),
                                  task=refused)
        a.earlier = earlier.package("1.3.0", a.exe, a.notices, a.props["Manufacturer"],
                                    os.path.join(work, "vnc-restart-1.3.0.msi"))
        a.edited = {}
        for which, text in (("1.3.0", earlier.from_history("1.3.0", "deploy/vnc-restart-task.xml").decode("ascii")),
                            ("shipped", shipped)):
            a.edited[which] = os.path.join(work, f"edited-{which}.xml")
            with open(a.edited[which], "w", encoding="ascii") as f:
                f.write(edited(text))
        host = boot(work)
        a.host = host
        a.folder = program_folder(host)
        a.saved = os.path.join(a.folder, "saved-task.xml")
        yield a
    finally:
        if host:
            host.close()
        shutil.rmtree(work, ignore_errors=True)


def edited(definition):
    out = definition.replace("<ExecutionTimeLimit>PT1H<", "<ExecutionTimeLimit>PT72H<")
    assert out != definition
    return out


@pytest.fixture
def machine(r):
    """The prefix with nothing of vnc-restart on it: what the case before
    left removed."""
    for code in product_codes(r.host):
        r.host.run_for_code(f"msiexec /x {code} /qn")
    schtasks(r.host, "/Delete", "/F", "/TN", project.task_name())
    shutil.rmtree(r.folder, ignore_errors=True)
    assert product_codes(r.host) == [] and not os.path.exists(task_file(r.host)), "could not clear the prefix"
    return r


def register(r, definition):
    assert schtasks(r.host, "/Create", "/F", "/TN", project.task_name(), "/XML", r.host.path(definition)) == 0
    return contents(task_file(r.host))


def install(r, may_retry, package):
    code = msiexec(r.host, may_retry, f"/i {r.host.path(package)} /qn")
    assert code == 0, f"{os.path.basename(package)}: {code}"
    return product_codes(r.host)


def as_text(data):
    """A task's file as text: the saved copy, which the custom actions
    write as UTF-16 with its mark, or Wine's own (UTF-8 with its mark)."""
    for mark, encoding in ((b"\xff\xfe", "utf-16-le"), (b"\xef\xbb\xbf", "utf-8")):
        if data.startswith(mark):
            return data[len(mark):].decode(encoding)
    return data.decode("utf-8")


def test_a_first_install_that_fails_after_the_registration_leaves_nothing(machine, expect, may_retry):
    r = machine
    log = os.path.join(r.work, "first.log")
    code = msiexec(r.host, may_retry, f"/i {r.host.path(r.failing)} {failing.ARMED}=1 /qn /l*v {r.host.path(log)}")
    expect(code in (INSTALL_FAILURE, WINE_FAILED), "the install fails", code)
    _, ours = log_lines(log)
    expect(any("/Create" in line for line in ours) and any("deleting the one made since" in line for line in ours),
           "the task was registered, then deleted by the rollback", ours)
    expect(product_codes(r.host) == [], "no entry", product_codes(r.host))
    expect(not os.path.exists(r.folder), "no exe, no saved copy", os.listdir(r.folder) if os.path.exists(r.folder)
           else "")
    expect(not os.path.exists(task_file(r.host)), "no task")


@pytest.mark.parametrize("how", ["the registration refused", "a failure after the registration"])
def test_a_failed_upgrade_over_1_3_0_leaves_its_task_as_it_was(machine, expect, may_retry, how):
    """Wine removes 1.3.0 outside the install's transaction, and nothing
    gives it back; on Windows the product and its exe come back too (the
    Windows job)."""
    r = machine
    install(r, may_retry, r.earlier)
    before = register(r, r.edited["1.3.0"])
    package, armed = (r.refused, "") if how == "the registration refused" else (r.failing, f"{failing.ARMED}=1")
    log = os.path.join(r.work, "over-1.3.0.log")
    code = msiexec(r.host, may_retry, f"/i {r.host.path(package)} {armed} /qn /l*v {r.host.path(log)}")
    expect(code in (INSTALL_FAILURE, WINE_FAILED), "the upgrade fails", code)
    _, ours = log_lines(log)
    expect("vnc-restart task: putting back the task as it was" in ours, "the rollback put the saved copy back", ours)
    expect(contents(task_file(r.host)) == before, "the task is as it was, byte for byte",
           as_text(contents(task_file(r.host)))[-600:])
    expect(not os.path.exists(r.saved), "no saved copy left")
    expect(product_codes(r.host) == [], "Wine: no product left (Windows: 1.3.0's, with its exe)",
           product_codes(r.host))


def test_a_refused_registration_over_this_versions_build_fails_the_upgrade(machine, expect, may_retry):
    """The next version's package, whose definition Wine's schtasks
    refuses as Windows' does. Wine's RemoveExistingProducts removes this
    version's build by an msiexec of its own, without UPGRADINGPRODUCTCODE:
    that removal deletes the task, and nothing gives back the product or
    the task. On Windows the removal keeps the task and is rolled back
    with the install: the Windows job's FailedUpgrade step."""
    r = machine
    install(r, may_retry, r.msi)
    register(r, r.edited["shipped"])
    log = os.path.join(r.work, "over-this.log")
    code = msiexec(r.host, may_retry, f"/i {r.host.path(r.refused)} /qn /l*v {r.host.path(log)}")
    expect(code == INSTALL_FAILURE, f"the upgrade fails ({INSTALL_FAILURE})", code)
    _, ours = log_lines(log)
    expect("vnc-restart task: schtasks did not register the task, so the install fails and is rolled back" in ours,
           "the log says why", ours)
    expect(product_codes(r.host) == [] and not os.path.exists(task_file(r.host)),
           "Wine: no product and no task left (Windows: the build, its exe and its task)",
           (product_codes(r.host), os.path.exists(task_file(r.host))))


def test_a_refused_repair_changes_nothing(machine, expect, may_retry):
    r = machine
    codes = install(r, may_retry, r.msi)
    before = register(r, r.edited["shipped"])
    exe = contents(os.path.join(r.folder, "vnc-restart.exe"))
    record = os.path.join(r.work, "repair.jsonl")
    log = os.path.join(r.work, "repair.log")
    with refusing_schtasks(r.host, r.recorder, record) as env:
        code = msiexec(r.host, may_retry, f"/i {r.host.path(r.msi)} REINSTALL=ALL REINSTALLMODE=vomus /qn "
                                          f"/l*v {r.host.path(log)}", env=env)
    expect(code == INSTALL_FAILURE, f"the repair fails ({INSTALL_FAILURE})", code)
    said, _ = log_lines(log)
    expect("schtasks (stderr)" in said.splitlines(), "the log holds schtasks' own words", said[-2000:])
    expect(product_codes(r.host) == codes, "the entry is there", product_codes(r.host))
    expect(contents(os.path.join(r.folder, "vnc-restart.exe")) == exe != b"", "the exe is there")
    expect(contents(task_file(r.host)) == before, "the task is as the administrator left it")


def test_a_repair_that_fails_after_the_registration_kept_the_task_as_it_was(machine, expect, may_retry):
    """Wine runs no rollback for a failed repair, so the saved copy stays,
    holding the task as it was, and the task is the shipped one: on
    Windows the rollback puts that copy back."""
    r = machine
    install(r, may_retry, r.failing)
    before = register(r, r.edited["shipped"])
    code = msiexec(r.host, may_retry, f"/i {r.host.path(r.failing)} REINSTALL=ALL REINSTALLMODE=vomus "
                                      f"{failing.ARMED}=1 /qn")
    expect(code in (INSTALL_FAILURE, WINE_FAILED, 1), "the repair fails", code)
    expect(as_text(contents(r.saved)) == as_text(before), "the saved copy is the task as it was",
           as_text(contents(r.saved))[-600:])
    expect(task_is_shipped(r.host)[0], "Wine: the task is the shipped one (Windows: as it was)")


def test_a_removal_that_fails_after_the_deletion_puts_the_task_back(machine, expect, may_retry):
    """Wine's msiexec rolls a failed removal back as far as the files and
    the task, though not its Add/Remove Programs entry, which Windows
    puts back too."""
    r = machine
    install(r, may_retry, r.failing)
    before = contents(task_file(r.host))
    exe = contents(os.path.join(r.folder, "vnc-restart.exe"))
    log = os.path.join(r.work, "removal.log")
    code = msiexec(r.host, may_retry, f"/x {r.host.path(r.failing)} {failing.ARMED}=1 /qn /l*v {r.host.path(log)}")
    expect(code in (INSTALL_FAILURE, WINE_FAILED), "the removal fails", code)
    _, ours = log_lines(log)
    expect(any("/Delete" in line for line in ours) and "vnc-restart task: putting back the task as it was" in ours,
           "the task was deleted, and put back by the rollback", ours)
    expect(before != b"" and contents(task_file(r.host)) == before, "the task is as it was, byte for byte")
    expect(contents(os.path.join(r.folder, "vnc-restart.exe")) == exe != b"", "the exe is back")
    expect(not os.path.exists(r.saved), "no saved copy left")
    expect(product_codes(r.host) == [], "Wine: no entry (Windows: the product's, with the rest)",
           product_codes(r.host))


def test_with_rollback_disabled_nothing_is_saved_or_left(machine, expect, may_retry):
    r = machine
    log = os.path.join(r.work, "no-rollback.log")
    code = msiexec(r.host, may_retry, f"/i {r.host.path(r.msi)} DISABLEROLLBACK=1 /qn /l*v {r.host.path(log)}")
    assert code == 0, code
    _, ours = log_lines(log)
    expect("vnc-restart task: rollback is disabled, so the task as it is now is not saved" in ours,
           "nothing saved", ours)
    expect(task_is_shipped(r.host)[0], "the task is registered")
    expect(not os.path.exists(r.saved), "no saved copy")
    code = msiexec(r.host, may_retry, f"/x {r.host.path(r.msi)} DISABLEROLLBACK=1 /qn")
    expect(code == 0 and not os.path.exists(r.folder) and not os.path.exists(task_file(r.host)),
           "its removal leaves no folder and no task", code)
