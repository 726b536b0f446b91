#Requires -Version 3.0
<#
.SYNOPSIS
Reports, for this machine and without changing anything, what vnc-restart
left and what needs doing: the installed version, whether the nightly
task is there as the release defines it, since when the VNC server has
run, the task's last run and result, and one reason.

.DESCRIPTION
Run by Deploy-VncRestart.ps1 -Status on each machine it reaches, and by
the playbook's status mode, or by hand:

  powershell.exe -NoProfile -ExecutionPolicy Bypass -File .\Get-VncRestartStatus.ps1

from a 64-bit PowerShell: a 32-bit one on 64-bit Windows is shown another
view of the registry, where no build is installed, and the script says
so and ends instead.

What the nightly task is for is a VNC server started afresh within the
last day, so that is what is judged: the age of the process uvnc_service
runs as. A process started within the last 26 hours (a day, and a margin
for a late start and the daylight saving change) came from last night's
run or from a start since (a machine off at 04:00 and started this
morning); one started earlier was not restarted, whatever the task says
(a stop the service refused leaves a result of 0; a shut down with Fast
Startup resumes the old process).

Outputs one object:

  Reason      the first that applies: 'not installed', 'task missing',
              'task differs', 'service not running'; 'ok' (the process
              started within 26 hours); 'not run yet' (installed today,
              the task waiting for its first night); 'last result not 0'
              (an older process, and the task's last run failed); 'not
              restarted' (an older process: a stop refused, a Fast
              Startup resume, a task that has not run at 04:00)
  Ok          whether Reason is 'ok' or 'not run yet': nothing to do
  Version     the installed builds' versions, as Windows Installer has
              them (Add/Remove Programs shows the same), or 'not installed'
  Task        'as shipped'; 'as shipped, output to <log>' (the logging
              form of docs/windows.md); 'differs: <setting> <found>
              (shipped: <value>), ...'; or 'missing'. On a machine
              installed with NOTASK=1 the task is the administrator's, not
              compared with the shipped one, and its absence is no reason:
              'the administrator's (installed with NOTASK=1)', or 'none
              named <name> (installed with NOTASK=1)'
  Started     when uvnc_service's process started, in UTC, ISO 8601
  LastRun     the task's last run time, in UTC, ISO 8601
              (2026-12-21T03:00:01Z), or none if it has not run
  TaskResult  its Last Run Result, as Get-ScheduledTaskInfo gives it
  LastResult  the same as Task Scheduler's window shows it, and in
              decimal: '0x0 (0)', '0x424 (1060)' (see docs/troubleshooting.md)
  Service     uvnc_service's state once it has left any pending state:
              Running, Stopped, ..., or 'not installed'
  Detail      what the reason rests on, in a few words: the settings that
              differ, the process and its age, the first run due

.PARAMETER Xml
The task definition's text; by default that of vnc-restart-task.xml
beside this script.
#>
param(
    [string] $TaskName = 'Restart VNC server',
    [string] $Xml
)
$ErrorActionPreference = 'Stop'
# A 32-bit PowerShell on 64-bit Windows is shown the 32-bit view of
# HKLM\SOFTWARE, which holds neither the builds' uninstall entries nor
# NoTask: what it read there would not be so.
if ($env:PROCESSOR_ARCHITECTURE -eq 'x86' -and $env:PROCESSOR_ARCHITEW6432) {
    throw "This script reads the 64-bit registry: run it from a 64-bit PowerShell ($env:windir\sysnative\WindowsPowerShell\v1.0\powershell.exe from this 32-bit one)."
}

if (-not $Xml) {
    $Xml = Get-Content -Raw -LiteralPath (Join-Path $PSScriptRoot 'vnc-restart-task.xml')
}
$shipped = [xml] $Xml
# Fixed for the life of the product: every package carries it (from the
# source's packaging/identity.json).
$UpgradeCode = '{A35B0253-5EA0-4228-B50C-F7C5506F548A}'
# Every build installed, as Windows Installer records it, read from the
# registry (its COM object is refused in constrained language mode, in
# which a script sent to a machine under WDAC or AppLocker runs): the
# UpgradeCode's key names each product by its packed code (the GUID's
# groups, then its last eight bytes, each reversed), and the product's
# uninstall entry holds its version.
# Packing and unpacking are the same reversal, so one function does both.
function Convert-PackedGuid([string] $Text) {
    $hex = $Text -replace '[{}-]', ''
    $parts = foreach ($span in @(0, 8), @(8, 4), @(12, 4), @(16, 2), @(18, 2), @(20, 2), @(22, 2), @(24, 2), @(26, 2), @(28, 2), @(30, 2)) {
        $part = $hex.Substring($span[0], $span[1])
        -join $part[($part.Length - 1)..0]
    }
    $joined = -join $parts
    '{' + $joined.Substring(0, 8) + '-' + $joined.Substring(8, 4) + '-' + $joined.Substring(12, 4) + '-' +
        $joined.Substring(16, 4) + '-' + $joined.Substring(20, 12) + '}'
}
$packed = (Convert-PackedGuid $UpgradeCode) -replace '[{}-]', ''
$related = Get-Item -LiteralPath "HKLM:\SOFTWARE\Classes\Installer\UpgradeCodes\$packed" -ErrorAction SilentlyContinue
$products = @(if ($related) { foreach ($name in $related.Property) { Convert-PackedGuid $name } })
# Installed with NOTASK=1, now or before: the package keeps the value NoTask
# (REG_SZ 1) in its key for as long as it is installed, and then neither
# registers nor deletes the task, which is the administrator's.
$noTask = (Get-ItemProperty -LiteralPath 'HKLM:\SOFTWARE\vnc-restart' -Name NoTask -ErrorAction SilentlyContinue).NoTask -eq '1'
# Each build's uninstall entry: its version, and the day it was installed
# (yyyyMMdd, the machine's date), which tells a task waiting for its
# first night from one that never ran.
$entries = @(foreach ($code in $products) {
        Get-ItemProperty -LiteralPath "HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\$code" -ErrorAction SilentlyContinue
    })
$versions = @($entries | ForEach-Object { $_.DisplayVersion } | Where-Object { $_ })
$version = if ($versions) { $versions -join ', ' } else { 'not installed' }
$now = Get-Date
$installedToday = [bool] @($entries | Where-Object { "$($_.InstallDate)" -eq $now.ToString('yyyyMMdd') }).Count

# The settings that make the task what it is, each with Task Scheduler's
# value for an element the definition leaves out.
$settings = [ordered]@{
    'Triggers/CalendarTrigger/StartBoundary'                   = $null
    'Triggers/CalendarTrigger/Enabled'                         = 'true'
    'Triggers/CalendarTrigger/ScheduleByDay/DaysInterval'      = '1'
    'Principals/Principal/UserId'                              = $null
    'Principals/Principal/RunLevel'                            = 'LeastPrivilege'
    'Settings/DisallowStartIfOnBatteries'                      = 'true'
    'Settings/StopIfGoingOnBatteries'                          = 'true'
    'Settings/ExecutionTimeLimit'                              = 'PT72H'
    'Settings/MultipleInstancesPolicy'                         = 'IgnoreNew'
    'Settings/AllowStartOnDemand'                              = 'true'
    'Settings/StartWhenAvailable'                              = 'false'
    'Settings/WakeToRun'                                       = 'false'
    'Settings/AllowHardTerminate'                              = 'true'
    'Settings/Hidden'                                          = 'false'
    'Settings/Priority'                                        = '7'
    'Settings/Enabled'                                         = 'true'
    'Actions/Exec/Command'                                     = $null
    'Actions/Exec/Arguments'                                   = ''
}

# With cmdlets, which constrained language mode allows (it refuses
# XmlNamespaceManager).
function Get-Setting([xml] $task, [string] $path, $default) {
    $xpath = '/t:Task/' + (($path -split '/' | ForEach-Object { "t:$_" }) -join '/')
    $node = Select-Xml -Xml $task -XPath $xpath -Namespace @{ t = 'http://schemas.microsoft.com/windows/2004/02/mit/task' }
    $value = if ($node) { "$($node.Node.InnerText)".Trim() } else { $default }
    # One account has many names; one folder too, as SYSTEM's 64-bit
    # processes expand it.
    if ($path -like '*/UserId' -and $value -in 'SYSTEM', 'NT AUTHORITY\SYSTEM') { $value = 'S-1-5-18' }
    if ($path -like '*/Command' -and $value) { $value = $value -ireplace [regex]::Escape('%ProgramFiles%'), $env:ProgramW6432 }
    # The trigger's time of day, and its form: with a time zone (written so
    # by New-ScheduledTaskTrigger -At) it is synchronized across time zones,
    # and moves by an hour with daylight saving time.
    if ($path -like '*/StartBoundary' -and $value -match 'T(\d\d:\d\d:\d\d)(\.\d+)?(.*)$') {
        $value = if ($Matches[3]) { "$($Matches[1]) synchronized across time zones ($($Matches[3]))" } else { "$($Matches[1]) local time" }
    }
    $value
}

# The logging form of docs/windows.md: cmd.exe runs the shipped program
# with its output redirected to the log (schtasks /Change /TR splits the
# line into these two), expanded as cmd.exe expands it where it is typed.
$log = "$env:ProgramData\vnc-restart\last-run.log"
function Test-LoggingForm([string] $Command, [string] $Arguments, [string] $Program) {
    $expand = { param($text) $text -ireplace '%ProgramFiles%', $env:ProgramW6432 -ireplace '%ProgramData%', $env:ProgramData }
    $wrapped = '/d /s /c ""{0}" > "{1}" 2>&1"' -f $Program, $log
    $Command -in 'cmd.exe', 'cmd', "$env:windir\System32\cmd.exe" -and (& $expand $Arguments) -eq $wrapped
}

# The settings of a registered task that differ from the shipped one
# ("<setting> <found> (shipped: <value>)"), and whether it is the logging
# form, which is the shipped task but for its action.
function Get-TaskDifference([xml] $Registered, [xml] $Shipped) {
    $found = @{}
    $want = @{}
    foreach ($path in $settings.Keys) {
        $found[$path] = Get-Setting -task $Registered -path $path -default $settings[$path]
        $want[$path] = Get-Setting -task $Shipped -path $path -default $settings[$path]
    }
    $logging = Test-LoggingForm -Command $found['Actions/Exec/Command'] -Arguments $found['Actions/Exec/Arguments'] -Program $want['Actions/Exec/Command']
    if ($logging) {
        $found['Actions/Exec/Command'] = $want['Actions/Exec/Command']
        $found['Actions/Exec/Arguments'] = $want['Actions/Exec/Arguments']
    }
    New-Object -TypeName PSObject -Property ([ordered]@{
        Differs = @(foreach ($path in $settings.Keys) {
                if ($found[$path] -ne $want[$path]) { "$(($path -split '/')[-1]) $($found[$path]) (shipped: $($want[$path]))" }
            })
        Logging = $logging
    })
}

$task = Get-ScheduledTask -TaskName $TaskName -ErrorAction SilentlyContinue
$differs = @()
if ($task) {
    # The administrator's own task is not the shipped one, nor meant to be.
    if ($noTask) {
        $state = "the administrator's (installed with NOTASK=1)"
    } else {
        $comparison = Get-TaskDifference -Registered (Export-ScheduledTask -TaskName $TaskName) -Shipped $shipped
        $differs = $comparison.Differs
        $state = if ($differs) { 'differs: ' + ($differs -join ', ') } elseif ($comparison.Logging) { "as shipped, output to $log" } else { 'as shipped' }
    }
    $info = Get-ScheduledTaskInfo -TaskName $TaskName
    # 267011 (0x41303): the task has not run yet; its last run time is then
    # a placeholder of 1999.
    $ran = $info.LastTaskResult -ne 267011 -and $info.LastRunTime -and $info.LastRunTime.Year -gt 1999
    $lastRun = if ($ran) { $info.LastRunTime } else { $null }
    $firstRun = $info.NextRunTime
    # Its 32 bits as Task Scheduler shows them, however they come: as
    # UInt32, or signed (0x80070002 is then negative).
    $result = [uint32] ([int64] $info.LastTaskResult -band 0xFFFFFFFFL)
} else {
    # Without the package's task, the administrator may run it by another
    # name, or by other means: the VNC server's process is what tells.
    $state = if ($noTask) { "none named '$TaskName' (installed with NOTASK=1)" } else { 'missing' }
    $ran = $false
    $lastRun = $null
    $firstRun = $null
    $result = $null
}

# A service on its way somewhere is read once it has got there.
$service = Get-Service -Name uvnc_service -ErrorAction SilentlyContinue
$settle = (Get-Date).AddSeconds(30)
while ($service -and "$($service.Status)" -like '*Pending' -and (Get-Date) -lt $settle) {
    Start-Sleep -Seconds 1
    # Read again: Refresh() is a method constrained language mode refuses.
    $service = Get-Service -Name uvnc_service -ErrorAction SilentlyContinue
}
$serviceState = if ($service) { "$($service.Status)" } else { 'not installed' }

# The process the service runs as, and when it started (Win32_Process's
# CreationDate, in the machine's time): what the nightly run renews.
$processId = (Get-CimInstance -ClassName Win32_Service -Filter "Name='uvnc_service'").ProcessId
$started = $null
if ($processId) {
    $started = (Get-CimInstance -ClassName Win32_Process -Filter "ProcessId=$processId").CreationDate
}
$hours = if ($started) { ((Get-Date).ToUniversalTime() - $started.ToUniversalTime()).TotalHours } else { $null }
$fresh = $null -ne $hours -and $hours -le 26
$utc = { param($time) if ($time) { $time.ToUniversalTime().ToString('s') + 'Z' } else { $null } }
$process = if ($started) { 'process {0}, started {1:0.#} h ago' -f $processId, $hours } elseif ($processId) { "process $processId" } else { 'no process' }

$reason, $detail = if (-not $versions) { 'not installed', 'no build under the UpgradeCode' }
    elseif ($state -eq 'missing') { 'task missing', "no task '$TaskName'" }
    elseif ($state -like 'differs*') { 'task differs', ($differs -join ', ') }
    elseif ($serviceState -ne 'Running') { 'service not running', "uvnc_service is $serviceState" }
    elseif ($fresh) { 'ok', $process }
    elseif (-not $ran -and $installedToday) { 'not run yet', "installed today, first run $(& $utc $firstRun)" }
    elseif ($ran -and $result -ne 0) { 'last result not 0', $process }
    else { 'not restarted', $process }
New-Object -TypeName PSObject -Property ([ordered]@{
    Reason     = $reason
    Ok         = $reason -in 'ok', 'not run yet'
    Version    = $version
    Task       = $state
    Started    = & $utc $started
    LastRun    = & $utc $lastRun
    TaskResult = $result
    LastResult = if ($null -ne $result) { '0x{0:X} ({0})' -f $result } else { $null }
    Service    = $serviceState
    Detail     = $detail
})
