#Requires -Version 3.0
<#
.SYNOPSIS
Removes vnc-restart from this machine and leaves nothing of it: the
scheduled task, the log folder, and whichever build of the MSI is
installed.

.DESCRIPTION
Run as an administrator or as SYSTEM: as the uninstall command of an
Intune Win32 app or a Configuration Manager application, by
Deploy-VncRestart.ps1 -Uninstall on each machine it reaches, or by hand:

  powershell.exe -NoProfile -ExecutionPolicy Bypass -File .\Uninstall-VncRestart.ps1

The task goes first, so that it cannot fire at a file being removed (its
Last Run Result would then be 0x80070002). Every build has a ProductCode of
its own, so the product is found through the UpgradeCode that all builds
share, not through a package file, which would name only its own build
(msiexec 1605 with any other installed). Outputs what it removed; throws,
and so ends powershell.exe -File with 1, when msiexec fails.

An execution policy set by Group Policy ("Turn on Script Execution")
overrides -ExecutionPolicy Bypass: under "Allow only signed scripts" this
script runs only if the release signed it and its signer is a trusted
publisher on the machine. Otherwise do by hand what it does:
schtasks /Delete /TN "Restart VNC server" /F, then
rmdir /s /q "%ProgramData%\vnc-restart", then msiexec /x with each
ProductCode that RelatedProducts gives for the UpgradeCode below.
#>
param(
    [string] $TaskName = 'Restart VNC server'
)
$ErrorActionPreference = 'Stop'
# Fixed for the life of the product: docs/building.md states it, and every
# package carries it.
$UpgradeCode = '{A35B0253-5EA0-4228-B50C-F7C5506F548A}'

$task = Get-ScheduledTask -TaskName $TaskName -ErrorAction SilentlyContinue
if ($task) {
    Unregister-ScheduledTask -TaskName $TaskName -Confirm:$false
}
$logs = Join-Path $env:ProgramData 'vnc-restart'
$hadLogs = Test-Path -LiteralPath $logs
if ($hadLogs) {
    Remove-Item -LiteralPath $logs -Recurse -Force
}

$installer = New-Object -ComObject WindowsInstaller.Installer
$products = @($installer.RelatedProducts($UpgradeCode))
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
[pscustomobject]@{
    Task     = if ($task) { "removed: $TaskName" } else { 'none' }
    Logs     = if ($hadLogs) { "removed: $logs" } else { 'none' }
    Products = if ($products) { $products -join ', ' } else { 'none' }
}
