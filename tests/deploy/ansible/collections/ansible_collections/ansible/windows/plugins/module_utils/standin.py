# Stands in for a Windows module when tests/deploy/test_playbook.py runs the
# playbook on this machine: takes the module's arguments as the real
# module's documentation declares them (names, aliases, types, choices,
# required, sub-options; from ansible-doc -j of the real collections, in
# VNC_MODULE_DOCS), so that an option the module lacks fails the task as
# it would on Windows; records the call (VNC_RECORD); and answers with the
# next of the answers the scenario gives this host for this module
# (VNC_SCENARIO), the last one again once they run out.
import fcntl
import json
import os

from ansible.module_utils.basic import AnsibleModule

# Documented types as AnsibleModule takes them; a Windows path is text here.
TYPES = {"str": "str", "path": "str", "int": "int", "bool": "bool", "list": "list", "dict": "dict",
         "raw": "raw", "float": "float"}


def argument_spec_of(options):
    out = {}
    for name, option in options.items():
        entry = {"type": TYPES.get(option.get("type") or "raw", "raw")}
        if option.get("elements"):
            entry["elements"] = TYPES.get(option["elements"], "raw")
        for key in ("choices", "aliases", "required"):
            if option.get(key):
                entry[key] = option[key]
        if option.get("suboptions") and entry["type"] in ("list", "dict"):
            entry["options"] = argument_spec_of(option["suboptions"])
            if entry["type"] == "list":
                entry["elements"] = "dict"
        if entry.get("choices") and entry["type"] == "raw":
            del entry["choices"]
        out[name] = entry
    return out


def main(name):
    with open(os.environ["VNC_MODULE_DOCS"], encoding="utf-8") as f:
        options = json.load(f)[name]
    argument_spec = argument_spec_of(options)
    if "free_form" in argument_spec:  # what Ansible hands such a module
        argument_spec["_raw_params"] = dict(argument_spec.pop("free_form"))
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    given = {k: v for k, v in module.params.items() if v is not None}
    host = os.environ.get("VNC_HOST", "localhost")

    # The hosts of a play run side by side, each module in a process of its
    # own: the record is read and added to under a lock, or one host can
    # read another's line half written.
    with open(os.environ["VNC_RECORD"], "a+", encoding="utf-8") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        earlier = sum(1 for line in f if (c := json.loads(line))["host"] == host and c["module"] == name)
        f.write(json.dumps({"host": host, "module": name, "args": given}) + "\n")

    # As the real module does in check mode: its script is not run.
    if name == "ansible.windows.win_powershell" and module.check_mode:
        module.exit_json(changed=True, output=[], result={}, host_out="", host_err="", error=[])
    with open(os.environ["VNC_SCENARIO"], encoding="utf-8") as f:
        answers = json.load(f).get(host, {}).get(name) or [{}]
    answer = dict(answers[min(earlier, len(answers) - 1)])
    if name == "ansible.windows.win_copy" and "src" in given:
        # What the real module's action plugin does on the controller.
        src = os.path.join(os.environ["VNC_PLAYBOOK_DIR"], given["src"])
        if not os.path.exists(src):
            module.fail_json(msg=f"Could not find or access '{given['src']}' on the Ansible Controller.")
    failed = answer.pop("failed", None)
    if failed:
        module.fail_json(**answer)
    if failed is False:  # as a module says it beside an rc other than 0
        answer["failed"] = False
    answer.setdefault("changed", False)
    module.exit_json(**answer)
