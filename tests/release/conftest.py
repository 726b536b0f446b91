"""The release suite's one fixture: what tests/release/build.sh built
(VNC_RELEASE_WORK)."""
import json
import os
from types import SimpleNamespace

import pytest


@pytest.fixture(scope="session")
def built():
    work = os.environ.get("VNC_RELEASE_WORK", "")
    facts = os.path.join(work, "facts.json")
    if not os.path.exists(facts):
        pytest.fail("VNC_RELEASE_WORK names no built release: run tests/release/build.sh (ctest does)")
    with open(facts, encoding="utf-8") as f:
        return SimpleNamespace(work=work, **json.load(f))
