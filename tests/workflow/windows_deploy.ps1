#Requires -Version 5.1
<#
.SYNOPSIS
The deploy path on a real Windows machine, step by step, as the CI
workflow's Windows deploy job runs it: what an administrator is told to
run from deploy/ and the README, run as told, and what it leaves checked.

.DESCRIPTION
Run only on a disposable Windows runner, as an administrator: it
installs and removes vnc-restart, registers and deletes tasks, creates a
service named uvnc_service (refusing to touch one it did not create),
enables PowerShell remoting and sets, then removes, an execution policy
by Group Policy's registry key. Never on a machine in use.

  .\tests\workflow\windows_deploy.ps1 -Step Install -Release DIR

DIR is what tests/release/windows_release.sh made: unsigned\ and signed\ (each a
release: the zip, the MSI, ...), signer.cer, fixture_service.exe,
earlier\<version>\ (an earlier release's package and the files its recipes
registered the task from), refused\ (the next version's package, whose
task definition Task Scheduler refuses), next\ (the next version's
package as it will ship, of the same exe) and failing\ (the release's
package with an action that fails after every change to the task when
VNC_TEST_FAIL=1 is given). The steps, in order: Lint, Upgrade,
FailedUpgrade, NextUpgrade, FailedRepair, FailedRemoval, Install, Task,
Restart, Remote, Remove, Policy. Each throws, naming what was wrong, at
the first thing that is, and each that installs leaves nothing of
vnc-restart behind for the next, or the machine as Install left it.
#>
param(
    [Parameter(Mandatory)] [ValidateSet('Lint', 'Upgrade', 'FailedUpgrade', 'NextUpgrade', 'FailedRepair', 'FailedRemoval', 'Install', 'Task', 'Restart', 'Remote', 'Remove', 'Policy')] [string] $Step,
    [Parameter(Mandatory)] [string] $Release
)
$ErrorActionPreference = 'Stop'
$top = Split-Path -Parent (Split-Path -Parent $PSScriptRoot)
$Release = (Resolve-Path -LiteralPath $Release).Path
$work = 'C:\vnc-deploy'
$taskName = 'Restart VNC server'
$folder = Join-Path $env:ProgramW6432 'vnc-restart'
$upgrade = (Get-Content -Raw -LiteralPath (Join-Path $top 'packaging\identity.json') | ConvertFrom-Json).upgrade_code

# A check: its line goes to the log, never into what the function that
# checks returns (Wait-Run's result would otherwise be an array, the
# line first).
function Assert-True([bool] $Condition, [string] $Message) {
    if (-not $Condition) { throw "FAIL: $Message" }
    "ok   $Message" | Out-Host
}

# Every product Windows Installer has under the UpgradeCode, a ProductCode
# each: its StringList, enumerated. A function's output is enumerated
# again, so one product comes back as a string (whose [0] is its first
# character) and none as nothing: every caller takes @(Get-Product).
function Get-Product { (New-Object -ComObject WindowsInstaller.Installer).RelatedProducts($upgrade) }

# A release unpacked once into C:\vnc-deploy\<kind>: its zip's folder, the
# MSI beside it.
function Get-Release([string] $Kind) {
    $into = Join-Path $work $Kind
    $msi = Get-ChildItem -LiteralPath (Join-Path $Release $Kind) -Filter 'vnc-restart-*-win64.msi' | Select-Object -First 1
    $zip = Get-ChildItem -LiteralPath (Join-Path $Release $Kind) -Filter 'vnc-restart-*-win64.zip' | Select-Object -First 1
    $unpacked = Join-Path $into $zip.BaseName
    if (-not (Test-Path -LiteralPath $unpacked)) {
        Expand-Archive -LiteralPath $zip.FullName -DestinationPath $into
        Copy-Item -LiteralPath $msi.FullName -Destination $unpacked
    }
    [pscustomobject]@{ Folder = $unpacked; Msi = Join-Path $unpacked $msi.Name; MsiName = $msi.Name
                       Version = ($msi.Name -replace '^vnc-restart-(.*)-win64\.msi$', '$1') }
}

# Every native command of this script goes through here: its output as
# text and its exit status, for the caller to judge. Windows PowerShell
# 5.1 turns each line a redirected native command writes to standard
# error into an error record, and under 'Stop' the first one ends the
# script (a schtasks /Delete of a task that is not there, say).
function Invoke-Native([string] $FilePath, [string[]] $ArgumentList) {
    $ErrorActionPreference = 'Continue'
    $output = @(& $FilePath @ArgumentList 2>&1 | ForEach-Object { "$_" })
    [pscustomobject]@{ ExitCode = $LASTEXITCODE; Output = $output }
}

# A command line for cmd.exe, as typed at a prompt; its exit status.
function Invoke-Cmd([string] $Line) {
    $run = Invoke-Native cmd.exe '/d', '/c', $Line
    $run.Output | Out-Host
    $run.ExitCode
}

# The folder install.cmd is run from, as Intune and Configuration Manager
# lay it out: the MSI, install.cmd and the task definition.
function New-Package {
    [Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSUseShouldProcessForStateChangingFunctions', '',
        Justification = 'A folder of the throwaway runner, made for the step that asks for it')]
    param([object] $Rel, [string] $Name, [int] $Copies = 1)
    $package = Join-Path $work $Name
    New-Item -ItemType Directory -Force -Path $package | Out-Null
    foreach ($f in 'install.cmd', 'vnc-restart-task.xml') {
        Copy-Item -LiteralPath (Join-Path $Rel.Folder "deploy\$f") -Destination $package
    }
    Copy-Item -LiteralPath $Rel.Msi -Destination $package
    if ($Copies -gt 1) { Copy-Item -LiteralPath $Rel.Msi -Destination (Join-Path $package ($Rel.MsiName -replace '-win64', '.1-win64')) }
    $package
}

# msiexec as a deployment tool runs it: silent, never restarting the
# runner by itself (under /qn, without /norestart, Windows Installer
# restarts the machine whenever an installation ends needing it), waited
# for; its exit status.
function Invoke-Msiexec([string] $Arguments) {
    (Start-Process msiexec.exe -ArgumentList "$Arguments /qn /norestart" -Wait -PassThru).ExitCode
}

function Remove-All {
    [Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSUseShouldProcessForStateChangingFunctions', '',
        Justification = 'Clears the throwaway runner between steps; never run elsewhere')]
    param()
    # Whether there was a task to delete does not matter here.
    Invoke-Native schtasks.exe '/Delete', '/TN', $taskName, '/F' | Out-Null
    foreach ($code in @(Get-Product)) { Invoke-Msiexec "/x $code" | Out-Null }
    Remove-Item -LiteralPath (Join-Path $env:ProgramData 'vnc-restart') -Recurse -Force -ErrorAction SilentlyContinue
}

function Assert-Installed([object] $Rel, [string] $How) {
    $products = @(Get-Product)
    Assert-True ($products.Count -eq 1) "$How`: exactly one product under the UpgradeCode (found $($products.Count))"
    Assert-True (Test-Path -LiteralPath (Join-Path $folder 'vnc-restart.exe')) "$How`: $folder\vnc-restart.exe is there"
    Assert-True (Test-Path -LiteralPath (Join-Path $folder 'THIRD-PARTY-NOTICES.txt')) "$How`: the notices beside it"
    $version = (New-Object -ComObject WindowsInstaller.Installer).ProductInfo($products[0], 'VersionString')
    Assert-True ($version -eq $Rel.Version) "$How`: the product's version is $($Rel.Version) ($version)"
}

# The one package in a folder of the release (refused\, next\,
# failing\), and its version, from its name.
function Get-ReleaseMsi([string] $Kind) {
    $found = @(Get-ChildItem -LiteralPath (Join-Path $Release $Kind) -Filter 'vnc-restart-*-win64.msi')
    Assert-True ($found.Count -eq 1) "one package in $Kind\ ($($found.Name -join ', '))"
    [pscustomobject]@{ Msi = $found[0].FullName; Name = $found[0].Name
                       Version = ($found[0].Name -replace '^vnc-restart-(.*)-win64\.msi$', '$1') }
}

# What a step that installed leaves: nothing of vnc-restart, for the next.
function Assert-Removed([string] $How) {
    Remove-All
    Assert-True (@(Get-Product).Count -eq 0 -and -not (Get-ScheduledTask -TaskName $taskName -ErrorAction SilentlyContinue) -and
                 -not (Test-Path -LiteralPath $folder)) "$How`: removed again, no product, task or $folder"
}

# The lines of an install log that the package's task actions wrote
# (vnc-restart-task.dll begins each with "vnc-restart task: "), each
# command line it ran among them; not Windows Installer's own lines,
# which quote the actions' data, the commands they may run included.
function Get-TaskActionLine([string] $Log) {
    @(Get-Content -LiteralPath $Log | Where-Object { $_ -like '*vnc-restart task: *' })
}

# The package from failing\ installed, its failing action off, and its
# task then changed as an administrator might: run at 05:00 and for up
# to three days, the shipped definition edited and registered over the
# MSI's (schtasks /Create /F /XML). The release, the ProductCode, and the
# task's settings as edited (which differ from the shipped ones in those
# two).
function Install-Failing {
    $rel = Get-Release 'unsigned'
    $shipped = Get-ShippedSetting $rel
    $package = Get-ReleaseMsi 'failing'
    $status = Invoke-Msiexec "/i `"$($package.Msi)`""
    Assert-True ($status -eq 0) "$($package.Name) from failing\ installs, its failing action off ($status)"
    $text = Get-Content -Raw -LiteralPath (Join-Path $rel.Folder 'deploy\vnc-restart-task.xml')
    $file = Join-Path $work 'edited-task.xml'
    Set-Content -LiteralPath $file -Encoding Ascii -NoNewline -Value $text.Replace('T04:00:00<', 'T05:00:00<').Replace('<ExecutionTimeLimit>PT1H<', '<ExecutionTimeLimit>PT72H<')
    $status = Invoke-Cmd "schtasks /Create /F /TN `"$taskName`" /XML `"$file`""
    Assert-True ($status -eq 0) "schtasks /Create /F /XML registers the edited task over the MSI's ($status)"
    $edited = Get-TaskSetting $taskName
    $changed = @(Compare-TaskSetting -Want $shipped -Got $edited -Whose 'shipped')
    Assert-True ($changed.Count -eq 2) "the task as edited differs from the shipped one in its start and its limit: $($changed -join '; ')"
    [pscustomobject]@{ Rel = $rel; Code = @(Get-Product)[0]; Edited = $edited }
}

# The settings that make the task what it is, from a registered task's
# export; the same for every way of registering it.
function Get-TaskSetting([string] $Name) {
    $xml = [xml] (Export-ScheduledTask -TaskName $Name)
    $ns = New-Object System.Xml.XmlNamespaceManager $xml.NameTable
    $ns.AddNamespace('t', 'http://schemas.microsoft.com/windows/2004/02/mit/task')
    $get = { param($path) $n = $xml.SelectSingleNode('/t:Task/' + (($path -split '/' | ForEach-Object { "t:$_" }) -join '/'), $ns); if ($n) { $n.InnerText } else { '(absent)' } }
    [ordered]@{
        StartBoundary              = & $get 'Triggers/CalendarTrigger/StartBoundary'
        DaysInterval               = & $get 'Triggers/CalendarTrigger/ScheduleByDay/DaysInterval'
        UserId                     = & $get 'Principals/Principal/UserId'
        RunLevel                   = & $get 'Principals/Principal/RunLevel'
        DisallowStartIfOnBatteries = & $get 'Settings/DisallowStartIfOnBatteries'
        StopIfGoingOnBatteries     = & $get 'Settings/StopIfGoingOnBatteries'
        ExecutionTimeLimit         = & $get 'Settings/ExecutionTimeLimit'
        MultipleInstancesPolicy    = & $get 'Settings/MultipleInstancesPolicy'
        StartWhenAvailable         = & $get 'Settings/StartWhenAvailable'
        Enabled                    = & $get 'Settings/Enabled'
        Command                    = [Environment]::ExpandEnvironmentVariables((& $get 'Actions/Exec/Command'))
    }
}

# The shipped definition's settings as Task Scheduler stores them: the
# definition registered under a name of its own, exported, deleted.
function Get-ShippedSetting([object] $Rel) {
    $status = Invoke-Cmd "schtasks /Create /F /TN `"VNC shipped`" /XML `"$(Join-Path $Rel.Folder 'deploy\vnc-restart-task.xml')`""
    Assert-True ($status -eq 0) "schtasks /Create /XML takes the shipped definition ($status)"
    Get-TaskSetting 'VNC shipped'
    Invoke-Native schtasks.exe '/Delete', '/TN', 'VNC shipped', '/F' | Out-Null
}

# Where a registered task's settings differ from those wanted, each as
# "<setting> <found> (<whose>: <wanted>)"; none when they are the same.
function Compare-TaskSetting($Want, $Got, [string] $Whose) {
    @($Want.Keys | Where-Object { $Want[$_] -ne $Got[$_] } | ForEach-Object { "$_ $($Got[$_]) (${Whose}: $($Want[$_]))" })
}

# The task is there, and setting for setting the one wanted (Whose:
# shipped, edited).
function Assert-Task($Want, [string] $Whose, [string] $How) {
    Assert-True ([bool] (Get-ScheduledTask -TaskName $taskName -ErrorAction SilentlyContinue)) "$How`: the task is there"
    $differs = @(Compare-TaskSetting -Want $Want -Got (Get-TaskSetting $taskName) -Whose $Whose)
    Assert-True ($differs.Count -eq 0) "$How`: the task is the $Whose one, setting for setting: $($differs -join '; ')"
}

# Waits as the recipes wait: the task no longer running, a new last run
# time, a result other than 267009; then the service out of any pending
# state. Returns the run's result and the service.
function Wait-Run([datetime] $Before) {
    $deadline = (Get-Date).AddSeconds(180)
    do {
        Start-Sleep -Seconds 2
        $state = (Get-ScheduledTask -TaskName $taskName).State
        $info = Get-ScheduledTaskInfo -TaskName $taskName
        $done = "$state" -ne 'Running' -and $info.LastRunTime -ne $Before -and $info.LastTaskResult -ne 267009
    } until ($done -or (Get-Date) -gt $deadline)
    Assert-True $done "the task's run ended within 180 s (state $state, result $($info.LastTaskResult))"
    $service = Get-Service -Name uvnc_service
    $settle = (Get-Date).AddSeconds(30)
    while ("$($service.Status)" -like '*Pending' -and (Get-Date) -lt $settle) { Start-Sleep -Seconds 1; $service.Refresh() }
    [pscustomobject]@{ Result = $info.LastTaskResult; Service = "$($service.Status)" }
}

function Get-ServicePid { (Get-CimInstance -ClassName Win32_Service -Filter "Name='uvnc_service'").ProcessId }

switch ($Step) {
    'Lint' {
        # PSScriptAnalyzer, pinned, with its default rules; no rule is
        # excluded.
        # Install-Module under 5.1 asks, and so fails with no one to answer,
        # when the NuGet provider is missing.
        Install-PackageProvider -Name NuGet -MinimumVersion 2.8.5.201 -Force -Scope CurrentUser | Out-Null
        if (-not (Get-Module -ListAvailable PSScriptAnalyzer | Where-Object Version -EQ '1.23.0')) {
            Install-Module PSScriptAnalyzer -RequiredVersion 1.23.0 -Force -Scope CurrentUser -Repository PSGallery
        }
        Import-Module PSScriptAnalyzer -RequiredVersion 1.23.0
        $found = @(foreach ($path in 'deploy', 'tests\workflow', 'tests\powershell') {
                Invoke-ScriptAnalyzer -Path (Join-Path $top $path) -Recurse
            })
        $found | Format-Table -AutoSize RuleName, Severity, ScriptName, Line, Message | Out-String -Width 300 | Out-Host
        Assert-True ($found.Count -eq 0) "PSScriptAnalyzer finds nothing in deploy\, this script and its stand-ins, and the Pester files ($($found.Count) findings above)"
        # The Pester files as scripts/check runs them, here under Windows
        # PowerShell 5.1: the stand-ins, the scripts' logic, every .ps1 and
        # docs block parsed.
        if (-not (Get-Module -ListAvailable Pester | Where-Object Version -EQ '5.7.1')) {
            Install-Module Pester -RequiredVersion 5.7.1 -Force -SkipPublisherCheck -Scope CurrentUser -Repository PSGallery
        }
        $pester = (Get-Module -ListAvailable Pester | Where-Object Version -EQ '5.7.1' | Select-Object -First 1).Path
        $run = Invoke-Native powershell.exe '-NoProfile', '-ExecutionPolicy', 'Bypass', '-File', (Join-Path $top 'tests\powershell\run.ps1'), '-Pester', $pester
        $run.Output | Out-Host
        Assert-True ($run.ExitCode -eq 0) "the Pester files pass under Windows PowerShell $($PSVersionTable.PSVersion) ($($run.ExitCode))"
    }
    'Upgrade' {
        Remove-All
        $rel = Get-Release 'unsigned'
        $want = Get-ShippedSetting $rel
        foreach ($version in '1.2.0', '1.3.0') {
            $earlier = Join-Path $Release "earlier\$version"
            $status = Invoke-Msiexec "/i `"$earlier\vnc-restart-$version-win64.msi`""
            Assert-True ($status -eq 0) "$version's package installs ($status)"
            # The task as that release's PowerShell recipe registered it
            # (1.2.0's built it in code, its trigger with the day's UTC
            # offset; 1.3.0's from the definition).
            $run = Invoke-Native powershell.exe '-NoProfile', '-ExecutionPolicy', 'Bypass', '-File', "$earlier\Register-VncRestartTask.ps1"
            $run.Output | Out-Host
            Assert-True ($run.ExitCode -eq 0) "$version's Register-VncRestartTask.ps1 registers its task ($($run.ExitCode))"
            $before = Get-TaskSetting $taskName
            $before | Format-Table -AutoSize | Out-String -Width 200 | Out-Host
            $status = Invoke-Cmd "start /wait msiexec /i `"$($rel.Msi)`" /qn /norestart /l*v `"$work\upgrade-$version.log`""
            Assert-True ($status -eq 0) "this package over $version's: 0 ($status)"
            Assert-Installed $rel "over $version"
            $got = Get-TaskSetting $taskName
            $differs = @(Compare-TaskSetting -Want $want -Got $got -Whose 'shipped')
            Assert-True ($differs.Count -eq 0) "over $version`: the task is the shipped one, setting for setting: $($differs -join '; ')"
            $status = Invoke-Msiexec "/x $(@(Get-Product)[0])"
            Assert-True ($status -eq 0 -and -not (Get-ScheduledTask -TaskName $taskName -ErrorAction SilentlyContinue) -and @(Get-Product).Count -eq 0) "over $version`: msiexec /x removes the program and its task ($status)"
        }
    }
    'FailedUpgrade' {
        # The release as shipped, then the next version over it, whose task
        # definition schtasks refuses (as an endpoint agent, a policy that
        # prohibits new tasks or a task store that refuses the name would):
        # msiexec fails, and Windows Installer's rollback leaves the machine
        # as it was, the release, its exe, its entry and its task.
        Remove-All
        $rel = Get-Release 'unsigned'
        $want = Get-ShippedSetting $rel
        $status = Invoke-Msiexec "/i `"$($rel.Msi)`""
        Assert-True ($status -eq 0) "the release installs ($status)"
        $code = @(Get-Product)[0]
        $next = Get-ReleaseMsi 'refused'
        $log = "$work\failed-upgrade.log"
        $status = Invoke-Msiexec "/i `"$($next.Msi)`" /l*v `"$log`""
        Assert-True ($status -eq 1603) "$($next.Name) over the release: 1603, a fatal error ($status)"
        Assert-Installed $rel 'after the failed upgrade'
        $products = @(Get-Product)
        Assert-True ($products[0] -eq $code) "after the failed upgrade: the release's own ProductCode ($($products[0]); installed as $code)"
        $shipped = (Get-FileHash -LiteralPath (Join-Path $rel.Folder 'vnc-restart.exe')).Hash
        $there = (Get-FileHash -LiteralPath (Join-Path $folder 'vnc-restart.exe')).Hash
        Assert-True ($there -eq $shipped) "after the failed upgrade: vnc-restart.exe is the zip's, byte for byte ($there)"
        Assert-Task -Want $want -Whose 'shipped' -How 'after the failed upgrade'
        # What an administrator keeps the verbose log for: schtasks' own
        # words for the refusal (its line "ERROR: ..."), not only the
        # action's exit code.
        $reason = @(Get-Content -LiteralPath $log | Where-Object { $_ -cmatch 'ERROR: \S' })
        Assert-True ($reason.Count -gt 0) "the install log holds schtasks' reason: $($reason -join ' ')"
        Assert-Removed 'FailedUpgrade'
    }
    'NextUpgrade' {
        # The next version as it will ship over the release, as a fleet
        # gets it: the release's removal runs inside the upgrade with
        # UPGRADINGPRODUCTCODE set, and so leaves the task alone, and the
        # next version registers its own over it (schtasks /Create /F).
        # The task is never gone: the log holds no deletion by the
        # package's actions (the DLL writes each command line it runs),
        # and the registration found the task in place. (Wine runs that
        # removal as an msiexec of its own without the property, which
        # deletes the task, then registers it again.)
        Remove-All
        $rel = Get-Release 'unsigned'
        $want = Get-ShippedSetting $rel
        $status = Invoke-Msiexec "/i `"$($rel.Msi)`""
        Assert-True ($status -eq 0) "the release installs ($status)"
        $next = Get-ReleaseMsi 'next'
        $log = "$work\next-upgrade.log"
        $status = Invoke-Msiexec "/i `"$($next.Msi)`" /l*v `"$log`""
        Assert-True ($status -eq 0) "$($next.Name) over the release: 0 ($status)"
        Assert-Installed $next 'after the upgrade'
        Assert-Task -Want $want -Whose 'shipped' -How 'after the upgrade'
        $ours = @(Get-TaskActionLine $log)
        $created = @($ours | Where-Object { $_ -match 'running "[^"]*\\schtasks\.exe" /Create ' })
        Assert-True ($created.Count -eq 1) "the upgrade's log: the package's actions registered the task once: $($ours -join ' | ')"
        $deleted = @($ours | Where-Object { $_ -match 'running "[^"]*\\schtasks\.exe" /Delete ' })
        $found = @($ours | Where-Object { $_ -like '*vnc-restart task: saved the task as it is now, into *' })
        Assert-True ($deleted.Count -eq 0 -and $found.Count -eq 1) "the upgrade's log: no deletion of the task by the package, and its registration found the task in place: $($ours -join ' | ')"
        Assert-Removed 'NextUpgrade'
    }
    'FailedRepair' {
        # A repair that fails after it registered the task again, over a
        # task an administrator edited: Windows Installer's rollback runs
        # the package's rollback action, which registers the copy saved
        # before the change, so the task comes back exactly as edited, and
        # the product stays. (Wine runs no rollback for a repair.) msiexec
        # /f ignores properties given with it; REINSTALL=ALL with /i is
        # the same repair, and takes them.
        Remove-All
        $failing = Install-Failing
        $log = "$work\failed-repair.log"
        $status = Invoke-Msiexec "/i $($failing.Code) REINSTALL=ALL REINSTALLMODE=vomus VNC_TEST_FAIL=1 /l*v `"$log`""
        Assert-True ($status -eq 1603) "the repair with VNC_TEST_FAIL=1: 1603, a fatal error ($status)"
        Assert-Installed $failing.Rel 'after the failed repair'
        Assert-Task -Want $failing.Edited -Whose 'edited' -How 'after the failed repair'
        # That the repair changed the task at all, before it failed.
        $ours = @(Get-TaskActionLine $log)
        Assert-True (@($ours | Where-Object { $_ -match 'running "[^"]*\\schtasks\.exe" /Create .*\\vnc-restart-task\.xml"' }).Count -eq 1 -and
                     @($ours -like '*vnc-restart task: putting back the task as it was*').Count -eq 1) "the repair's log: the package registered the task, then its rollback put the saved one back: $($ours -join ' | ')"
        Assert-Removed 'FailedRepair'
    }
    'FailedRemoval' {
        # A removal that fails after it deleted the task and the files:
        # Windows Installer's rollback puts back the files, the product's
        # registration and its Add/Remove Programs entry, and the
        # package's rollback action the task as it was. (Wine gives back
        # the files and the task, not the entry.)
        Remove-All
        $failing = Install-Failing
        $log = "$work\failed-removal.log"
        $status = Invoke-Msiexec "/x $($failing.Code) VNC_TEST_FAIL=1 /l*v `"$log`""
        Assert-True ($status -eq 1603) "msiexec /x with VNC_TEST_FAIL=1: 1603, a fatal error ($status)"
        Assert-Installed $failing.Rel 'after the failed removal'
        $entry = Get-ItemProperty -LiteralPath "HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\$($failing.Code)" -ErrorAction SilentlyContinue
        Assert-True ($entry.DisplayName -eq 'vnc-restart' -and $entry.DisplayVersion -eq $failing.Rel.Version) "after the failed removal: its Add/Remove Programs entry, vnc-restart $($failing.Rel.Version) ($($entry.DisplayName) $($entry.DisplayVersion))"
        Assert-Task -Want $failing.Edited -Whose 'edited' -How 'after the failed removal'
        # That the removal changed the task at all, before it failed.
        $ours = @(Get-TaskActionLine $log)
        Assert-True (@($ours | Where-Object { $_ -match 'running "[^"]*\\schtasks\.exe" /Delete ' }).Count -eq 1 -and
                     @($ours -like '*vnc-restart task: putting back the task as it was*').Count -eq 1) "the removal's log: the package deleted the task, then its rollback put the saved one back: $($ours -join ' | ')"
        Assert-Removed 'FailedRemoval'
    }
    'Install' {
        # A local administrator's token unfiltered over the loopback, as the
        # share (\\localhost\C$) and local remoting need it.
        Set-ItemProperty -Path 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System' -Name LocalAccountTokenFilterPolicy -Value 1 -Type DWord
        Remove-All
        $rel = Get-Release 'unsigned'
        # As the README says: from cmd.exe, start /wait, and the log kept;
        # with /norestart, as every msiexec on a runner.
        $status = Invoke-Cmd "start /wait msiexec /i `"$($rel.Msi)`" /qn /norestart /l*v `"$work\install.log`""
        Assert-True ($status -eq 0) "start /wait msiexec /i ... /qn /norestart /l*v: 0 ($status)"
        Assert-Installed $rel 'msiexec'
        # The MSI owns the task: registered with the program, put back by a
        # repair, removed by msiexec /x alone; NOTASK=1 leaves it out.
        Assert-True ([bool] (Get-ScheduledTask -TaskName $taskName -ErrorAction SilentlyContinue)) 'msiexec: the MSI registered the task'
        $code = @(Get-Product)[0]
        Invoke-Native schtasks.exe '/Delete', '/TN', $taskName, '/F' | Out-Null
        $status = Invoke-Msiexec "/fa $code"
        Assert-True ($status -eq 0 -and [bool] (Get-ScheduledTask -TaskName $taskName -ErrorAction SilentlyContinue)) "msiexec /fa puts a task deleted by hand back ($status)"
        $status = Invoke-Msiexec "/x $code"
        Assert-True ($status -eq 0 -and -not (Get-ScheduledTask -TaskName $taskName -ErrorAction SilentlyContinue) -and @(Get-Product).Count -eq 0) "msiexec /x alone removes the program and its task ($status)"
        $status = Invoke-Msiexec "/i `"$($rel.Msi)`" NOTASK=1"
        Assert-True ($status -eq 0 -and -not (Get-ScheduledTask -TaskName $taskName -ErrorAction SilentlyContinue)) "NOTASK=1: the program without its task ($status)"
        Remove-All
        Assert-True (@(Get-Product).Count -eq 0) 'removed again: no product'

        $local = New-Package $rel 'local'
        $status = Invoke-Cmd "`"$local\install.cmd`""
        Assert-True ($status -eq 0) "install.cmd from a local folder: 0 ($status)"
        Assert-Installed $rel 'install.cmd from a local folder'
        Assert-True ([bool] (Get-ScheduledTask -TaskName $taskName -ErrorAction SilentlyContinue)) 'install.cmd from a local folder: the task is registered'
        Remove-All

        # As a Group Policy startup script runs it: from a share. pushd maps
        # a drive for it, and popd removes that drive again.
        $share = '\\localhost\C$\vnc-deploy\local'
        $status = Invoke-Cmd "`"$share\install.cmd`""
        Assert-True ($status -eq 0) "install.cmd from $share`: 0 ($status)"
        Assert-Installed $rel "install.cmd from $share"
        Assert-True ([bool] (Get-ScheduledTask -TaskName $taskName -ErrorAction SilentlyContinue)) "install.cmd from $share`: the task is registered"
        $log = Get-Content -Raw -LiteralPath "$env:windir\Temp\vnc-restart-install.log"
        Assert-True ($log -like "*$share*") "install.cmd from $share`: msiexec was given the MSI by its UNC path"

        $two = New-Package $rel 'two' -Copies 2
        $status = Invoke-Cmd "`"$two\install.cmd`""
        Assert-True ($status -eq 3) "install.cmd with two MSIs beside it: 3, nothing installed ($status)"
        # Left installed, from the share, with its task, for the next steps.
    }
    'Task' {
        $rel = Get-Release 'unsigned'
        $definition = Join-Path $rel.Folder 'deploy\vnc-restart-task.xml'
        # The task as each recipe registers it, beside the one install.cmd
        # registered in the step before.
        $status = Invoke-Cmd "schtasks /Create /F /TN `"VNC schtasks`" /XML `"$definition`""
        Assert-True ($status -eq 0) "schtasks /Create /XML takes the shipped definition ($status)"
        $run = Invoke-Native powershell.exe '-NoProfile', '-ExecutionPolicy', 'Bypass', '-File', (Join-Path $rel.Folder 'deploy\Register-VncRestartTask.ps1'), '-TaskName', 'VNC Register'
        $run.Output | Out-Host
        Assert-True ($run.ExitCode -eq 0) "Register-VncRestartTask.ps1 registers it ($($run.ExitCode))"
        $want = Get-TaskSetting $taskName
        $want | Format-Table -AutoSize | Out-String -Width 200 | Out-Host
        Assert-True ($want.StartBoundary -match 'T04:00:00$') "the trigger at 04:00 local time, no time zone ($($want.StartBoundary))"
        Assert-True ($want.UserId -eq 'S-1-5-18' -and $want.RunLevel -eq 'HighestAvailable') 'as SYSTEM, highest'
        Assert-True ($want.DisallowStartIfOnBatteries -eq 'false' -and $want.StopIfGoingOnBatteries -eq 'false') 'on battery too'
        Assert-True ($want.ExecutionTimeLimit -eq 'PT1H' -and $want.MultipleInstancesPolicy -eq 'IgnoreNew') 'within an hour, one at a time'
        Assert-True ($want.Command -eq (Join-Path $folder 'vnc-restart.exe')) "the program from Program Files ($($want.Command))"
        foreach ($other in 'VNC schtasks', 'VNC Register') {
            $got = Get-TaskSetting $other
            $differs = @(Compare-TaskSetting -Want $want -Got $got -Whose "install.cmd's")
            Assert-True ($differs.Count -eq 0) "the task '$other' is install.cmd's, setting for setting: $($differs -join '; ')"
            $report = & (Join-Path $rel.Folder 'deploy\Get-VncRestartStatus.ps1') -TaskName $other
            Assert-True ($report.Task -eq 'as shipped') "Get-VncRestartStatus.ps1 reads '$other' as shipped ($($report.Task))"
            $run = Invoke-Native schtasks.exe '/Delete', '/TN', $other, '/F'
            Assert-True ($run.ExitCode -eq 0) "the task '$other' deleted again ($($run.ExitCode))"
        }
    }
    'Restart' {
        $log = Join-Path $work 'service.log'
        $existing = Get-CimInstance -ClassName Win32_Service -Filter "Name='uvnc_service'"
        if ($existing -and $existing.PathName -notlike '*fixture_service*') { throw "refusing to go on: a service uvnc_service is installed that this job did not create" }
        if (-not $existing) {
            $fixture = Join-Path $work 'fixture_service.exe'
            Copy-Item -LiteralPath (Join-Path $Release 'fixture_service.exe') -Destination $fixture -Force
            $run = Invoke-Native sc.exe 'create', 'uvnc_service', 'binPath=', "$fixture $log", 'start=', 'demand'
            $run.Output | Out-Host
            Assert-True ($run.ExitCode -eq 0) "the test service is registered as uvnc_service ($($run.ExitCode))"
        }
        Start-Service -Name uvnc_service
        foreach ($case in 'running', 'stopped') {
            if ($case -eq 'stopped') { Stop-Service -Name uvnc_service }
            $pid1 = Get-ServicePid
            $before = (Get-ScheduledTaskInfo -TaskName $taskName).LastRunTime
            Start-ScheduledTask -TaskName $taskName
            $run = Wait-Run $before
            Assert-True ($run.Result -eq 0) "service $case`: the task's Last Run Result is 0 ($($run.Result))"
            Assert-True ($run.Service -eq 'Running') "service $case`: uvnc_service runs afterwards ($($run.Service))"
            $pid2 = Get-ServicePid
            Assert-True ($pid2 -ne $pid1 -and $pid2 -ne 0) "service $case`: in a new process ($pid1, then $pid2)"
        }
        Get-Content -LiteralPath $log | Out-Host
    }
    'Remote' {
        # Local remoting, as for any machine on the list. On hosted runners
        # WSMan's quick configuration has been reported to fail inside
        # Enable-PSRemoting; then this step cannot run there, and says why.
        try {
            Enable-PSRemoting -Force -SkipNetworkProfileCheck | Out-Null
        } catch {
            throw "FAIL: Enable-PSRemoting failed on this runner, so the remote recipe cannot be run here: $($_.Exception.Message)"
        }
        $rel = Get-Release 'unsigned'
        $deploy = Join-Path $rel.Folder 'deploy\Deploy-VncRestart.ps1'
        foreach ($run in @(
                @{ Name = '-RestartNow'; Arguments = @{ RestartNow = $true } }
                @{ Name = '-Status'; Arguments = @{ Status = $true } }
                @{ Name = '-Msi -RestartNow'; Arguments = @{ Msi = $rel.Msi; RestartNow = $true } })) {
            $arguments = $run.Arguments
            $global:LASTEXITCODE = 0
            $out = @(& $deploy -ComputerName localhost @arguments)
            $out | Format-Table | Out-String -Width 250 | Out-Host
            $out | Format-List * | Out-String -Width 250 | Out-Host
            Assert-True ($LASTEXITCODE -eq 0 -and $out.Count -eq 1 -and $out[0].Ok) "Deploy-VncRestart.ps1 $($run.Name) through localhost: Ok, exit 0 ($LASTEXITCODE)"
            Assert-True ($out[0].Service -eq 'Running') "Deploy-VncRestart.ps1 $($run.Name): the VNC server runs ($($out[0].Service))"
            if ($run.Name -eq '-Status') {
                Assert-True ($out[0].Task -eq 'as shipped' -and $out[0].Version -eq $rel.Version) "-Status: the task as shipped, version $($rel.Version) ($($out[0].Task), $($out[0].Version))"
                Assert-True ($out[0].Reason -eq 'ok' -and $out[0].LastRun -match '^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$') "-Status: reason ok, the last run in UTC ($($out[0].Reason), $($out[0].LastRun))"
            } else {
                Assert-True ($out[0].TaskResult -eq 0) "Deploy-VncRestart.ps1 $($run.Name): the run ended with 0 ($($out[0].TaskResult))"
                Assert-True ($out[0].Outcome -like 'restarted: process *, now *') "Deploy-VncRestart.ps1 $($run.Name): the service runs as a new process ($($out[0].Outcome))"
            }
        }
    }
    'Remove' {
        $rel = Get-Release 'unsigned'
        foreach ($how in 'Uninstall-VncRestart.ps1', 'Deploy-VncRestart.ps1 -Uninstall') {
            if (-not @(Get-Product)) {
                $status = Invoke-Cmd "`"$(New-Package $rel 'again')\install.cmd`""
                Assert-True ($status -eq 0) "installed again for $how ($status)"
            }
            # The log folder the logging task of docs/windows.md makes.
            New-Item -ItemType Directory -Force -Path (Join-Path $env:ProgramData 'vnc-restart') | Out-Null
            Set-Content -LiteralPath (Join-Path $env:ProgramData 'vnc-restart\last-run.log') -Value 'a run'
            if ($how -like 'Uninstall*') {
                $run = Invoke-Native powershell.exe '-NoProfile', '-ExecutionPolicy', 'Bypass', '-File', (Join-Path $rel.Folder 'deploy\Uninstall-VncRestart.ps1')
                $run.Output | Out-Host
                Assert-True ($run.ExitCode -eq 0) "$how`: exit 0 ($($run.ExitCode))"
            } else {
                $global:LASTEXITCODE = 0
                $out = @(& (Join-Path $rel.Folder 'deploy\Deploy-VncRestart.ps1') -ComputerName localhost -Uninstall)
                Assert-True ($LASTEXITCODE -eq 0 -and $out[0].Ok) "$how`: Ok ($($out[0].Outcome))"
            }
            Assert-True (-not (Get-ScheduledTask -TaskName $taskName -ErrorAction SilentlyContinue)) "$how`: no task"
            Assert-True (@(Get-Product).Count -eq 0) "$how`: no product under the UpgradeCode"
            Assert-True (-not (Test-Path -LiteralPath (Join-Path $env:ProgramData 'vnc-restart'))) "$how`: no $env:ProgramData\vnc-restart"
            Assert-True (-not (Test-Path -LiteralPath $folder)) "$how`: no $folder"
        }
    }
    'Policy' {
        # Under AllSigned a module's first load in this process would have
        # its files' signatures checked, and a publisher the runner does
        # not trust means a prompt no one answers: everything this step
        # uses is loaded first, the releases unpacked (Expand-Archive)
        # among it.
        $signed = Get-Release 'signed'
        $unsigned = Get-Release 'unsigned'
        Import-Module ScheduledTasks, PKI, Microsoft.PowerShell.Security
        # "Turn on Script Execution: Allow only signed scripts", as Group
        # Policy sets it; outranks -ExecutionPolicy Bypass.
        $key = 'HKLM:\SOFTWARE\Policies\Microsoft\Windows\PowerShell'
        New-Item -Path $key -Force | Out-Null
        Set-ItemProperty -Path $key -Name EnableScripts -Value 1 -Type DWord
        Set-ItemProperty -Path $key -Name ExecutionPolicy -Value AllSigned
        try {
            (Invoke-Native powershell.exe '-NoProfile', '-Command', '(Get-ExecutionPolicy -List | Where-Object Scope -EQ MachinePolicy).ExecutionPolicy').Output | Out-Host
            $status = Invoke-Cmd "`"$(New-Package $signed 'policy')\install.cmd`""
            Assert-True ($status -eq 0 -and [bool] (Get-ScheduledTask -TaskName $taskName -ErrorAction SilentlyContinue)) "install.cmd under AllSigned: installed, with its task ($status)"
            $run = Invoke-Native powershell.exe '-NoProfile', '-ExecutionPolicy', 'Bypass', '-File', (Join-Path $unsigned.Folder 'deploy\Uninstall-VncRestart.ps1')
            $run.Output | Out-Host
            Assert-True ($run.ExitCode -ne 0 -and @(Get-Product).Count -eq 1) "under AllSigned, the unsigned uninstall script is refused, -ExecutionPolicy Bypass or not, and removes nothing ($($run.ExitCode))"
            # The release's signer trusted, as docs/deploying.md says: its root
            # (here the self-signed certificate itself) among the trusted
            # roots, and the signer among the trusted publishers.
            Import-Certificate -FilePath (Join-Path $Release 'signer.cer') -CertStoreLocation Cert:\LocalMachine\Root | Out-Null
            Import-Certificate -FilePath (Join-Path $Release 'signer.cer') -CertStoreLocation Cert:\LocalMachine\TrustedPublisher | Out-Null
            # The format file too, which AllSigned checks as it does a script.
            foreach ($script in Get-ChildItem -LiteralPath (Join-Path $signed.Folder 'deploy') -Filter *.ps1*) {
                $signature = Get-AuthenticodeSignature -LiteralPath $script.FullName
                Assert-True ($signature.Status -eq 'Valid') "$($script.Name) in the signed release: its signature is valid ($($signature.Status))"
            }
            $deploy = Join-Path $signed.Folder 'deploy\Deploy-VncRestart.ps1'
            $run = Invoke-Native powershell.exe '-NoProfile', '-Command', "& '$deploy' -ComputerName localhost -Status 3>&1 | Out-String -Width 250"
            $run.Output | Out-Host
            $said = $run.Output -join "`n"
            Assert-True ($said -match 'localhost' -and $said -notmatch 'not loaded') "under AllSigned, the signed Deploy-VncRestart.ps1 -Status reports, its format file loaded"
            $run = Invoke-Native powershell.exe '-NoProfile', '-ExecutionPolicy', 'Bypass', '-File', (Join-Path $signed.Folder 'deploy\Uninstall-VncRestart.ps1')
            $run.Output | Out-Host
            Assert-True ($run.ExitCode -eq 0 -and @(Get-Product).Count -eq 0) "under AllSigned, the signed uninstall script runs and removes it ($($run.ExitCode))"
        } finally {
            Remove-Item -Path $key -Recurse -Force
        }
    }
}
# The runner appends "exit $LASTEXITCODE" to the step: the last native
# command's status (install.cmd's 3 with two MSIs, a refused script's 1)
# is no verdict of the step's; every check above threw if it failed.
exit 0
