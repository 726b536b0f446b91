"""Under Wine, with a stand-in sc.exe in system32: queries that fail, and
the report that must then appear intact, where and in what encoding, with
the query's own exit status; and the environment the commands get."""
import re
from typing import NamedTuple

import pytest

from e2e import generated_locale, visible
from wine_host import SERVICE, contents, screen

# A language, and a pattern of letters of it that the system's texts show.
LANGUAGES = {"ru_RU": ("Russian", "[\u0400-\u04ff]"),
             # Polish letters that cp437 lacks, though best fit would give
             # them look-alikes (ł as l): Wine applies best fit unless told
             # not to.
             "pl_PL": ("Polish", "[ąćęłńśźżĄĆĘŁŃŚŹŻ]")}


class QueryFailure(NamedTuple):
    """A query that the stand-in sc makes fail, and where and how the
    report must then appear."""
    name: str
    status: int          # the query's exit status
    locale: str          # a key of LANGUAGES, or None: the prefix's own
    on_console: bool     # run on a pseudo-terminal
    line: str            # the command line cmd.exe runs: {exe}, {to_file}
    where: str           # the report: "shown" on the console, "stderr", or the "file"
    encoding: str        # the report's bytes
    why: str             # what it explains the status as; None: the system's text


TO_FILE = "{exe} 2> {report}"
FAILURES = [
    QueryFailure("1060 in Russian, on a console", 1060, "ru_RU", True, "{exe}", "shown", "utf-8", None),
    QueryFailure("1060 in Russian, no console", 1060, "ru_RU", False, "{exe}", "stderr", "cp866", None),
    # The console's code page, not a fixed one: chcp sets it.
    QueryFailure("1060 in Russian, console at 65001, to a file", 1060, "ru_RU", True,
                 "chcp 65001 >nul & " + TO_FILE, "file", "utf-8", None),
    QueryFailure("1060 in Russian, console at 866, to a file", 1060, "ru_RU", True,
                 "chcp 866 >nul & " + TO_FILE, "file", "cp866", None),
    QueryFailure("1060 in Polish, console at 437, to a file", 1060, "pl_PL", True,
                 "chcp 437 >nul & " + TO_FILE, "file", "cp437", None),
    QueryFailure("access denied", 5, None, False, "{exe}", "stderr", "cp437", None),
    QueryFailure("interpreter found no program", 9009, None, False, "{exe}", "stderr", "cp437",
                 "the command interpreter could not find the program"),
    QueryFailure("crashed sc", 0xC0000005, None, False, "{exe}", "stderr", "cp437", ""),
]


@pytest.fixture(scope="module")
def locales(host):
    return {name: generated_locale(host.work, name) for name in LANGUAGES}


def system_text(sc, a, code, lang):
    status, out, err = sc.host.run(a.child, "message", str(code), env=dict(sc.base, **lang))
    assert status == 0 and out.strip() != b"", f"the system's text for {code}: {(status, out, err)!r}"
    return out.decode("utf-8").strip()


@pytest.mark.parametrize("c", FAILURES, ids=[c.name for c in FAILURES])
def test_a_query_that_fails(sc, a, locales, expect, may_retry, c):
    lang = locales[c.locale] if c.locale else {}
    env = dict(sc.base, VNC_SC_STATUS=str(c.status), **lang)
    why = system_text(sc, a, c.status, lang) if c.why is None else c.why
    if c.locale:
        language, letters = LANGUAGES[c.locale]
        expect(re.search(letters, why) is not None, f"the locale gives the system's text in {language}", why)
    sc.fresh()
    code, out, err = sc.host.run_for_code(c.line.format(exe=sc.exe, report=sc.host.path(sc.report_file)),
                                          env=env, pty=c.on_console)
    if c.where == "file":
        shown = contents(sc.report_file)
    else:
        shown = visible(out) if c.where == "shown" else err
    screen(may_retry, sc.host, code, out, err + shown)
    number = f"0x{c.status:08X}" if c.status >= 0x80000000 else str(c.status)
    report = f"vnc-restart: 'sc query uvnc_service' ended with exit status {number}"
    report += f" ({why})" if why else "\r\n"
    want = report.encode(c.encoding, errors="replace")
    expect(want in shown, f"the report is intact, in {c.encoding}", (want, shown))
    expect(code & 0xFFFFFFFF == c.status, f"exit status is the query's, {number}", code)
    expect(sc.issued() == [f"query {SERVICE}", "done query"], "only the query was issued", sc.issued())
    if not c.on_console:
        # Started with no console, the commands must get one of their own
        # with no window, not a console window that flashes up (Windows)
        # or no console at all (Wine).
        seen = contents(sc.console).decode(errors="replace").split()
        expect(len(seen) == 4 and int(seen[1]) > 0 and seen[3] == "0", "the query had a console, and no window",
               seen)


# Windows heeds NoDefaultCurrentDirectoryInExePath when it exists at all,
# whatever its value and however its name is spelt; any such entry must
# stay out of the commands' environment.
HARDENING = [("NoDefaultCurrentDirectoryInExePath", "1"),
             ("NoDefaultCurrentDirectoryInExePath", ""),
             ("nodefaultcurrentdirectoryinexepath", "1"),
             ("NODEFAULTCURRENTDIRECTORYINEXEPATH", "0")]


@pytest.mark.parametrize("name,value", HARDENING, ids=[f"{n}={v!r}" for n, v in HARDENING])
def test_environment(sc, expect, may_retry, name, value):
    """The commands get our environment less that variable, every other
    variable intact and as UTF-16. Wine's own variables (PATH, SystemRoot)
    follow ours in the block, so a copy that stopped at that one would
    lose them."""
    code, out, err = sc.host.run_for_code(sc.exe, env=dict(
        sc.base, **{name: value}, VNC_SC_ENV=sc.host.path(sc.env_file), VNC_SC_AFTER="après"))
    screen(may_retry, sc.host, code, out, err)
    seen = contents(sc.env_file).decode("utf-8", errors="replace").splitlines()
    names = {line.split("=", 1)[0].lower() for line in seen if not line.startswith("=")}
    kept = [line for line in seen if line.lower().startswith(("nodefault", "vnc_sc_after", "path=", "systemroot="))]
    expect(bool(seen) and "nodefaultcurrentdirectoryinexepath" not in names
           and "VNC_SC_AFTER=après" in seen and {"path", "systemroot"} <= names,
           "the query gets ours, less that variable", kept)


