"""Facts about the project that more than one check needs, each read in
one place: its version (CMakeLists.txt's project()), and what the package
and the recipes must agree on (packaging/identity.json: the UpgradeCode
and the nightly task's name)."""
import json
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def version(top=TOP):
    with open(os.path.join(top, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(vnc-restart VERSION (\d+\.\d+\.\d+)", f.read()).group(1)


def identity(top=TOP):
    with open(os.path.join(top, "packaging", "identity.json"), encoding="utf-8") as f:
        return json.load(f)


def upgrade_code(top=TOP):
    return identity(top)["upgrade_code"]


def task_name(top=TOP):
    return identity(top)["task_name"]


if __name__ == "__main__":
    # For shell scripts: project.py version
    print({"version": version, "upgrade-code": upgrade_code, "task-name": task_name}[sys.argv[1]]())
