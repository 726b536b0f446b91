#!/usr/bin/env bash
# The Windows deploy job's script run here, step by step, against the
# stand-ins of a small Windows machine (WindowsDeploy.Tests.ps1 says
# what it checks), under the PowerShell and Pester that install.sh of
# tests/powershell put into WORK_DIR.
#
#   tests/workflow/windows_deploy.sh WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
work=$(cd "$1" && pwd)
source "$top/tests/powershell/env.sh"
# Away from UTC, as the Pester suite runs.
export TZ=Australia/Sydney
# The job's steps as the workflow gives them, and the release's version.
steps=$(mktemp)
trap 'rm -f "$steps"' EXIT
/usr/bin/python3 - "$top/.github/workflows/ci.yml" >"$steps" <<'PY'
import json, sys, yaml
with open(sys.argv[1], encoding="utf-8") as f:
    job = yaml.safe_load(f)["jobs"]["windows-deploy"]
print(json.dumps([{"name": s.get("name", ""), "run": s["run"]} for s in job["steps"]
                  if "windows_deploy.ps1" in str(s.get("run", ""))]))
PY
export VNC_JOB_STEPS=$steps VNC_PESTER=$pester_psd1 VNC_TESTS=$here/WindowsDeploy.Tests.ps1
VNC_VERSION=$(/usr/bin/python3 "$top/tests/harness/project.py" version)
export VNC_VERSION
dotnet "$pwsh_dll" -NoLogo -NoProfile -NonInteractive -Command '
$ErrorActionPreference = "Stop"
Import-Module $env:VNC_PESTER
$config = New-PesterConfiguration
$config.Run.Path = $env:VNC_TESTS
$config.Run.PassThru = $true
$config.Output.Verbosity = "Detailed"
$config.Output.RenderMode = "Plaintext"
$result = Invoke-Pester -Configuration $config
"windows_deploy: $($result.PassedCount) passed, $($result.FailedCount) failed, $($result.SkippedCount) skipped"
# Nothing passes unless something ran and nothing failed or was skipped.
exit [int] ($result.FailedCount + $result.FailedBlocksCount + $result.FailedContainersCount + $result.SkippedCount -gt 0 -or $result.PassedCount -eq 0)
'
