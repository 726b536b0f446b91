"""The checks' one way of saying what passed: each check prints "ok   NAME"
or "FAIL NAME: DETAIL" as it is made, and summary() prints the count and
gives the exit status (0 only when nothing failed)."""


class Tally:
    def __init__(self):
        self.results = []

    def check(self, name, ok, detail=""):
        """Records one check; detail is shown only when it fails, text as it
        is, anything else (bytes, lists) as Python writes it."""
        shown = ""
        if not ok and detail != "":
            shown = f": {detail}" if isinstance(detail, str) else f": {detail!r}"
        print(f"{'ok  ' if ok else 'FAIL'} {name}{shown}", flush=True)
        self.results.append(bool(ok))
        return bool(ok)

    def summary(self):
        failed = self.results.count(False)
        print(f"{len(self.results) - failed} passed, {failed} failed")
        return 1 if failed else 0
