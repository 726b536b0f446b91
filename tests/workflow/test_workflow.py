"""The CI workflow's Windows deploy job, beside actionlint: it runs every
step of tests/workflow/windows_deploy.ps1, once each, in the order the
script gives them, each under Windows PowerShell, with what the job it
waits for uploaded."""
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


def test_the_deploy_steps_run_under_windows_powershell_with_what_the_job_before_uploaded(jobs, deploy):
    """The script is written for Windows PowerShell 5.1, which
    administrators run: each step that runs it runs under it (the
    powershell shell, its own or the job's default, which only a Windows
    runner has), and what the job downloads is what a job it waits for
    uploaded."""
    default = deploy.get("defaults", {}).get("run", {}).get("shell")
    shells = {s.get("shell", default) for s in deploy.get("steps", []) if "windows_deploy.ps1" in str(s.get("run", ""))}
    needs = deploy.get("needs", [])
    needs = [needs] if isinstance(needs, str) else needs

    def artifacts(steps, action):
        return {s.get("with", {}).get("name") for s in steps if str(s.get("uses", "")).startswith(action + "@")}

    uploaded = set().union(*(artifacts(jobs.get(j, {}).get("steps", []), "actions/upload-artifact") for j in needs))
    downloaded = artifacts(deploy.get("steps", []), "actions/download-artifact")
    assert shells == {"powershell"} and str(deploy.get("runs-on", "")).startswith("windows-"), \
        (shells, deploy.get("runs-on"))
    assert downloaded and downloaded <= uploaded, (downloaded, uploaded, needs)


def test_every_step_of_windows_deploy_runs_once_in_its_order(deploy):
    with open(os.path.join(os.path.dirname(__file__), "windows_deploy.ps1"), encoding="utf-8") as f:
        steps = re.search(r"ValidateSet\(([^)]*)\)\] \[string\] \$Step", f.read()).group(1)
    order = re.findall(r"'(\w+)'", steps)
    ran = [m.group(1) for s in deploy.get("steps", []) for m in
           re.finditer(r"windows_deploy\.ps1 -Step (\w+)", str(s.get("run", "")))]
    assert ran == order, (ran, order)
