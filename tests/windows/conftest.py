"""The Windows end-to-end suites' shared fixtures: the programs under test
(from the environment CTest gives them), and a Host of each suite's own,
under Wine in a copy of the booted template or natively on Windows."""
import os
import shutil
import tempfile
from types import SimpleNamespace

import pytest

from wine_host import Host, default_wine


@pytest.fixture(scope="module")
def a():
    """VNC_EXE, VNC_SERVICE, VNC_STANDIN, VNC_CHILD: the built programs;
    VNC_NATIVE=1 runs them directly, on Windows."""
    env = os.environ
    missing = [v for v in ("VNC_EXE", "VNC_SERVICE", "VNC_STANDIN", "VNC_CHILD") if not env.get(v)]
    if missing:
        pytest.fail(f"not set: {', '.join(missing)} (run this suite through ctest)")
    return SimpleNamespace(exe=env["VNC_EXE"], service=env["VNC_SERVICE"], standin=env["VNC_STANDIN"],
                           child=env["VNC_CHILD"], native=env.get("VNC_NATIVE") == "1",
                           wine=env.get("VNC_WINE") or default_wine(),
                           wineserver=env.get("VNC_WINESERVER") or shutil.which("wineserver"))


@pytest.fixture(scope="module")
def host(a):
    work = tempfile.mkdtemp(prefix="vnc-e2e-")
    host = Host([] if a.native else [a.wine], work, None if a.native else a.wineserver)
    try:
        host.boot()
        yield host
    finally:
        try:
            if a.native and host.installed:
                host.remove()
        finally:
            host.close()
            shutil.rmtree(work, ignore_errors=True)


@pytest.fixture(scope="module")
def wine_only(host):
    if not host.wine:
        pytest.skip("Wine only: a stand-in sc.exe replaces system32's")


@pytest.fixture(scope="module")
def standin(host, a, wine_only):
    from e2e import Standin  # pylint: disable=import-outside-toplevel
    return Standin(host, a)


@pytest.fixture
def sc(standin):
    """The stand-in, its records cleared for the case."""
    standin.fresh()
    return standin
