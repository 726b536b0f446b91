"""Under Wine, with a stand-in sc.exe in system32 whose commands take
their time: no time limit on a slow start; ^C typed at the console during
the restart ends neither the stop nor the start; before the restart, ^C
ends a hung query and the sc under it at once."""
import re
import time

import pytest

from e2e import visible
from wine_host import SERVICE, Terminal, screen, until


def test_slow_start(sc, expect, may_retry):
    """sc start may block for up to the service control manager's own
    30 s, and is waited for to its end."""
    seconds = 12
    code, out, err = sc.host.run_for_code(sc.exe, env=dict(
        sc.base, VNC_SC_STATUS="0", VNC_SC_STATE="RUNNING", VNC_SC_SLEEP=str(seconds * 1000), VNC_SC_SLOW="start"))
    screen(may_retry, sc.host, code, out, err)
    done = sc.issued()[-1:] == ["done start"]
    if not done:
        time.sleep(seconds)  # so that the orphaned sc writes into no later case
    expect(code == 0 and done, f"a start that takes {seconds} s: waited for, exit status 0", (code, sc.issued()))


@pytest.mark.parametrize("verb", ["stop", "start"])
def test_ctrl_c_typed_while_sc_runs(sc, a, expect, may_retry, verb):
    term = Terminal(sc.host.launcher + [a.exe], dict(sc.host.env, **sc.slow, VNC_SC_SLOW=verb))
    until(lambda: f"{verb} {SERVICE}" in sc.issued(), step=0.02)
    time.sleep(0.5)
    term.type(b"\x03")
    status = term.proc.wait(timeout=60)
    screen(may_retry, sc.host, status, term.close(), b"")
    restart = [f"query {SERVICE}", "done query", f"stop {SERVICE}", "done stop", f"start {SERVICE}", "done start"]
    expect(sc.issued() == restart, "every command ran to its end", sc.issued())


def test_hung_query(sc, a, expect, may_retry):
    """The terminal's leader is a shell that survives ^C and outlives
    vnc-restart, as a user's own shell does: the terminal stays, so an sc
    that ^C did not reach (a query in a group of its own) would go on to
    its end, instead of being hung up with the terminal."""
    hang = 6
    leader = ["sh", "-c", 'trap : INT; "$@"; echo vnc-restart-ended $?; sleep 30', "sh"]
    term = Terminal(leader + sc.host.launcher + [a.exe],
                    dict(sc.host.env, **dict(sc.slow, VNC_SC_SLOW="query", VNC_SC_SLEEP=str(hang * 1000))))
    try:
        until(sc.issued, step=0.02)
        time.sleep(0.3)
        term.type(b"\x03")
        begin = time.monotonic()
        until(lambda: b"vnc-restart-ended" in term.shown, within=hang + 30, step=0.02)
        took = time.monotonic() - begin
        shown = visible(bytes(term.shown))
        ended = re.search(rb"vnc-restart-ended (\d+)", shown)
        screen(may_retry, sc.host, int(ended.group(1)) if ended else None, shown, b"")
        expect(took < hang / 2, "^C ends the program at once", f"{took:.1f} s")
        time.sleep(max(0.0, hang - took + 1))
        expect(sc.issued() == [f"query {SERVICE}"], "its sc was ended too, and nothing else was issued", sc.issued())
    finally:
        term.proc.kill()
        term.proc.wait()
        term.close()
