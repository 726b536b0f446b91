"""Facts about the project that more than one check needs, each read in
one place: its version (CMakeLists.txt's project()), and the UpgradeCode
that docs/building.md states for every build (which
tests/release/test_msi_identity.py holds the MSI to)."""
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def version(top=TOP):
    with open(os.path.join(top, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(vnc-restart VERSION (\d+\.\d+\.\d+)", f.read()).group(1)


def stated_upgrade_code(top=TOP):
    """The UpgradeCode as docs/building.md states it, or None."""
    with open(os.path.join(top, "docs", "building.md"), encoding="utf-8") as f:
        stated = re.search(r"UpgradeCode, `(\{[0-9A-F-]{36}\})`", f.read())
    return stated.group(1) if stated else None


if __name__ == "__main__":
    # For shell scripts: project.py version
    print({"version": version, "upgrade-code": stated_upgrade_code}[sys.argv[1]]())
