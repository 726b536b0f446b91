<#
.SYNOPSIS
Installs vnc-restart on remote machines from its MSI, schedules a nightly
restart of the VNC server as SYSTEM, and with -RestartNow restarts it now
through that task and reports each machine's exit status.

.DESCRIPTION
Run from an administrator's PowerShell with WinRM access to the machines:

  .\Deploy-VncRestart.ps1 -ComputerName (Get-Content .\machines.txt) `
      -Msi .\vnc-restart-1.1.0-win64.msi -RestartNow

The restart runs as the scheduled task, not inside the remote session:
a session that ends (Ctrl+C here, a time-out, a dropped connection) ends
the processes started in it, and one ended during the 2 s pause would
leave the service stopped. The task runs to its end whatever becomes of
the session; this script then waits for the run to finish and reads its
LastTaskResult, which is vnc-restart's exit status (0 on success).

Not run here: it was written on a machine with no PowerShell and no
Windows. It uses only the ScheduledTasks module and PowerShell remoting,
as documented.
#>
param(
    [Parameter(Mandatory)] [string[]] $ComputerName,
    [Parameter(Mandatory)] [string] $Msi,
    [switch] $RestartNow,
    [string] $TaskName = 'Restart VNC server',
    # How long to wait for the task's run to end, per machine.
    [int] $TimeoutSeconds = 120
)
$ErrorActionPreference = 'Stop'
$package = Split-Path $Msi -Leaf

$sessions = New-PSSession -ComputerName $ComputerName
try {
    # Copied into each session: a share would be a second hop from there.
    foreach ($s in $sessions) {
        Copy-Item $Msi -Destination C:\Windows\Temp\ -ToSession $s
    }
    Invoke-Command -Session $sessions -ArgumentList $package, $TaskName -ScriptBlock {
        param($package, $TaskName)
        $ErrorActionPreference = 'Stop'
        $p = Start-Process msiexec.exe -ArgumentList "/i `"C:\Windows\Temp\$package`" /qn /norestart" -Wait -PassThru
        if ($p.ExitCode -notin 0, 3010) { throw "msiexec ended with $($p.ExitCode)" }
        # ProgramW6432: the 64-bit Program Files, where the MSI installs,
        # from a 32-bit session too.
        $action = New-ScheduledTaskAction -Execute (Join-Path $env:ProgramW6432 'vnc-restart\vnc-restart.exe')
        $trigger = New-ScheduledTaskTrigger -Daily -At 04:00
        $principal = New-ScheduledTaskPrincipal -UserId 'SYSTEM' -LogonType ServiceAccount -RunLevel Highest
        Register-ScheduledTask -TaskName $TaskName -Action $action -Trigger $trigger `
            -Principal $principal -Force | Out-Null
    }

    if ($RestartNow) {
        Invoke-Command -Session $sessions -ArgumentList $TaskName, $TimeoutSeconds -ScriptBlock {
            param($TaskName, $TimeoutSeconds)
            $before = (Get-ScheduledTaskInfo -TaskName $TaskName).LastRunTime
            Start-ScheduledTask -TaskName $TaskName
            $deadline = (Get-Date).AddSeconds($TimeoutSeconds)
            do {
                Start-Sleep -Seconds 1
                $state = (Get-ScheduledTask -TaskName $TaskName).State
                $info = Get-ScheduledTaskInfo -TaskName $TaskName
            } while (($state -eq 'Running' -or $info.LastRunTime -eq $before) -and (Get-Date) -lt $deadline)
            $done = $state -ne 'Running' -and $info.LastRunTime -ne $before
            [pscustomobject]@{
                Finished = $done
                # 0 is success; anything else is vnc-restart's exit status
                # (see the README), or Task Scheduler's own code.
                Status   = if ($done) { $info.LastTaskResult } else { $null }
            }
        } | Select-Object PSComputerName, Finished, Status
    }
}
finally {
    Remove-PSSession $sessions
}
