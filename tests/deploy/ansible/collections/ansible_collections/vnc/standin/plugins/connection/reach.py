# Stands in for the WinRM connection to a Windows host when
# tests/deploy/test_playbook.py runs the playbook: the host is this
# machine (the local connection), except that, as the scenario says, it
# does not answer at all (a laptop that is off), or stops answering once
# the stand-in modules have recorded N calls for it (a machine that goes
# off, or whose network drops, in the middle of a run). Either raises, as
# the task's connection is made, what a connection raises then, which
# Ansible counts as unreachable.
from __future__ import annotations

import json
import os

from ansible.errors import AnsibleConnectionFailure
from ansible.plugins.connection.local import Connection as LocalConnection

DOCUMENTATION = '''
    name: reach
    short_description: the local connection, to a host that may not answer
    description:
        - The local connection, failing as a connection to a host that does not answer.
    author: vnc-restart
    extends_documentation_fragment:
        - connection_pipelining
'''


class Connection(LocalConnection):
    transport = 'vnc.standin.reach'

    def _refuse(self):
        host = self._play_context.remote_addr
        with open(os.environ["VNC_SCENARIO"], encoding="utf-8") as f:
            reach = json.load(f).get(host, {}).get("reach") or {}
        if reach.get("off"):
            raise AnsibleConnectionFailure(
                f"ntlm: HTTPConnectionPool(host='{host}', port=5985): Max retries exceeded with url: /wsman "
                "(Caused by ConnectTimeoutError: connect timeout=30)")
        if "lose_after" in reach:
            recorded = 0
            if os.path.exists(os.environ["VNC_RECORD"]):
                with open(os.environ["VNC_RECORD"], encoding="utf-8") as f:
                    recorded = sum(1 for line in f if json.loads(line)["host"] == host)
            if recorded >= reach["lose_after"]:
                raise AnsibleConnectionFailure(
                    f"ntlm: HTTPConnectionPool(host='{host}', port=5985): Read timed out. (read timeout=30)")

    # A connection is made for each task, before its module is sent: a
    # refusal here is a task that never reached the host.
    def _connect(self):
        self._refuse()
        return super()._connect()
