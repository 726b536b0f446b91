#Requires -Version 5.1
<#
.SYNOPSIS
Installs vnc-restart on remote machines and schedules its nightly restart of
the VNC server; with -RestartNow restarts it now and reports, per machine,
whether the VNC server runs afterwards; with -Uninstall removes it all.

.DESCRIPTION
Run from an administrator's Windows PowerShell 5.1 (Copy-Item -ToSession
needs 5.0 or later; Windows 8.1 and Server 2012 R2 ship 4.0, Windows 8 and
Server 2012 3.0: install WMF 5.1 on the machine this runs on) with WinRM
access to the machines:

  .\Deploy-VncRestart.ps1 -ComputerName (Get-Content .\machines.txt) `
      -Msi .\vnc-restart-1.2.0-win64.msi -RestartNow
  .\Deploy-VncRestart.ps1 -ComputerName (Get-Content .\machines.txt) -Uninstall

Each machine is handled on its own: one that cannot be reached, or whose
install fails, is reported and the others go on. The sessions that opened
are removed at the end. The remote machines need PowerShell 3.0 and the
ScheduledTasks module (Windows 8 and Server 2012 and later).

On each machine it copies the MSI into the session (a share would be a
second hop from there), installs it with msiexec /i /qn /norestart, and
registers the task with Register-VncRestartTask.ps1 (beside this script).
-Uninstall runs Uninstall-VncRestart.ps1 there instead: the task, the log
folder and whichever build is installed.

-RestartNow starts the scheduled task rather than running the program in
the session: a session that ends (Ctrl+C here, a time-out, a dropped
connection) can end what runs in it, and a program ended in its 2 s pause
would leave the service stopped; the task runs on regardless. It then
waits until the run has ended (the task no longer running, a new last run
time, and a result other than 267009, Task Scheduler's "still running"),
and reads the service's state once it has left any pending state. The
program's own exit status says only that its commands ran: a service
slower than 2 s to stop ends up stopped with a result of 0. So a machine
is Ok only if the service runs afterwards and the result is 0.

Outputs one object per machine: ComputerName, Ok, Outcome, Installer
(msiexec's exit status), TaskResult (LastTaskResult) and Service (its
state afterwards). Exits with 1 when any machine is not Ok.

Not run here: it was written on a machine with no PowerShell and no
Windows. It uses only PowerShell remoting, the ScheduledTasks module and
the cmdlets' documented parameters.
#>
param(
    [Parameter(Mandatory)] [string[]] $ComputerName,
    [string] $Msi,
    [switch] $RestartNow,
    [switch] $Uninstall,
    [string] $TaskName = 'Restart VNC server',
    # How long to wait for the task's run to end, on every machine at once.
    [int] $TimeoutSeconds = 300
)
$ErrorActionPreference = 'Stop'
if (-not $Uninstall -and -not $Msi) {
    throw 'Give -Msi to install, or -Uninstall to remove.'
}
# The machine-side steps, sent as text and run there as script blocks: a
# .ps1 copied over could be refused by that machine's execution policy.
$register = Get-Content -Raw -LiteralPath (Join-Path $PSScriptRoot 'Register-VncRestartTask.ps1')
$remove = Get-Content -Raw -LiteralPath (Join-Path $PSScriptRoot 'Uninstall-VncRestart.ps1')

$report = [ordered]@{}
foreach ($name in $ComputerName) {
    $report[$name] = [ordered]@{ ComputerName = $name; Ok = $false; Outcome = 'unreachable';
                                  Installer = $null; TaskResult = $null; Service = $null }
}

# The script blocks never throw: each returns its machine's outcome as an
# object, so that one machine's failure cannot stop the others.
$install = {
    param($package, $register, $TaskName)
    $ErrorActionPreference = 'Stop'
    try {
        $log = Join-Path $env:windir 'Temp\vnc-restart-install.log'
        $p = Start-Process -FilePath msiexec.exe -Wait -PassThru `
            -ArgumentList "/i `"$(Join-Path $env:windir "Temp\$package")`" /qn /norestart /l*v `"$log`""
        if ($p.ExitCode -notin 0, 3010) {
            return [pscustomobject]@{ Outcome = "install failed: msiexec $($p.ExitCode), see $log"; Installer = $p.ExitCode }
        }
        & ([scriptblock]::Create($register)) -TaskName $TaskName
        [pscustomobject]@{ Outcome = 'installed, task registered'; Installer = $p.ExitCode }
    } catch {
        [pscustomobject]@{ Outcome = "install failed: $($_.Exception.Message)" }
    }
}
$restart = {
    param($TaskName, $TimeoutSeconds)
    $ErrorActionPreference = 'Stop'
    try {
        $before = (Get-ScheduledTaskInfo -TaskName $TaskName).LastRunTime
        Start-ScheduledTask -TaskName $TaskName
        $deadline = (Get-Date).AddSeconds($TimeoutSeconds)
        do {
            Start-Sleep -Seconds 2
            # The state first, then the result: a run that ends between the
            # two reads then looks still running, never finished with a
            # stale result; and 267009 (0x41301) is itself "running".
            $state = (Get-ScheduledTask -TaskName $TaskName).State
            $info = Get-ScheduledTaskInfo -TaskName $TaskName
            $done = "$state" -ne 'Running' -and $info.LastRunTime -ne $before -and $info.LastTaskResult -ne 267009
        } until ($done -or (Get-Date) -ge $deadline)
        # sc start returns while the service may still be starting.
        $service = Get-Service -Name uvnc_service -ErrorAction SilentlyContinue
        $settle = (Get-Date).AddSeconds(30)
        while ($service -and "$($service.Status)" -like '*Pending' -and (Get-Date) -lt $settle) {
            Start-Sleep -Seconds 1
            $service.Refresh()
        }
        [pscustomobject]@{
            Outcome    = if ($done) { 'restarted' } else { "still running after $TimeoutSeconds s" }
            TaskResult = if ($done) { $info.LastTaskResult } else { $null }
            Service    = if ($service) { "$($service.Status)" } else { 'not installed' }
        }
    } catch {
        [pscustomobject]@{ Outcome = "restart failed: $($_.Exception.Message)" }
    }
}
$uninstallBlock = {
    param($remove, $TaskName)
    $ErrorActionPreference = 'Stop'
    try {
        $removed = & ([scriptblock]::Create($remove)) -TaskName $TaskName
        [pscustomobject]@{ Outcome = "removed: task $($removed.Task); logs $($removed.Logs); products $($removed.Products)" }
    } catch {
        [pscustomobject]@{ Outcome = "uninstall failed: $($_.Exception.Message)" }
    }
}

# Each machine's answer into its report; Invoke-Command names the machine.
function Merge-Outcome($results) {
    foreach ($r in $results) {
        $entry = $report[$r.PSComputerName]
        if ($null -eq $entry) { continue }
        foreach ($field in $r.PSObject.Properties) {
            if ($field.Name -in 'Outcome', 'Installer', 'TaskResult', 'Service') { $entry[$field.Name] = $field.Value }
        }
    }
}

# Sessions open in parallel; a machine that does not answer gets none, and
# keeps its outcome: unreachable.
$sessions = @(New-PSSession -ComputerName $ComputerName -ErrorAction SilentlyContinue -ErrorVariable refused)
foreach ($e in $refused) { Write-Warning $e.Exception.Message }
try {
    $ready = @()
    foreach ($s in $sessions) {
        $report[$s.ComputerName].Outcome = 'reached'
        if ($Uninstall) { $ready += $s; continue }
        try {
            Copy-Item -LiteralPath $Msi -Destination "C:\Windows\Temp\" -ToSession $s
            $ready += $s
        } catch {
            $report[$s.ComputerName].Outcome = "copy failed: $($_.Exception.Message)"
        }
    }
    if ($ready) {
        if ($Uninstall) {
            Merge-Outcome (Invoke-Command -Session $ready -ScriptBlock $uninstallBlock `
                -ArgumentList $remove, $TaskName -ErrorAction Continue)
        } else {
            Merge-Outcome (Invoke-Command -Session $ready -ScriptBlock $install `
                -ArgumentList (Split-Path -Leaf $Msi), $register, $TaskName -ErrorAction Continue)
            $installed = @($ready | Where-Object { $report[$_.ComputerName].Outcome -like 'installed*' })
            if ($RestartNow -and $installed) {
                Merge-Outcome (Invoke-Command -Session $installed -ScriptBlock $restart `
                    -ArgumentList $TaskName, $TimeoutSeconds -ErrorAction Continue)
            }
        }
    }
} finally {
    if ($sessions) { Remove-PSSession -Session $sessions }
}

foreach ($entry in $report.Values) {
    $entry.Ok = if ($Uninstall) { $entry.Outcome -like 'removed*' }
                elseif ($RestartNow) { $entry.Service -eq 'Running' -and $entry.TaskResult -eq 0 }
                else { $entry.Outcome -like 'installed*' }
}
$report.Values | ForEach-Object { [pscustomobject]$_ }
if (@($report.Values | Where-Object { -not $_.Ok }).Count) { exit 1 }
