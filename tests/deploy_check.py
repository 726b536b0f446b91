#!/usr/bin/env python3
"""The fleet recipes in deploy/, as far as this machine can take them.

- deploy/vnc-restart.yml passes ansible-playbook --syntax-check;
- each of its tasks names a module that exists, and every option it sets,
  and every key of a list of sub-options (a scheduled task's actions and
  triggers), is one the module documents (ansible-doc -j gives them
  offline, from the collections Debian's ansible ships), with a value
  among the documented choices where there are any; ansible-lint cannot
  load the Windows modules for this;
- its triggers start in the past, so that the task runs from tonight;
- its ProductCode lookup, run on the controller against a codes file as
  scripts/release writes it, gives that file's ProductCode.

deploy/Deploy-VncRestart.ps1 is not run: there is no PowerShell here.

Usage: deploy_check.py [DEPLOY_DIR]
"""
import datetime
import json
import os
import subprocess
import sys
import tempfile

import yaml

from tally import Tally

HERE = os.path.dirname(os.path.abspath(__file__))
# Keys of a task that are Ansible's own, not the module's.
TASK_KEYS = {"name", "when", "register", "until", "retries", "delay", "loop", "tags",
             "become", "ignore_errors", "changed_when", "failed_when", "vars", "notify"}
PRODUCT_CODE = "{01234567-89AB-CDEF-0123-456789ABCDEF}"


def module_doc(name, cache={}):  # pylint: disable=dangerous-default-value
    if name not in cache:
        r = subprocess.run(["ansible-doc", "-j", name], capture_output=True, text=True, check=False)
        doc = json.loads(r.stdout or "{}").get(name, {}).get("doc") if r.returncode == 0 else None
        cache[name] = doc
    return cache[name]


def check_options(where, values, options, problems):
    """values (a dict) against options (ansible-doc's), sub-options too."""
    names = {}
    for opt, option in options.items():
        for alias in [opt] + list(option.get("aliases") or []):
            names[alias] = option
    for key, value in values.items():
        option = names.get(key)
        if option is None:
            problems.append(f"{where}: {key} is no documented option")
            continue
        choices = option.get("choices")
        if choices and isinstance(value, (str, int, bool)) and "{{" not in str(value) \
                and value not in choices:
            problems.append(f"{where}: {key}: {value!r} is none of {choices}")
        sub = option.get("suboptions")
        if sub and isinstance(value, list):
            for i, item in enumerate(value):
                if isinstance(item, dict):
                    check_options(f"{where}.{key}[{i}]", item, sub, problems)


def main():
    deploy = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "deploy"))
    playbook = os.path.join(deploy, "vnc-restart.yml")
    tally = Tally()
    check = tally.check

    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, ANSIBLE_LOCAL_TEMP=work, ANSIBLE_HOME=work, ANSIBLE_NOCOLOR="1")
        r = subprocess.run(["ansible-playbook", "--syntax-check", "-i", "localhost,", playbook],
                           capture_output=True, text=True, env=env, check=False)
        check("vnc-restart.yml: ansible-playbook --syntax-check", r.returncode == 0, r.stderr[-2000:])

        with open(playbook) as f:
            plays = yaml.safe_load(f)
        problems = []
        for play in plays:
            for n, task in enumerate(play.get("tasks", []), 1):
                modules = [k for k in task if k not in TASK_KEYS]
                where = f"task {n} ({task.get('name')})"
                if len(modules) != 1:
                    problems.append(f"{where}: one module expected, found {modules}")
                    continue
                module = modules[0]
                doc = module_doc(module)
                if doc is None:
                    problems.append(f"{where}: no module {module}")
                    continue
                args = task[module]
                if isinstance(args, dict):
                    check_options(f"{where} {module}", args, doc.get("options", {}), problems)
        check("vnc-restart.yml: every module exists, and every option is documented",
              not problems, "\n  ".join([""] + problems))
        # A trigger that starts in the future would not run before then.
        boundaries = [t["start_boundary"] for play in plays for task in play.get("tasks", [])
                      for args in task.values() if isinstance(args, dict)
                      for t in args.get("triggers", []) if "start_boundary" in t]
        check("vnc-restart.yml: every trigger starts in the past",
              boundaries and all(datetime.datetime.fromisoformat(b) < datetime.datetime.now()
                                 for b in boundaries), boundaries)

        # The ProductCode as the playbook reads it, from a codes file such
        # as scripts/release writes beside the MSI.
        play = plays[0]
        version = str(play["vars"]["vnc_restart_version"])
        with open(os.path.join(work, f"vnc-restart-{version}-win64.msi.txt"), "w", newline="\r\n") as f:
            f.write(f"# vnc-restart-{version}-win64.msi: what detection rules and uninstall lines name\n"
                    f"ProductCode    {PRODUCT_CODE}\nUpgradeCode    {{A35B0253-5EA0-4228-B50C-F7C5506F548A}}\n"
                    f"ProductVersion {version}\n")
        probe = [{"hosts": "localhost", "connection": "local", "gather_facts": False,
                  "vars": play["vars"],
                  "tasks": [{"ansible.builtin.assert": {
                      "that": [f"vnc_restart_product_code == '{PRODUCT_CODE}'"],
                      "fail_msg": "read {{ vnc_restart_product_code }}"}}]}]
        with open(os.path.join(work, "probe.yml"), "w") as f:
            yaml.safe_dump(probe, f)
        r = subprocess.run(["ansible-playbook", "-i", "localhost,", os.path.join(work, "probe.yml")],
                           capture_output=True, text=True, env=env, cwd=work, check=False)
        check("vnc-restart.yml: the ProductCode is read from the .msi.txt file beside the MSI",
              r.returncode == 0, (r.stdout + r.stderr)[-2000:])

    return tally.summary()


if __name__ == "__main__":
    sys.exit(main())
