#Requires -Version 3.0
<#
.SYNOPSIS
Tells Intune or Configuration Manager whether vnc-restart is installed on
this machine as this release ships it: the product, at this release's
version or later, and its nightly task as shipped.

.DESCRIPTION
A detection script: it writes one line and ends with 0 when the product
and its task are there, and ends with 0 writing nothing when they are
not, which is how both tools read a detection script (a line on standard
output: installed; nothing: not installed). It never fails and never
writes an error, so no state of the machine can read as a failed
detection. Upload it as the Win32 app's custom detection script (Intune)
or paste it as the deployment type's script detection method
(Configuration Manager), run as a 64-bit process: a 32-bit one is shown
another view of the registry, and would find nothing.

Unlike a rule on the MSI's ProductCode, it sees the task: a machine whose
task was deleted, or changed (the logging form of docs/windows.md apart),
is not detected, and the tool installs the app again, whose MSI puts the
task back. On a machine installed with NOTASK=1 the task is the
administrator's, which the MSI neither registers nor deletes: there the
product alone is detected. Like the status script, it keeps to what
constrained language mode allows, in which a script runs under WDAC or
AppLocker.
#>
# This release's version: an older build is not this app.
$Version = '1.3.0'
# The nightly task's name.
$TaskName = 'Restart VNC server'

$ErrorActionPreference = 'Stop'
# Whatever goes wrong: not detected, and nothing said of it (the tool
# then installs the app again).
trap { exit 0 }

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

$builds = @(foreach ($code in $products) {
        (Get-ItemProperty -LiteralPath "HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\$code" -ErrorAction SilentlyContinue).DisplayVersion
    })
$current = @($builds | Where-Object { $_ -and [version] $_ -ge [version] $Version })
# The definition the MSI installed beside the exe, which it registers.
$definition = "$env:ProgramW6432\vnc-restart\vnc-restart-task.xml"
if ($current -and $noTask) {
    # The task is the administrator's: the product alone is this app.
    "vnc-restart $($current -join ', '), installed with NOTASK=1 (the task is the administrator's)"
} elseif ($current -and (Test-Path -LiteralPath $definition) -and (Get-ScheduledTask -TaskName $TaskName -ErrorAction SilentlyContinue)) {
    $comparison = Get-TaskDifference -Registered (Export-ScheduledTask -TaskName $TaskName) -Shipped (Get-Content -Raw -LiteralPath $definition)
    if (-not $comparison.Differs) {
        "vnc-restart $($current -join ', ') and its task '$TaskName', as shipped"
    }
}
exit 0
