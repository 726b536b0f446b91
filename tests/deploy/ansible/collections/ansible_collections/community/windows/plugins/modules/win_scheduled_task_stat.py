#!/usr/bin/python
# Stands in for community.windows.win_scheduled_task_stat (see ansible.windows' module_utils/standin.py).
from ansible_collections.ansible.windows.plugins.module_utils.standin import main

main("community.windows.win_scheduled_task_stat")
