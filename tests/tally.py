"""The checks' one way of saying what passed: each check prints "ok   NAME"
or "FAIL NAME: DETAIL", and summary() prints the count, with the cases
that ran twice and why, and gives the exit status (0 only when nothing
failed).

Inside held(), a case's lines wait until the case is over: a first try
that is set aside (see wine_host.attempt) then shows as "set aside", and
only the try that counts prints FAIL lines, so a log never shows a FAIL
that its count leaves out."""
import contextlib
import os
import sys


class Tally:
    def __init__(self, suite=None):
        self.suite = suite or os.path.splitext(os.path.basename(sys.argv[0]))[0]
        self.results = []
        self.retried = []  # (case, reason)
        # False while a case is on its last try (see wine_host.attempt):
        # then no failure is set aside.
        self.may_retry = False
        self._held = None

    def check(self, name, ok, detail=""):
        """Records one check; detail is shown only when it fails, text as it
        is, anything else (bytes, lists) as Python writes it."""
        shown = ""
        if not ok and detail != "":
            shown = f": {detail}" if isinstance(detail, str) else f": {detail!r}"
        line = f"{'ok  ' if ok else 'FAIL'} {name}{shown}"
        if self._held is None:
            print(line, flush=True)
            self.results.append(bool(ok))
        else:
            self._held.append((line, bool(ok)))
        return bool(ok)

    @contextlib.contextmanager
    def held(self):
        """Holds the checks made inside it; yields the list they go to.
        Kept unless the caller empties it."""
        outer, self._held = self._held, []
        held = self._held
        try:
            yield held
        finally:
            self._held = outer
            for line, ok in held:
                if outer is None:
                    print(line, flush=True)
                    self.results.append(ok)
                else:
                    outer.append((line, ok))

    def retry(self, case, reason, evidence, set_aside):
        """Says, here and in the run's retry log (VNC_RETRY_LOG, which
        scripts/check prints at its end), that case runs once more for
        reason, on evidence; set_aside are the first try's lines."""
        self.retried.append((case, reason))
        print(f"retry: {case}: {reason}, on this evidence: {evidence}", flush=True)
        print("  it runs once more; its first try's checks are set aside" + (":" if set_aside else ""),
              flush=True)
        for line, _ in set_aside:
            print(f"  set aside: {line}", flush=True)
        log = os.environ.get("VNC_RETRY_LOG")
        if log:
            with open(log, "a", encoding="utf-8") as f:
                f.write(f"{self.suite}: {case}: {reason} ({evidence[:200]})\n")

    def summary(self):
        failed = self.results.count(False)
        line = f"{len(self.results) - failed} passed, {failed} failed"
        if self.retried:
            line += f", {len(self.retried)} case(s) run twice: " + "; ".join(
                f"{case} ({reason})" for case, reason in self.retried)
        else:
            line += ", none run twice"
        print(line, flush=True)
        return 1 if failed else 0
