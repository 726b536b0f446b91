# The Windows deploy job's script, tests/workflow/windows_deploy.ps1, run
# here before it meets a runner: each step's run: line of the workflow's
# windows-deploy job, in the workflow's order, each in a process of its
# own as "shell: powershell" runs it ($ErrorActionPreference 'stop' first,
# the last exit status its verdict), on one small Windows machine made of
# stand-ins (Machine.ps1, MachineCommands.ps1: Windows Installer and its
# COM object, msiexec running each package's sequence and custom actions
# as this project's MSI lays them out, in one transaction that a failure
# rolls back, cmd.exe and install.cmd, schtasks and the
# ScheduledTasks cmdlets, sc and the service cmdlets, Win32_Service, the
# registry, certificates and Authenticode, the execution policy,
# PowerShellGet and PSScriptAnalyzer, remoting, powershell.exe), with a
# release in the shape tests/release/windows_release.sh makes
# (Release.ps1). Every step must pass, each on the checks of its own:
# what was installed, over what, what was left, the task setting for
# setting, the service as a new process; so a fault only a run would
# show (one product read back as a string, a check on the wrong shape of
# answer, a step that leaves the machine otherwise than the next assumes)
# fails here first.
#
# Then a machine that misbehaves as Windows could, or as Wine's msiexec
# does (an upgrade's removal half without UPGRADINGPRODUCTCODE, a failed
# repair not rolled back, a failed removal rolled back without its
# product), one step each: the step must fail, naming what it found, so
# that its checks are seen to hold. And the job's own rules, held by the stand-ins as they happen:
# every msiexec under /qn with /norestart, and no module first loaded in
# the job's process once the Policy step has set AllSigned.
#
# What stays the runner's to show: Windows PowerShell 5.1 itself (its
# parser and binder, its native-command quoting as such), the real MSI's
# tables and Windows Installer's own running of them (its rollback, its
# verbose log), Task Scheduler's real export, the real service, WinRM.
[Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSAvoidGlobalVars', '', Justification = 'The machine is shared with the processes the stand-ins start, as their global state')]
param()

BeforeDiscovery {
    # The job's steps, as the workflow runs them (windows_deploy.sh reads them from
    # .github/workflows/ci.yml).
    $script:steps = @(Get-Content -Raw -LiteralPath $env:VNC_JOB_STEPS | ConvertFrom-Json | ForEach-Object {
            @{ Name = $_.name; Run = $_.run; Step = if ($_.run -match '-Step (\w+)') { $Matches[1] } }
        })
}

BeforeAll {
    $script:top = Split-Path -Parent (Split-Path -Parent $PSScriptRoot)
    . (Join-Path $PSScriptRoot 'Machine.ps1')
    . (Join-Path $PSScriptRoot 'Release.ps1')
    Set-MachineEnvironment
    $script:release = Join-Path $TestDrive 'release'
    New-Release -Top $top -Into $release -Version $env:VNC_VERSION
    $script:jobSteps = @(Get-Content -Raw -LiteralPath $env:VNC_JOB_STEPS | ConvertFrom-Json)

    # The runner's workspace: the checkout, and the release the Linux job
    # uploaded, downloaded into release/.
    function script:New-Workspace {
        $ws = Join-Path $TestDrive ([guid]::NewGuid())
        New-Item -ItemType Directory -Path $ws | Out-Null
        foreach ($entry in Get-ChildItem -LiteralPath $top -Force | Where-Object { $_.Name -notin '.git', 'build', 'release' }) {
            New-Item -ItemType SymbolicLink -Path (Join-Path $ws $entry.Name) -Target $entry.FullName | Out-Null
        }
        New-Item -ItemType SymbolicLink -Path (Join-Path $ws 'release') -Target $release | Out-Null
        $ws
    }

    # The job's step of that name, as the workflow runs it.
    function script:Invoke-Step([string] $Step, [string] $Workspace) {
        $run = @($jobSteps | Where-Object { $_.run -match "-Step $Step( |$)" })[0].run
        "==== $Step" | Out-Host
        Invoke-JobStep $run $Workspace
    }

    function script:Get-Said($Result) {
        (@($Result.Failure.Message) + @($Result.Errors | ForEach-Object { "$_" }) + @($Result.Output | ForEach-Object { "$_" })) -join "`n"
    }
}

Describe 'the workflow''s Windows deploy job' {
    It 'runs every step of windows_deploy.ps1, so that this suite runs them all' {
        $text = Get-Content -Raw -LiteralPath (Join-Path $top 'tests/workflow/windows_deploy.ps1')
        $declared = [regex]::Matches(($text | Select-String -Pattern "ValidateSet\(([^)]*)\)\] \[string\] \`$Step").Matches[0].Groups[1].Value, "'(\w+)'") |
            ForEach-Object { $_.Groups[1].Value }
        @($jobSteps | ForEach-Object { if ($_.run -match '-Step (\w+)') { $Matches[1] } }) | Should -Be @($declared)
    }
}

Describe 'windows_deploy.ps1, each step of the job on the machine' {
    BeforeAll {
        $global:Machine = New-Machine (Join-Path $TestDrive 'machine')
        $script:workspace = New-Workspace
    }

    It '<Step>: <Name>' -ForEach $steps {
        "==== $Step" | Out-Host
        $r = Invoke-JobStep $Run $workspace
        $r.Failure | Should -BeNullOrEmpty
        $r.Exit | Should -Be 0
    }

    It 'left the machine as it found it, but for the test service' {
        @($Machine.Products.Keys) | Should -BeNullOrEmpty
        @($Machine.Tasks.Keys) | Should -BeNullOrEmpty
        $Machine.Registry['hklm:\software\policies\microsoft\windows\powershell'] | Should -BeNullOrEmpty
    }
}

# The steps before are run first, on a sound machine; then the machine
# turns as Faults says, and the step must fail, saying so.
Describe 'windows_deploy.ps1 on a machine that misbehaves' {
    It '<Step> fails on <Name>' -ForEach @(
        # The package's placement before 1.4.0: RemoveExistingProducts
        # before InstallInitialize, the old build removed for good before
        # the new one failed.
        @{ Name = 'a failed upgrade that leaves no product'; Before = @(); Step = 'FailedUpgrade'; Faults = @{ RemoveFirst = $true }
           Said = '*exactly one product under the UpgradeCode (found 0)*' }
        @{ Name = 'a failed upgrade that is not rolled back'; Before = @(); Step = 'FailedUpgrade'; Faults = @{ NoRollback = $true }
           Said = "*the product's version is $env:VNC_VERSION (*" }
        @{ Name = 'a rollback that deletes the task'; Before = @(); Step = 'FailedUpgrade'; Faults = @{ RollbackDeletesTask = $true }
           Said = '*after the failed upgrade: the task is there*' }
        @{ Name = 'a log without schtasks'' reason'; Before = @(); Step = 'FailedUpgrade'; Faults = @{ QuietRegistration = $true }
           Said = "*the install log holds schtasks' reason: *" }
        # The upgrade's first half, the removal of this version, as Wine
        # runs it: without UPGRADINGPRODUCTCODE, deleting the task that
        # the next version then registers again.
        @{ Name = 'an upgrade whose removal half deletes the task'; Before = @(); Step = 'NextUpgrade'; Faults = @{ UpgradeWithoutUpgradingCode = $true }
           Said = "*the upgrade's log: no deletion of the task by the package*" }
        # A log that holds nothing of the package's, in which no deletion
        # would be found either.
        @{ Name = 'a log without the task actions'' lines'; Before = @(); Step = 'NextUpgrade'; Faults = @{ QuietRegistration = $true }
           Said = "*the upgrade's log: the package's actions registered the task once*" }
        # A failed repair as Wine leaves it: nothing rolled back.
        @{ Name = 'a failed repair that is not rolled back'; Before = @(); Step = 'FailedRepair'; Faults = @{ NoRollback = $true }
           Said = '*after the failed repair: the task is the edited one, setting for setting: StartBoundary 2026-01-01T04:00:00 (edited: 2026-01-01T05:00:00)*' }
        @{ Name = 'a repair''s rollback that deletes the task'; Before = @(); Step = 'FailedRepair'; Faults = @{ RollbackDeletesTask = $true }
           Said = '*after the failed repair: the task is there*' }
        @{ Name = 'a repair''s rollback that registers the definition, not the saved task'; Before = @(); Step = 'FailedRepair'
           Faults = @{ RollbackFromDefinition = $true }; Said = '*after the failed repair: the task is the edited one, setting for setting: StartBoundary*' }
        # A failing action that fails before the task was changed: every
        # check of what is left would pass, and the log says so.
        @{ Name = 'a repair that fails before it changes the task'; Before = @(); Step = 'FailedRepair'; Faults = @{ FailFirst = $true }
           Said = "*the repair's log: the package registered the task, then its rollback put the saved one back*" }
        # A failed removal as Wine leaves it: the files and the task back,
        # the product and its entry not.
        @{ Name = 'a removal''s rollback without the product'; Before = @(); Step = 'FailedRemoval'; Faults = @{ RollbackWithoutProduct = $true }
           Said = '*after the failed removal: exactly one product under the UpgradeCode (found 0)*' }
        @{ Name = 'a removal''s rollback without the Add/Remove Programs entry'; Before = @(); Step = 'FailedRemoval'; Faults = @{ RollbackWithoutEntry = $true }
           Said = "*after the failed removal: its Add/Remove Programs entry, vnc-restart $env:VNC_VERSION ( )*" }
        @{ Name = 'a removal''s rollback that leaves the task deleted'; Before = @(); Step = 'FailedRemoval'; Faults = @{ RollbackDeletesTask = $true }
           Said = '*after the failed removal: the task is there*' }
        @{ Name = 'a removal''s rollback that registers the definition, not the saved task'; Before = @(); Step = 'FailedRemoval'
           Faults = @{ RollbackFromDefinition = $true }; Said = '*after the failed removal: the task is the edited one, setting for setting: StartBoundary*' }
        @{ Name = 'a removal that fails before it changes the task'; Before = @(); Step = 'FailedRemoval'; Faults = @{ FailFirst = $true }
           Said = "*the removal's log: the package deleted the task, then its rollback put the saved one back*" }
        @{ Name = 'a task run that restarts nothing'; Before = @('Install'); Step = 'Restart'; Faults = @{ RestartLeavesService = $true }
           Said = '*in a new process*' }
        @{ Name = 'a finding of PSScriptAnalyzer'; Before = @(); Step = 'Lint'
           Findings = @(@{ Under = 'deploy'; RuleName = 'PSAvoidUsingWriteHost'; ScriptName = 'x.ps1'; Line = 1; Message = 'Write-Host' })
           Said = '*PSScriptAnalyzer finds nothing*(1 findings above)*' }
        @{ Name = 'a signed script changed after signing'; Before = @(); Step = 'Policy'; Tamper = 'deploy/Get-VncRestartStatus.ps1'
           Said = '*Get-VncRestartStatus.ps1 in the signed release: its signature is valid (HashMismatch)*' }
    ) {
        $global:Machine = New-Machine (Join-Path $TestDrive ([guid]::NewGuid()))
        $ws = New-Workspace
        foreach ($b in $Before) { (Invoke-Step $b $ws).Exit | Should -Be 0 -Because "$b runs on a sound machine" }
        if ($Faults) { $Machine.Faults = $Faults }
        if ($Findings) { $Machine.Findings = $Findings }
        if ($Tamper) {
            # The signed release unpacked, one byte of a script changed.
            $rel = Join-Path $ws 'release/signed'
            $zip = @(Get-ChildItem -LiteralPath $rel -Filter *.zip)[0]
            $into = ConvertTo-HostPath 'C:\vnc-deploy\signed'
            Expand-Archive -LiteralPath $zip.FullName -DestinationPath $into
            Copy-Item -LiteralPath @(Get-ChildItem -LiteralPath $rel -Filter *.msi)[0].FullName -Destination (Join-Path $into $zip.BaseName)
            $file = Join-Path (Join-Path $into $zip.BaseName) $Tamper
            (Get-Content -Raw -LiteralPath $file) -replace 'Reports, for this machine', 'Reports, for this one' | Set-Content -NoNewline -LiteralPath $file
        }
        $r = Invoke-Step $Step $ws
        $r.Exit | Should -Not -Be 0
        Get-Said $r | Should -BeLike $Said
    }
}
