#Requires -Version 5.1
<#
.SYNOPSIS
Installs vnc-restart on remote machines and schedules its nightly restart of
the VNC server; restarts it now, reports each machine's state, or removes it
all.

.DESCRIPTION
Run from an administrator's Windows PowerShell 5.1 with WinRM access to
the machines:

  .\Deploy-VncRestart.ps1 -ComputerName (Get-Content .\machines.txt) -Msi .\vnc-restart-1.3.0-win64.msi
  .\Deploy-VncRestart.ps1 -ComputerName (Get-Content .\machines.txt) -Msi .\vnc-restart-1.3.0-win64.msi -RestartNow
  .\Deploy-VncRestart.ps1 -ComputerName (Get-Content .\machines.txt) -RestartNow -BatchSize 20 -MaxFailures 2
  .\Deploy-VncRestart.ps1 -ComputerName (Get-Content .\machines.txt) -RestartNow -StopHungService
  .\Deploy-VncRestart.ps1 -ComputerName (Get-Content .\machines.txt) -Status -UseSSL -Credential (Get-Credential)
  .\Deploy-VncRestart.ps1 -ComputerName (Get-Content .\machines.txt) -Status
  .\Deploy-VncRestart.ps1 -ComputerName (Get-Content .\machines.txt) -Uninstall

From a scheduler, whose command line passes every argument as text (no
list, no expression), and whose status must be the script's:

  powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -File C:\vnc\Deploy-VncRestart.ps1 -ComputerListPath C:\vnc\machines.txt -Status

machines.txt holds one name a line (-ComputerListPath reads it; from
PowerShell, -ComputerName (Get-Content .\machines.txt) does the same);
blank lines and names given twice are skipped. Each machine is handled
on its own: one that cannot be reached, whose session is lost, or whose
install fails, is reported and the others go on. The sessions that opened are removed at the end. The
remote machines need PowerShell 3.0 and the ScheduledTasks module
(Windows 8 and Server 2012 and later).

Every step runs in the sessions of a batch at once, -ThrottleLimit of
them at a time (32 by default, as Invoke-Command's). -Msi sends the
package with its install step, batch by batch, and each machine writes
it into its %windir%\Temp with Set-Content (a share would be a second
hop from the session, and the remote half of Copy-Item -ToSession writes
with .NET methods that constrained language mode refuses), installs it
from there with msiexec /i /qn /norestart, and deletes it. The package
registers the nightly task itself, from the definition it installs, and
replaces one an earlier release made. A machine is Ok when msiexec ended
with 0 or 3010 and the task is there, or, on a machine installed with
NOTASK=1 (the package keeps the value NoTask under
HKLM\SOFTWARE\vnc-restart for as long as it is installed, and then
neither registers nor deletes the task), when msiexec ended so: the task
is the administrator's.

-RestartNow, with -Msi after the install or alone where vnc-restart is
installed, starts the scheduled task rather than running the program in
the session: a session that ends (Ctrl+C here, a time-out, a dropped
connection) can end what runs in it, and a program ended in its 2 s pause
would leave the service stopped; the task runs on regardless. It then
waits until the run has ended (the task no longer running, a new last run
time, and a result other than 267009, Task Scheduler's "still running"),
and reads the service's state once it has left any pending state (30 s
at most). The program's own exit status says only that its commands ran:
a service slower than 2 s to stop ends up stopped with a result of 0, and
a stop the service refuses (1051, dependent services running) leaves it
running as before. So the service's process ID is read before and after,
and a machine is Ok only if the result is 0 and the service runs
afterwards as another process ("restarted: process 1200, now 3480");
otherwise the outcome says which of these failed.

-StopHungService, with -RestartNow: a service still StopPending 60 s after
the run ended has its process ended by its ID, with the processes it
started (taskkill /PID N /T /F), and is started again; it is restarted
when it then runs as another process ("restarted: process 1200 ended
after 60 s in StopPending, now 3480"). A process that ends without its
service reporting it stopped is a failure of the service to the service
control manager, which then takes the service's next failure action
(its Recovery tab): so the process is not ended when it runs another
service too, or when any of the service's failure actions would restart
the computer or run a program, or they cannot be read; the outcome says
which. Off by default: ending the process skips whatever the service
does as it stops, and the System log records the failure (7031, or
7034).

With -BatchSize N it installs, restarts, reports on or removes N machines
at a time, each batch once the one before has ended (by default all at
once), and with -MaxFailures M it starts no further batch once more than
M machines have failed (a status that is not Ok counts as failed); those
left are reported as "not started".

-Credential, -UseSSL, -Port, -Authentication and -SessionOption are
passed on to New-PSSession: another account, a fleet reachable only by
WinRM over HTTPS (5986), Kerberos or CredSSP, certificate and proxy
options (New-PSSessionOption).

-Status changes nothing and reports, per machine, the installed version,
whether the task is there as vnc-restart-task.xml defines it, when the
VNC server's process started, the task's last run (UTC, ISO 8601) and
result, the VNC server's state, and one reason (Get-VncRestartStatus.ps1):
ok (a process started within 26 hours), not run yet (installed today),
or the first that applies of not installed, task missing, task differs,
service not running, last result not 0, not restarted; unreachable for
a machine not reached. A machine is Ok when its reason is ok or not run
yet.

-Uninstall removes whichever build is installed, with its task, a task an
earlier release's recipe left, and the log folder
(Uninstall-VncRestart.ps1); on a machine installed with NOTASK=1 the
task is the administrator's, and stays.

Outputs one object per machine (ComputerName, Ok, Reason, Outcome,
Installer: msiexec's exit status, Version, Task, Started: when the VNC
server's process started, LastRun, TaskResult: the task's Last Run
Result, LastResult: the same as '0x424 (1060)', and Service: its state),
shown as a table of one line per machine, then the count of machines by
reason. For a file: | Export-Csv -NoTypeInformation -Encoding UTF8
report.csv. Exits with 0 when every machine is Ok, 2 when some need
action, and 4 when the only machines not Ok were unreachable, as the
playbook does; a call it refuses, or a failure of the script itself,
throws, which ends powershell.exe -File with 1. (powershell.exe -Command
ends with 1 for every status but 0: a scheduler uses -File.)

An execution policy set by Group Policy ("Turn on Script Execution")
overrides -ExecutionPolicy: under "Allow only signed scripts", this script
runs only if the release signed it and its signer is a trusted publisher
here. The machine-side scripts are sent as text and run as script blocks,
which no policy on those machines refuses.
#>
# 'Usage', which no parameter names, is where a call that says only which
# machines lands: it is refused with what to add.
[CmdletBinding(DefaultParameterSetName = 'Usage')]
param(
    [AllowNull()] [AllowEmptyCollection()] [AllowEmptyString()]
    [string[]] $ComputerName,
    # A file of machine names, one a line: the machines where only text
    # can be given (powershell.exe -File, a scheduler's command line).
    [string] $ComputerListPath,
    [Parameter(Mandatory, ParameterSetName = 'Install')] [string] $Msi,
    [Parameter(ParameterSetName = 'Install')]
    [Parameter(Mandatory, ParameterSetName = 'Restart')] [switch] $RestartNow,
    [Parameter(Mandatory, ParameterSetName = 'Status')] [switch] $Status,
    # With -RestartNow: a service still StopPending 60 s after the run has
    # its process ended and is started again.
    [Parameter(ParameterSetName = 'Install')]
    [Parameter(ParameterSetName = 'Restart')] [switch] $StopHungService,
    [Parameter(Mandatory, ParameterSetName = 'Uninstall')] [switch] $Uninstall,
    [string] $TaskName = 'Restart VNC server',
    # How long to wait for the task's run to end, on each batch of machines.
    [ValidateRange(1, 86400)] [int] $TimeoutSeconds = 300,
    # Machines installed, restarted, reported on or removed at a time; 0:
    # all at once.
    [ValidateRange(0, 100000)] [int] $BatchSize = 0,
    # With -BatchSize: once more machines than this have failed, no
    # further batch starts.
    [ValidateRange(0, 100000)] [int] $MaxFailures = 100000,
    # Sessions opened and commands run at once, passed on to New-PSSession
    # and Invoke-Command.
    [ValidateRange(1, 1000)] [int] $ThrottleLimit = 32,
    # How the sessions are opened, passed on to New-PSSession: another
    # account, WinRM over HTTPS (5986), another port, Kerberos or CredSSP,
    # proxy and certificate options (New-PSSessionOption).
    [pscredential] [System.Management.Automation.Credential()] $Credential = [pscredential]::Empty,
    [switch] $UseSSL,
    [ValidateRange(1, 65535)] [int] $Port,
    [System.Management.Automation.Runspaces.AuthenticationMechanism] $Authentication = 'Default',
    [System.Management.Automation.Remoting.PSSessionOption] $SessionOption
)
$ErrorActionPreference = 'Stop'
$mode = $PSCmdlet.ParameterSetName
if ($mode -eq 'Usage') {
    throw 'Say what to do: -Msi PACKAGE to install (and -RestartNow to restart after), -RestartNow, -Status or -Uninstall.'
}
if ($StopHungService -and -not $RestartNow) { throw '-StopHungService acts after a restart: add -RestartNow.' }
if ($PSBoundParameters.ContainsKey('ComputerListPath')) {
    if ($PSBoundParameters.ContainsKey('ComputerName')) { throw 'Name the machines once: -ComputerName or -ComputerListPath.' }
    if (-not (Test-Path -LiteralPath $ComputerListPath -PathType Leaf)) { throw "-ComputerListPath: there is no file $ComputerListPath" }
    $ComputerName = @(Get-Content -LiteralPath $ComputerListPath)
} elseif (-not $PSBoundParameters.ContainsKey('ComputerName')) {
    throw 'Name the machines: -ComputerName NAMES, or -ComputerListPath FILE (one name a line).'
}
# The package is read once, here, and sent with each batch's install.
if ($mode -eq 'Install') {
    if (-not (Test-Path -LiteralPath $Msi -PathType Leaf)) { throw "-Msi: there is no file $Msi" }
    $package = Split-Path -Leaf $Msi
    $bytes = [System.IO.File]::ReadAllBytes((Resolve-Path -LiteralPath $Msi).ProviderPath)
}

# One line per machine (VncRestart.Format.ps1xml), loaded before anything
# is done anywhere: a format file that cannot be loaded (under AllSigned,
# one whose signature is not trusted) must not lose the results of work
# already done. Without it the objects are written out plainly.
try {
    Update-FormatData -PrependPath (Join-Path $PSScriptRoot 'VncRestart.Format.ps1xml')
} catch {
    Write-Warning "VncRestart.Format.ps1xml not loaded, so the report is not a table: $($_.Exception.Message)"
}

# The machine-side steps, sent as text and run there as script blocks
# (Invoke-Command -FilePath sends a script so): a .ps1 copied over could
# be refused by that machine's execution policy. Each works in
# constrained language mode, in which such a block runs on a machine
# under WDAC or AppLocker.
$definition = Get-Content -Raw -LiteralPath (Join-Path $PSScriptRoot 'vnc-restart-task.xml')

# Blank lines and repeated names (in any case) skipped, in the order given.
$seen = @{}
$names = @(foreach ($entry in @($ComputerName)) {
        $name = "$entry".Trim()
        if ($name -and -not $seen.ContainsKey($name)) {
            $seen[$name] = $true
            $name
        }
    })
if (-not $names) { throw '-ComputerName names no machine: only blank lines.' }

$report = [ordered]@{}
foreach ($name in $names) {
    $report[$name] = [ordered]@{ ComputerName = $name; Ok = $false; Reason = $null; Outcome = 'unreachable'; Installer = $null;
                                 Version = $null; Task = $null; Started = $null; LastRun = $null; TaskResult = $null;
                                 LastResult = $null; Service = $null }
}

# The script blocks never throw: each returns its machine's outcome as an
# object, so that one machine's failure cannot stop the others. They run
# in constrained language mode on a machine under WDAC or AppLocker,
# which refuses [pscustomobject]@{...} and methods of types beyond the
# core ones: New-Object PSObject, and cmdlets, instead.
$install = {
    param([byte[]] $bytes, $package, $TaskName)
    $ErrorActionPreference = 'Stop'
    $path = Join-Path (Join-Path $env:windir 'Temp') $package
    try {
        # Written by a cmdlet, which constrained language mode allows:
        # -Encoding Byte in Windows PowerShell, -AsByteStream after it.
        $asBytes = if ($PSVersionTable.PSVersion.Major -ge 6) { @{ AsByteStream = $true } } else { @{ Encoding = 'Byte' } }
        Set-Content -LiteralPath $path -Value $bytes @asBytes
        $written = (Get-Item -LiteralPath $path).Length
        if ($written -ne $bytes.Count) {
            return New-Object -TypeName PSObject -Property ([ordered]@{ Outcome = "copy failed: $written of $($bytes.Count) bytes in $path" })
        }
        $log = Join-Path $env:windir 'Temp\vnc-restart-install.log'
        $p = Start-Process -FilePath msiexec.exe -Wait -PassThru -ArgumentList "/i `"$path`" /qn /norestart /l*v `"$log`""
        if ($p.ExitCode -notin 0, 3010) {
            return New-Object -TypeName PSObject -Property ([ordered]@{ Outcome = "install failed: msiexec $($p.ExitCode), see $log"; Installer = $p.ExitCode })
        }
        # Installed with NOTASK=1, now or before: the package keeps the
        # value for as long as it is installed, and leaves the task to the
        # administrator.
        if ((Get-ItemProperty -LiteralPath 'HKLM:\SOFTWARE\vnc-restart' -Name NoTask -ErrorAction SilentlyContinue).NoTask -eq '1') {
            return New-Object -TypeName PSObject -Property ([ordered]@{
                Outcome = "installed (msiexec $($p.ExitCode)), NOTASK=1: the task is the administrator's"; Installer = $p.ExitCode })
        }
        # Otherwise the package registers the task; an install that ended
        # well without one is not taken for done.
        if (-not (Get-ScheduledTask -TaskName $TaskName -ErrorAction SilentlyContinue)) {
            return New-Object -TypeName PSObject -Property ([ordered]@{
                Outcome = "install incomplete: msiexec $($p.ExitCode), but no task '$TaskName'; see $log"; Installer = $p.ExitCode })
        }
        New-Object -TypeName PSObject -Property ([ordered]@{ Outcome = "installed (msiexec $($p.ExitCode)), task registered"; Installer = $p.ExitCode })
    } catch {
        New-Object -TypeName PSObject -Property ([ordered]@{ Outcome = "install failed: $($_.Exception.Message)" })
    } finally {
        # Windows Installer keeps what it needs of the package.
        Remove-Item -LiteralPath $path -Force -ErrorAction SilentlyContinue
    }
}
$restart = {
    param($TaskName, $TimeoutSeconds, $StopHung)
    $ErrorActionPreference = 'Stop'
    try {
        # The service's process before and after: a restart that leaves
        # the same one running (a stop refused) restarted nothing.
        $getPid = { (Get-CimInstance -ClassName Win32_Service -Filter "Name='uvnc_service'").ProcessId }
        # A service's state once it has left any pending state, or its
        # last state after Seconds: read again each second (Refresh() is a
        # method constrained language mode refuses).
        $settle = {
            param($Seconds)
            $until = (Get-Date).AddSeconds($Seconds)
            $s = Get-Service -Name uvnc_service -ErrorAction SilentlyContinue
            while ($s -and "$($s.Status)" -like '*Pending' -and (Get-Date) -lt $until) {
                Start-Sleep -Seconds 1
                $s = Get-Service -Name uvnc_service -ErrorAction SilentlyContinue
            }
            if ($s) { "$($s.Status)" } else { 'not installed' }
        }
        # What ending the service's process would set off: the service
        # control manager counts a process that ends without its service
        # reporting SERVICE_STOPPED as a failure, and takes the next of the
        # service's failure actions. Windows keeps them in the service's
        # key (FailureActions, REG_BINARY) as SERVICE_FAILURE_ACTIONS with
        # its pointers written as 4-byte offsets, on 64-bit Windows too:
        # five DWORDs (the reset period, the places of the reboot message
        # and of the command, which have values of their own, the count of
        # actions and the offset of the first), then each action's type
        # and delay, two DWORDs. Type 0 is none and 1 restarts the service;
        # any other (2 restarts the computer, 3 runs FailureCommand), or
        # actions that cannot be read, say why the process stays.
        $refusal = {
            $key = Get-ItemProperty -LiteralPath 'HKLM:\SYSTEM\CurrentControlSet\Services\uvnc_service' -ErrorAction SilentlyContinue
            # Assigned, not output: an if's output would be the bytes
            # enumerated, no longer a byte[].
            $b = $null
            if ($key) { $b = $key.FailureActions }
            if ($null -eq $b) { return }
            $dword = { param($at) [int64] $b[$at] + ([int64] $b[$at + 1] -shl 8) + ([int64] $b[$at + 2] -shl 16) + ([int64] $b[$at + 3] -shl 24) }
            if ($b -isnot [byte[]] -or $b.Count -lt 20) { return "its failure actions could not be read ($(@($b).Count) bytes)" }
            $count = & $dword 12
            $first = & $dword 16
            if ($count -eq 0) { return }
            if ($first -lt 20 -or $first + 8 * $count -gt $b.Count) {
                return "its failure actions could not be read ($count from byte $first, in $($b.Count) bytes)"
            }
            for ($i = 0; $i -lt $count; $i++) {
                $type = & $dword ($first + 8 * $i)
                $what = switch ($type) { 0 { $null } 1 { $null } 2 { 'restart the computer' } 3 { "run $(if ($key.FailureCommand) { $key.FailureCommand } else { 'a program' })" } default { "take action $type" } }
                if ($what) { return "its recovery would $what (failure action $($i + 1) of $count)" }
            }
        }
        $pidBefore = & $getPid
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
        $ended = Get-Date
        # sc start returns while the service may still be starting.
        $serviceState = & $settle 30
        # Hung: still stopping 60 s after the run. Its process is ended by
        # its ID, if it runs this service alone and its end sets off none
        # of the failure actions below; a service stopped then, or stopped
        # late by itself, is started.
        $hungPid = $null
        $notEnded = $null
        $startedLate = $false
        if ($done -and $StopHung -and $serviceState -eq 'StopPending') {
            $left = ($ended.AddSeconds(60) - (Get-Date)).TotalSeconds
            if ($left -gt 0) { $serviceState = & $settle $left }
            if ($serviceState -eq 'StopPending') {
                $hungPid = & $getPid
                $sharing = @(Get-CimInstance -ClassName Win32_Service -Filter "ProcessId=$hungPid" | Where-Object { $_.Name -ne 'uvnc_service' })
                $recovery = & $refusal
                if ($sharing) {
                    $notEnded = "process $hungPid runs $(@($sharing | ForEach-Object { $_.Name }) -join ', ') too, so it was not ended"
                } elseif ($recovery) {
                    $notEnded = "$recovery, so process $hungPid was not ended"
                } else {
                    # taskkill, not Stop-Process: it takes the debug
                    # privilege that ending a SYSTEM process needs; /T ends
                    # the processes the service started with it. Its
                    # standard error would be an error record here.
                    $ErrorActionPreference = 'Continue'
                    $said = & taskkill.exe /PID $hungPid /T /F 2>&1
                    $ErrorActionPreference = 'Stop'
                    if ($LASTEXITCODE -ne 0) {
                        $notEnded = "taskkill /PID $hungPid /T /F ended with $LASTEXITCODE ($(@($said) -join ' '))"
                    } else {
                        $serviceState = & $settle 30
                    }
                }
            }
            if (-not $notEnded -and $serviceState -eq 'Stopped') {
                $startedLate = -not $hungPid
                Start-Service -Name uvnc_service
                $serviceState = & $settle 30
            }
        }
        $pidAfter = & $getPid
        $result = if ($done) { [uint32] ([int64] $info.LastTaskResult -band 0xFFFFFFFFL) } else { $null }
        $outcome = if (-not $done) { "still running after $TimeoutSeconds s" }
            elseif ($notEnded) { "not restarted: uvnc_service hung in StopPending; $notEnded" }
            elseif ($hungPid -and $serviceState -eq 'Running' -and $pidAfter -and $pidAfter -ne $hungPid) {
                "restarted: process $hungPid ended after 60 s in StopPending, now $pidAfter" }
            elseif ($hungPid) { "not restarted: uvnc_service is $serviceState after process $hungPid was ended" }
            elseif ($startedLate -and $serviceState -eq 'Running' -and $pidAfter -and $pidAfter -ne $pidBefore) {
                "restarted: uvnc_service stopped late and was started: process $pidBefore, now $pidAfter" }
            elseif ($serviceState -eq 'StopPending') { 'not restarted: uvnc_service hung in StopPending (-StopHungService ends it)' }
            elseif ($result -ne 0) { 'run failed: {0}' -f ('0x{0:X} ({0})' -f $result) }
            elseif ($serviceState -ne 'Running') { "not restarted: uvnc_service is $serviceState after the run" }
            elseif (-not $pidAfter) { 'not restarted: uvnc_service has no process' }
            elseif ($pidAfter -eq $pidBefore) { "not restarted: uvnc_service still runs as process $pidBefore" }
            else { "restarted: process $pidBefore, now $pidAfter" }
        New-Object -TypeName PSObject -Property ([ordered]@{
            Outcome    = $outcome
            TaskResult = $result
            LastRun    = if ($done) { $info.LastRunTime.ToUniversalTime().ToString('s') + 'Z' } else { $null }
            Service    = $serviceState
        })
    } catch {
        New-Object -TypeName PSObject -Property ([ordered]@{ Outcome = "restart failed: $($_.Exception.Message)" })
    }
}

# Each machine's answer into its report; Invoke-Command names the machine.
function Merge-Outcome($Results) {
    foreach ($r in $Results) {
        $entry = $report[$r.PSComputerName]
        if ($null -eq $entry) { continue }
        foreach ($field in $r.PSObject.Properties) {
            if ($field.Name -in 'Outcome', 'Reason', 'Installer', 'Version', 'Task', 'Started', 'LastRun', 'TaskResult', 'Service') {
                $entry[$field.Name] = $field.Value
            }
        }
    }
}

# The machine an error is about: where a remote error came from, or the
# target of one about a session (its name, or the session's).
function Get-ErrorMachine($e) {
    if ($e.OriginInfo -and $e.OriginInfo.PSComputerName) { return $e.OriginInfo.PSComputerName }
    $target = $e.TargetObject
    if ($target -is [string]) { return $target }
    if ($target -and $target.PSObject.Properties['ConnectionInfo']) { return $target.ConnectionInfo.ComputerName }
    if ($target -and $target.PSObject.Properties['ComputerName']) { return $target.ComputerName }
}

# Whether a machine's step went as it must: for the brake below, for
# which machines an install leaves to restart, and, for the run's last
# step, the machine's Ok.
function Test-Done($Entry, [string] $Step) {
    switch ($Step) {
        'Install' { $Entry.Outcome -like 'installed*' }
        'Restart' { $Entry.Outcome -like 'restarted*' }
        'Status' { $Entry.Reason -in 'ok', 'not run yet' }
        'Uninstall' { $Entry.Outcome -like 'removed*' }
    }
}

# Runs Step's Block, or the script File beside this one, in the sessions,
# Size of them at a time (all at once for 0), each batch once the one
# before has ended, and none once more than MaxFailures of the machines
# done so far have failed: the machines left say so. Shape turns a
# script's answer into the report's fields. A machine whose session is
# lost on the way says so, with the error; another error its run ends
# with is its outcome ("status failed: reason"); one that gave no answer
# at all says that.
function Invoke-Batch([string] $Step, $Sessions, $Block, $Arguments, [int] $Size, [string] $File, [scriptblock] $Shape) {
    $Sessions = @($Sessions)
    $each = if ($Size -gt 0) { $Size } else { [Math]::Max(1, $Sessions.Count) }
    $failedSoFar = 0
    $label = $Step.ToLowerInvariant()
    for ($i = 0; $i -lt $Sessions.Count; $i += $each) {
        if ($failedSoFar -gt $MaxFailures) {
            foreach ($s in $Sessions[$i..($Sessions.Count - 1)]) {
                $report[$s.ComputerName].Outcome = "not started: $failedSoFar machines failed, more than -MaxFailures $MaxFailures"
            }
            return
        }
        $batch = $Sessions[$i..([Math]::Min($i + $each, $Sessions.Count) - 1)]
        foreach ($s in $batch) { $report[$s.ComputerName].Outcome = "$label failed: no answer" }
        $run = @{ Session = $batch; ArgumentList = $Arguments; ThrottleLimit = $ThrottleLimit
                  ErrorAction = 'SilentlyContinue'; ErrorVariable = 'failures' }
        if ($File) {
            $answers = @(Invoke-Command @run -FilePath (Join-Path $PSScriptRoot $File))
            Merge-Outcome @(foreach ($a in $answers) {
                    $fields = & $Shape $a
                    $fields | Add-Member -NotePropertyName PSComputerName -NotePropertyValue $a.PSComputerName -PassThru
                })
        } else {
            Merge-Outcome @(Invoke-Command @run -ScriptBlock $Block)
        }
        foreach ($e in $failures) {
            $name = Get-ErrorMachine $e
            if (-not $name -or -not $report.Contains($name)) { continue }
            $report[$name].Outcome = if ("$($e.FullyQualifiedErrorId)" -like '*PSSessionStateBroken*') {
                "session lost: $($e.Exception.Message)"
            } else {
                "$label failed: $($e.Exception.Message)"
            }
            # What it answered before is not this step's answer.
            $report[$name].Reason = $null
        }
        $failedSoFar += @($batch | Where-Object { -not (Test-Done $report[$_.ComputerName] $Step) }).Count
    }
}

# Sessions open in parallel; a machine that does not answer gets none, and
# keeps its outcome: unreachable, with the reason.
$transport = @{}
foreach ($option in 'Credential', 'UseSSL', 'Port', 'Authentication', 'SessionOption') {
    if ($PSBoundParameters.ContainsKey($option)) { $transport[$option] = $PSBoundParameters[$option] }
}
$opened = @(New-PSSession -ComputerName $names @transport -ThrottleLimit $ThrottleLimit -ErrorAction SilentlyContinue -ErrorVariable refused)
foreach ($e in $refused) {
    $name = Get-ErrorMachine $e
    if ($name -and $report.Contains($name)) { $report[$name].Outcome = "unreachable: $($e.Exception.Message)" }
    Write-Warning $e.Exception.Message
}
try {
    $targets = $opened
    if ($mode -eq 'Install') {
        if ($opened) {
            Invoke-Batch -Step Install -Sessions $opened -Block $install -Arguments @($bytes, $package, $TaskName) -Size $BatchSize
        }
        # Only where it installed is the task there to start.
        $targets = @($opened | Where-Object { Test-Done $report[$_.ComputerName] Install })
    }
    if ($targets) {
        if ($RestartNow) {
            Invoke-Batch -Step Restart -Sessions $targets -Block $restart -Arguments @($TaskName, $TimeoutSeconds, [bool] $StopHungService) -Size $BatchSize
        } elseif ($Status) {
            Invoke-Batch -Step Status -Sessions $targets -File 'Get-VncRestartStatus.ps1' -Arguments @($TaskName, $definition) `
                -Size $BatchSize -Shape {
                    param($s)
                    [pscustomobject]@{ Outcome = $s.Detail; Reason = $s.Reason; Version = $s.Version; Task = $s.Task
                                       Started = $s.Started; LastRun = $s.LastRun; TaskResult = $s.TaskResult; Service = $s.Service }
                }
        } elseif ($Uninstall) {
            Invoke-Batch -Step Uninstall -Sessions $targets -File 'Uninstall-VncRestart.ps1' -Arguments @($TaskName) `
                -Size $BatchSize -Shape {
                    param($removed)
                    [pscustomobject]@{ Outcome = "removed: task $($removed.Task); logs $($removed.Logs); products $($removed.Products)" }
                }
        }
    }
} finally {
    if ($opened) { Remove-PSSession -Session $opened }
}

# A machine is Ok when the run's last step went as it must there.
$lastStep = if ($RestartNow) { 'Restart' } else { $mode }
$results = foreach ($entry in $report.Values) {
    $entry.Ok = Test-Done $entry $lastStep
    # One word for what needs doing: the status script's reason, or what
    # the step's outcome says before its detail.
    $entry.Reason = if ($entry.Outcome -like 'unreachable*') { 'unreachable' }
        elseif ($entry.Reason) { $entry.Reason }
        elseif ($entry.Ok) { 'ok' }
        else { ($entry.Outcome -split ':')[0] }
    if ($null -ne $entry.TaskResult) { $entry.LastResult = '0x{0:X} ({0})' -f [uint32] $entry.TaskResult }
    $object = [pscustomobject] $entry
    $object.PSObject.TypeNames.Insert(0, 'VncRestart.Machine')
    # The status's own columns: what it rests on, the version, the last run.
    if ($mode -eq 'Status') { $object.PSObject.TypeNames.Insert(0, 'VncRestart.Status') }
    $object
}
$results
# The count of machines by reason, after the rows; on the information
# stream, so that the objects alone go down the pipeline.
foreach ($group in @($results | Group-Object -Property Reason | Sort-Object -Property Name)) {
    Write-Information -MessageData ('{0,5}  {1}' -f $group.Count, $group.Name) -InformationAction Continue
}
# The playbook's statuses: 0, every machine ok; 2, some need action; 4,
# the only machines not ok are the unreachable ones. 1 is never a
# machine's: it is what powershell.exe -File ends with when the script
# itself fails (a throw).
$notOk = @($results | Where-Object { -not $_.Ok })
if ($notOk.Count -eq 0) { exit 0 }
if (@($notOk | Where-Object { $_.Reason -ne 'unreachable' }).Count -eq 0) { exit 4 }
exit 2
