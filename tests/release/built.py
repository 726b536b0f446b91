"""What tests/release/build.sh built, as its facts.json names it
(VNC_RELEASE_WORK), for the release suites' fixture (conftest.py)."""
import json
import os
from types import SimpleNamespace


def release():
    """The built release, or None when VNC_RELEASE_WORK names none."""
    work = os.environ.get("VNC_RELEASE_WORK", "")
    facts = os.path.join(work, "facts.json")
    if not os.path.exists(facts):
        return None
    with open(facts, encoding="utf-8") as f:
        return SimpleNamespace(work=work, **json.load(f))
