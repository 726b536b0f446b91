# Runs every *.Tests.ps1 here with Pester, one line a test; ends with the
# number of failures as its exit status. Run by run.sh here, and as it is
# by the Windows CI job under Windows PowerShell 5.1 (-Pester names the
# module to use, else the newest 5.x installed).
param([string] $Pester)
$ErrorActionPreference = 'Stop'
if ($Pester) { Import-Module $Pester } else { Import-Module Pester -MinimumVersion 5.5 }
$config = New-PesterConfiguration
$config.Run.Path = $PSScriptRoot
$config.Run.PassThru = $true
$config.Output.Verbosity = 'Detailed'
$config.Output.RenderMode = 'Plaintext'
$result = Invoke-Pester -Configuration $config
"PowerShell: $($result.PassedCount) passed, $($result.FailedCount) failed, $($result.SkippedCount) skipped on PowerShell $($PSVersionTable.PSVersion)"
exit ($result.FailedCount + $result.FailedBlocksCount + $result.FailedContainersCount)
