"""What every Python suite shares: soft checks (expect), the retry rule's
side of a case (may_retry), and the retry log, which scripts/check prints
at the end of the run."""
import os

import pytest


class Expectations:
    """Checks that do not stop the case: each failure is kept, and the
    case fails at its end with every one of them, so that one log shows
    all that went wrong in it."""

    def __init__(self):
        self.failed = []

    def __call__(self, ok, what, seen=""):
        if not ok:
            self.failed.append(f"{what}: {seen!r}" if seen != "" else what)
        return bool(ok)


@pytest.fixture
def expect():
    return Expectations()


@pytest.hookimpl(hookwrapper=True)
def pytest_pyfunc_call(pyfuncitem):
    """A case that used expect fails at its end, as a failure of the case
    itself, with every expectation it missed."""
    __tracebackhide__ = True  # pylint: disable=unused-variable
    outcome = yield
    checks = pyfuncitem.funcargs.get("expect")
    if outcome.excinfo is None and isinstance(checks, Expectations) and checks.failed:
        raise AssertionError("\n".join(checks.failed))


@pytest.fixture
def may_retry(request):
    """True while the case has a try left: only then may a screen raise
    Environmental. On the last try the case's own checks judge it."""
    runs = getattr(request.node, "execution_count", 1)
    return runs <= (request.config.getoption("reruns", 0) or 0)


def pytest_runtest_logreport(report):
    if report.outcome != "rerun":
        return
    reason = report.longrepr.reprcrash.message if hasattr(report.longrepr, "reprcrash") else str(report.longrepr)
    reason = " ".join(reason.split())[:300]
    print(f"\nretry: {report.nodeid}: {reason}", flush=True)
    log = os.environ.get("VNC_RETRY_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(f"{report.nodeid}: {reason}\n")
