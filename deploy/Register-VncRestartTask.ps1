#Requires -Version 3.0
<#
.SYNOPSIS
Registers, on this machine, the nightly task that restarts the VNC server
with vnc-restart.exe.

.DESCRIPTION
Run as an administrator or as SYSTEM, once the MSI is installed: by
install.cmd (the install command of an Intune Win32 app or a Configuration
Manager application), by Deploy-VncRestart.ps1 on each machine it reaches,
or by hand:

  powershell.exe -NoProfile -ExecutionPolicy Bypass -File .\Register-VncRestartTask.ps1

The task runs daily at 04:00 as SYSTEM with the highest privileges. It
starts on battery and keeps running on it, is stopped after an hour (a
sound run takes seconds; Task Scheduler's default is 72 hours), and a run
still going when the next is due is left alone. A task of the same name is
replaced. Throws, and so ends powershell.exe -File with 1, when vnc-restart
is not installed or the task cannot be registered.

Not run here: it was written on a machine with no PowerShell and no
Windows. It uses only the ScheduledTasks module (Windows 8 and Server 2012
and later), as documented.
#>
param(
    [string] $TaskName = 'Restart VNC server',
    [string] $At = '04:00'
)
$ErrorActionPreference = 'Stop'

# ProgramW6432: the 64-bit Program Files, where the MSI installs, from a
# 32-bit PowerShell too (Intune runs Win32 app commands in one).
$exe = Join-Path $env:ProgramW6432 'vnc-restart\vnc-restart.exe'
if (-not (Test-Path -LiteralPath $exe)) {
    throw "vnc-restart is not installed: there is no $exe"
}
$action = New-ScheduledTaskAction -Execute $exe
$trigger = New-ScheduledTaskTrigger -Daily -At $At
$principal = New-ScheduledTaskPrincipal -UserId 'SYSTEM' -LogonType ServiceAccount -RunLevel Highest
$settings = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries `
    -ExecutionTimeLimit (New-TimeSpan -Hours 1) -MultipleInstances IgnoreNew
Register-ScheduledTask -TaskName $TaskName -Action $action -Trigger $trigger -Principal $principal `
    -Settings $settings -Force | Out-Null
