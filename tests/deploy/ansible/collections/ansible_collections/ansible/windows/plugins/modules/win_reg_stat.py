#!/usr/bin/python
# Stands in for ansible.windows.win_reg_stat (see module_utils/standin.py).
from ansible_collections.ansible.windows.plugins.module_utils.standin import main

main("ansible.windows.win_reg_stat")
