#!/usr/bin/env python3
"""The CI workflow's form, beside actionlint: the Windows deploy job is
there, runs on a Windows runner under Windows PowerShell, after the Linux
job, with the release that job uploads, and runs every step of
tests/windows_deploy.ps1, once each, in the order the script gives them.

Usage: workflow_check.py [WORKFLOW]
"""
import os
import re
import sys

import yaml

from tally import Tally

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", ".github", "workflows", "ci.yml")
    with open(path, encoding="utf-8") as f:
        jobs = yaml.safe_load(f)["jobs"]
    with open(os.path.join(HERE, "windows_deploy.ps1"), encoding="utf-8") as f:
        steps = re.search(r"ValidateSet\(([^)]*)\)\] \[string\] \$Step", f.read()).group(1)
    order = re.findall(r"'(\w+)'", steps)
    tally = Tally()
    check = tally.check
    deploy = jobs.get("windows-deploy", {})
    check("a windows-deploy job on a Windows runner, under Windows PowerShell, after the Linux job",
          str(deploy.get("runs-on", "")).startswith("windows-") and deploy.get("needs") == "linux"
          and deploy.get("defaults", {}).get("run", {}).get("shell") == "powershell", deploy.get("runs-on"))
    uploads = [s.get("with", {}).get("name") for s in jobs.get("linux", {}).get("steps", [])
               if str(s.get("uses", "")).startswith("actions/upload-artifact@")]
    downloads = [s.get("with", {}).get("name") for s in deploy.get("steps", [])
                 if str(s.get("uses", "")).startswith("actions/download-artifact@")]
    check("the Linux job uploads the release, and the deploy job takes it", uploads == downloads == ["release"],
          (uploads, downloads))
    ran = [m.group(1) for s in deploy.get("steps", []) for m in
           re.finditer(r"windows_deploy\.ps1 -Step (\w+)", str(s.get("run", "")))]
    check("every step of windows_deploy.ps1 runs, once, in its order", ran == order, (ran, order))
    return tally.summary()


if __name__ == "__main__":
    sys.exit(main())
