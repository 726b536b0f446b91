"""The release suite's one fixture: what tests/release/build.sh built
(VNC_RELEASE_WORK)."""
import pytest

from built import release


@pytest.fixture(scope="session")
def built():
    found = release()
    if found is None:
        pytest.fail("VNC_RELEASE_WORK names no built release: run tests/release/build.sh (ctest does)")
    return found
