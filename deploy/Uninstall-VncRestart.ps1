#Requires -Version 3.0
<#
.SYNOPSIS
Removes vnc-restart from this machine and leaves nothing of it: whichever
build of the MSI is installed, with its scheduled task, and the log folder.

.DESCRIPTION
Run as an administrator or as SYSTEM: by Deploy-VncRestart.ps1 -Uninstall
on each machine it reaches, or by hand:

  powershell.exe -NoProfile -ExecutionPolicy Bypass -File .\Uninstall-VncRestart.ps1

The MSI deletes the task it registered when it is removed, so msiexec /x
alone does the removal; nothing here needs PowerShell. This script adds
what msiexec cannot know: every build has a ProductCode of its own, so the
product is found through the UpgradeCode that all builds share, not
through a package file, which would name only its own build (msiexec 1605
with any other installed); a build released before the package owned its
task left it to the recipes, so a task still there once the products are
gone is one such a recipe made, and is deleted too, except on a machine
installed with NOTASK=1, whose task is the administrator's (the value
that says so goes with the product, so it is read first); and the log
folder an administrator may have made for the task's output goes.
Outputs what it removed; throws, and so ends powershell.exe -File with 1,
when msiexec fails, or when run from a 32-bit PowerShell on 64-bit
Windows (which is shown another view of the registry).

An execution policy set by Group Policy ("Turn on Script Execution")
overrides -ExecutionPolicy Bypass: under "Allow only signed scripts" this
script runs only if the release signed it and its signer is a trusted
publisher on the machine. Otherwise do by hand what it does: msiexec /x
with each ProductCode that Windows Installer lists for the UpgradeCode
below, then schtasks /Delete /TN "Restart VNC server" /F if the task is
still there (and not the administrator's own, NOTASK=1), then rmdir /s /q
"%ProgramData%\vnc-restart".
#>
param(
    [string] $TaskName = 'Restart VNC server'
)
$ErrorActionPreference = 'Stop'
# A 32-bit PowerShell on 64-bit Windows is shown the 32-bit view of
# HKLM\SOFTWARE, which holds neither the builds' uninstall entries nor
# NoTask: what it read there would not be so.
if ($env:PROCESSOR_ARCHITECTURE -eq 'x86' -and $env:PROCESSOR_ARCHITEW6432) {
    throw "This script reads the 64-bit registry: run it from a 64-bit PowerShell ($env:windir\sysnative\WindowsPowerShell\v1.0\powershell.exe from this 32-bit one)."
}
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
# Read before the products go: the value goes with them.
# Installed with NOTASK=1, now or before: the package keeps the value NoTask
# (REG_SZ 1) in its key for as long as it is installed, and then neither
# registers nor deletes the task, which is the administrator's.
$noTask = (Get-ItemProperty -LiteralPath 'HKLM:\SOFTWARE\vnc-restart' -Name NoTask -ErrorAction SilentlyContinue).NoTask -eq '1'
$hadTask = [bool] (Get-ScheduledTask -TaskName $TaskName -ErrorAction SilentlyContinue)
$log = Join-Path $env:windir 'Temp\vnc-restart-uninstall.log'
foreach ($code in $products) {
    $p = Start-Process -FilePath msiexec.exe -ArgumentList "/x $code /qn /norestart /l*v `"$log`"" `
        -Wait -PassThru
    # 1605: already gone; 3010: removed, a restart pending (this package
    # itself never asks for one).
    if ($p.ExitCode -notin 0, 1605, 3010) {
        throw "msiexec /x $code ended with $($p.ExitCode); see $log"
    }
}
# What the products left: the task of a build that did not own it; on a
# machine installed with NOTASK=1, the administrator's, which stays.
$leftTask = [bool] (Get-ScheduledTask -TaskName $TaskName -ErrorAction SilentlyContinue)
$kept = $leftTask -and $noTask
if ($leftTask -and -not $kept) {
    Unregister-ScheduledTask -TaskName $TaskName -Confirm:$false
}
$logs = Join-Path $env:ProgramData 'vnc-restart'
$hadLogs = Test-Path -LiteralPath $logs
if ($hadLogs) {
    Remove-Item -LiteralPath $logs -Recurse -Force
}
New-Object -TypeName PSObject -Property ([ordered]@{
    Task     = if ($kept) { "kept: $TaskName, the administrator's (installed with NOTASK=1)" }
               elseif ($leftTask) { "removed: $TaskName, left by an earlier build" }
               elseif ($hadTask) { "removed with the product: $TaskName" } else { 'none' }
    Logs     = if ($hadLogs) { "removed: $logs" } else { 'none' }
    Products = if ($products) { $products -join ', ' } else { 'none' }
})
