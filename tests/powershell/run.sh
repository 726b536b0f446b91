#!/usr/bin/env bash
# The PowerShell scripts in deploy/ run under PowerShell, with Pester,
# against the stand-ins of Standins.ps1; and every .ps1 and every
# PowerShell block of the docs parsed by PowerShell's own parser. Runs
# what install.sh put into WORK_DIR.
#
#   tests/powershell/run.sh WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(cd "$1" && pwd)
source "$here/env.sh"
# Away from UTC, with daylight saving time in December: a last run given
# in the machine's local time instead of UTC is then 11 hours off.
export TZ=Australia/Sydney
exec dotnet "$pwsh_dll" -NoLogo -NoProfile -NonInteractive -File "$here/run.ps1" -Pester "$pester_psd1"
