#Requires -Version 3.0
<#
.SYNOPSIS
Registers, on this machine, the nightly task that restarts the VNC server
with vnc-restart.exe, from the task definition vnc-restart-task.xml.

.DESCRIPTION
Run as an administrator or as SYSTEM, once the MSI is installed: by
Deploy-VncRestart.ps1 on each machine it reaches, or by hand:

  powershell.exe -NoProfile -ExecutionPolicy Bypass -File .\Register-VncRestartTask.ps1

(install.cmd registers the same definition with schtasks, without
PowerShell.) The task is the definition's, unchanged: daily at 04:00 local
time, as SYSTEM with the highest privileges, on battery too, stopped after
an hour. A task of the same name is replaced. Throws, and so ends
powershell.exe -File with 1, when vnc-restart is not installed or the task
cannot be registered.

An execution policy set by Group Policy ("Turn on Script Execution")
overrides -ExecutionPolicy Bypass: under "Allow only signed scripts" this
script runs only if the release signed it and its signer is a trusted
publisher on the machine; otherwise run
schtasks /Create /F /TN "Restart VNC server" /XML vnc-restart-task.xml
instead, which is all it does.

.PARAMETER Xml
The task definition's text; by default that of vnc-restart-task.xml
beside this script. Deploy-VncRestart.ps1 sends it along, since there is
no file beside a script run in a remote session.
#>
param(
    [string] $TaskName = 'Restart VNC server',
    [string] $Xml
)
$ErrorActionPreference = 'Stop'

if (-not $Xml) {
    $Xml = Get-Content -Raw -LiteralPath (Join-Path $PSScriptRoot 'vnc-restart-task.xml')
}
# ProgramW6432: the 64-bit Program Files, where the MSI installs, from a
# 32-bit PowerShell too (Intune runs Win32 app commands in one).
$exe = Join-Path $env:ProgramW6432 'vnc-restart\vnc-restart.exe'
if (-not (Test-Path -LiteralPath $exe)) {
    throw "vnc-restart is not installed: there is no $exe"
}
Register-ScheduledTask -TaskName $TaskName -Xml $Xml -Force | Out-Null
