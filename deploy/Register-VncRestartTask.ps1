#Requires -Version 3.0
<#
.SYNOPSIS
Registers, on this machine, the nightly task that restarts the VNC server
with vnc-restart.exe, from the task definition vnc-restart-task.xml.

.DESCRIPTION
The MSI registers the task itself, on install, repair and upgrade, and
no recipe calls this script. It is for a machine installed with
NOTASK=1 whose administrator wants the task after all, and for putting
back a task deleted or changed since without the original package
(Intune and Configuration Manager delete it after the install). Run as
an administrator or as SYSTEM, from the release's deploy\:

  powershell.exe -NoProfile -ExecutionPolicy Bypass -File .\Register-VncRestartTask.ps1

The task is the definition's, unchanged: daily at 04:00 local time, as
SYSTEM with the highest privileges, on battery too, stopped after an
hour. A task of the same name is replaced. Throws, and so ends
powershell.exe -File with 1, when vnc-restart is not installed or the task
cannot be registered.

An execution policy set by Group Policy ("Turn on Script Execution")
overrides -ExecutionPolicy Bypass: under "Allow only signed scripts" this
script runs only if the release signed it and its signer is a trusted
publisher on the machine; otherwise run what the MSI itself runs, which
needs no PowerShell and reads the definition it installed:
schtasks /Create /F /TN "Restart VNC server" /XML "C:\Program Files\vnc-restart\vnc-restart-task.xml"

.PARAMETER Xml
The task definition's text; by default that of vnc-restart-task.xml
beside this script.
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
