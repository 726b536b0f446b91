"""The CI workflow's form, beside actionlint: the Windows deploy job is
there, runs on a Windows runner under Windows PowerShell, after the Linux
job, with the release that job uploads, and runs every step of
tests/workflow/windows_deploy.ps1, once each, in the order the script
gives them."""
import os
import re

import pytest
import yaml

import project

WORKFLOW = os.path.join(project.TOP, ".github", "workflows", "ci.yml")


@pytest.fixture(scope="module")
def jobs():
    with open(WORKFLOW, encoding="utf-8") as f:
        return yaml.safe_load(f)["jobs"]


@pytest.fixture(scope="module")
def deploy(jobs):
    return jobs.get("windows-deploy", {})


def test_a_windows_deploy_job_under_windows_powershell_after_the_linux_job(deploy):
    assert (str(deploy.get("runs-on", "")).startswith("windows-") and deploy.get("needs") == "linux"
            and deploy.get("defaults", {}).get("run", {}).get("shell") == "powershell"), deploy.get("runs-on")


def test_the_linux_job_uploads_the_release_and_the_deploy_job_takes_it(jobs, deploy):
    uploads = [s.get("with", {}).get("name") for s in jobs.get("linux", {}).get("steps", [])
               if str(s.get("uses", "")).startswith("actions/upload-artifact@")]
    downloads = [s.get("with", {}).get("name") for s in deploy.get("steps", [])
                 if str(s.get("uses", "")).startswith("actions/download-artifact@")]
    assert uploads == downloads == ["release"], (uploads, downloads)


def test_every_step_of_windows_deploy_runs_once_in_its_order(deploy):
    with open(os.path.join(os.path.dirname(__file__), "windows_deploy.ps1"), encoding="utf-8") as f:
        steps = re.search(r"ValidateSet\(([^)]*)\)\] \[string\] \$Step", f.read()).group(1)
    order = re.findall(r"'(\w+)'", steps)
    ran = [m.group(1) for s in deploy.get("steps", []) for m in
           re.finditer(r"windows_deploy\.ps1 -Step (\w+)", str(s.get("run", "")))]
    assert ran == order, (ran, order)
