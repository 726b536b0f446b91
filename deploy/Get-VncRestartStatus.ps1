#Requires -Version 3.0
<#
.SYNOPSIS
Reports, for this machine and without changing anything, what vnc-restart
left and what needs doing: the installed version, whether the nightly
task is there as the release defines it, its last run and result, the
VNC server's state, and one reason.

.DESCRIPTION
Run by Deploy-VncRestart.ps1 -Status on each machine it reaches, and by
the playbook's status mode, or by hand:

  powershell.exe -NoProfile -ExecutionPolicy Bypass -File .\Get-VncRestartStatus.ps1

Outputs one object:

  Reason      what needs doing, the first that applies: 'not installed',
              'task missing', 'task differs', 'no recent run' (none
              within the last 26 hours: a day, and a margin for a late
              start and the daylight saving change), 'last result not 0',
              'service not running'; or 'ok'
  Ok          whether Reason is 'ok'
  Version     the installed builds' versions, as Windows Installer has
              them (Add/Remove Programs shows the same), or 'not installed'
  Task        'as shipped'; 'differs: <setting> <found> (shipped: <value>), ...';
              or 'missing'
  LastRun     the task's last run time, in UTC, ISO 8601
              (2026-12-21T03:00:01Z), or none if it has not run
  TaskResult  its Last Run Result, as Get-ScheduledTaskInfo gives it
  LastResult  the same as Task Scheduler's window shows it, and in
              decimal: '0x0 (0)', '0x424 (1060)' (see docs/troubleshooting.md)
  Service     uvnc_service's state once it has left any pending state:
              Running, Stopped, ..., or 'not installed'

A refused start leaves a Last Run Result of 0: only the service's state
says whether last night's restart left the VNC server running.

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
$versions = @(foreach ($code in $products) {
        (Get-ItemProperty -LiteralPath "HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\$code" -ErrorAction SilentlyContinue).DisplayVersion
    })
$version = if ($versions) { $versions -join ', ' } else { 'not installed' }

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

$task = Get-ScheduledTask -TaskName $TaskName -ErrorAction SilentlyContinue
if ($task) {
    $registered = [xml] (Export-ScheduledTask -TaskName $TaskName)
    $differs = foreach ($path in $settings.Keys) {
        $found = Get-Setting -task $registered -path $path -default $settings[$path]
        $want = Get-Setting -task $shipped -path $path -default $settings[$path]
        if ($found -ne $want) { "$(($path -split '/')[-1]) $found (shipped: $want)" }
    }
    $state = if ($differs) { 'differs: ' + ($differs -join ', ') } else { 'as shipped' }
    $info = Get-ScheduledTaskInfo -TaskName $TaskName
    # 267011 (0x41303): the task has not run yet; its last run time is then
    # a placeholder of 1999.
    $ran = $info.LastTaskResult -ne 267011 -and $info.LastRunTime -and $info.LastRunTime.Year -gt 1999
    $lastRun = if ($ran) { $info.LastRunTime } else { $null }
    # Its 32 bits as Task Scheduler shows them, however they come: as
    # UInt32, or signed (0x80070002 is then negative).
    $result = [uint32] ([int64] $info.LastTaskResult -band 0xFFFFFFFFL)
} else {
    $state = 'missing'
    $lastRun = $null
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

$recent = $lastRun -and ((Get-Date).ToUniversalTime() - $lastRun.ToUniversalTime()).TotalHours -le 26
$reason = if (-not $versions) { 'not installed' }
    elseif ($state -eq 'missing') { 'task missing' }
    elseif ($state -ne 'as shipped') { 'task differs' }
    elseif (-not $recent) { 'no recent run' }
    elseif ($result -ne 0) { 'last result not 0' }
    elseif ($serviceState -ne 'Running') { 'service not running' }
    else { 'ok' }
New-Object -TypeName PSObject -Property ([ordered]@{
    Reason     = $reason
    Ok         = $reason -eq 'ok'
    Version    = $version
    Task       = $state
    LastRun    = if ($lastRun) { $lastRun.ToUniversalTime().ToString('s') + 'Z' } else { $null }
    TaskResult = $result
    LastResult = if ($null -ne $result) { '0x{0:X} ({0})' -f $result } else { $null }
    Service    = $serviceState
})
