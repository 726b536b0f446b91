# deploy/Uninstall-VncRestart.ps1 on one machine, against the stand-ins.
[Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSAvoidGlobalVars', '', Justification = 'The scenario the stand-ins answer from is global, as they are: the scripts under test run in scopes of their own')]
param()
BeforeAll {
    . (Join-Path $PSScriptRoot 'Standins.ps1')
    $script:top = Split-Path -Parent (Split-Path -Parent $PSScriptRoot)
    $script:recipe = Join-Path (Join-Path $top 'deploy') 'Uninstall-VncRestart.ps1'
    $script:upgrade = Get-UpgradeCode
    $script:A = '{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}'
    $script:B = '{11111111-2222-3333-4444-555555555555}'
}

Describe 'Uninstall-VncRestart.ps1' {
    BeforeEach {
        Reset-Scenario -Sandbox (Join-Path $TestDrive ([guid]::NewGuid())) -UpgradeCode $upgrade
    }

    # Earlier: the builds installed before the MSI owned its task, whose
    # removal leaves the task behind.
    It 'with <Name>: removes builds <Removed>, and what they leave' -ForEach @(
        @{ Name = 'nothing there'; Task = $null; Logs = $false; Products = @(); Earlier = @(); Exits = @{}
           Removed = @(); Report = @{ Task = 'none'; Logs = 'none' } }
        @{ Name = 'one build, its task and its logs'; Task = '<Task/>'; Logs = $true; Products = @('A'); Earlier = @()
           Exits = @{}; Removed = @('A'); Report = @{ Task = 'removed with the product: Restart VNC server'; Logs = 'removed: *' } }
        @{ Name = 'an earlier build, and the task its recipe made'; Task = '<Task/>'; Logs = $false; Products = @('A')
           Earlier = @('A'); Exits = @{}; Removed = @('A')
           Report = @{ Task = 'removed: Restart VNC server, left by an earlier build'; Logs = 'none' } }
        @{ Name = 'two builds'; Task = '<Task/>'; Logs = $false; Products = @('A', 'B'); Earlier = @('B'); Exits = @{}
           Removed = @('A', 'B'); Report = @{ Task = 'removed with the product: Restart VNC server'; Logs = 'none' } }
        @{ Name = 'a task without a build'; Task = '<Task/>'; Logs = $false; Products = @(); Earlier = @(); Exits = @{}
           Removed = @(); Report = @{ Task = 'removed: Restart VNC server, left by an earlier build'; Logs = 'none' } }
        # 1605: the product went before msiexec came to it.
        @{ Name = 'a build that is already gone (1605)'; Task = $null; Logs = $false; Products = @('A'); Earlier = @()
           Exits = @{ A = 1605 }; Removed = @('A'); Report = @{ Task = 'none'; Logs = 'none' } }
        @{ Name = 'a removal that asks for a restart (3010)'; Task = '<Task/>'; Logs = $false; Products = @('A'); Earlier = @()
           Exits = @{ A = 3010 }; Removed = @('A'); Report = @{ Task = 'removed with the product: Restart VNC server'; Logs = 'none' } }
        # Installed with NOTASK=1: the package leaves the task, and it is
        # the administrator's, not one an earlier recipe left.
        @{ Name = 'a build installed with NOTASK=1, and the administrator''s task'; Task = '<Task/>'; Logs = $true; Products = @('A'); Earlier = @()
           NoTask = $true; Exits = @{}; Removed = @('A')
           Report = @{ Task = "kept: Restart VNC server, the administrator's (installed with NOTASK=1)"; Logs = 'removed: *' } }
    ) {
        $codes = @{ A = $A; B = $B }
        $byCode = @{}
        foreach ($k in $Exits.Keys) { $byCode[$codes[$k]] = $Exits[$k] }
        New-Machine 'localhost' @{ Task = $Task; Products = @($Products | ForEach-Object { $codes[$_] }); NoTask = [bool] $NoTask
                                   Earlier = @($Earlier | ForEach-Object { $codes[$_] }); RemoveExit = $byCode } | Out-Null
        $result = Use-Machine 'localhost' {
            if ($Logs) {
                New-Item -ItemType Directory (Join-Path $env:ProgramData 'vnc-restart') | Out-Null
                Set-Content (Join-Path (Join-Path $env:ProgramData 'vnc-restart') 'last-run.log') 'log'
            }
            & $recipe
            Test-Path -LiteralPath (Join-Path $env:ProgramData 'vnc-restart') | Should -BeFalse
        }
        $kept = $Report.Task -like 'kept*'
        if ($kept) { $global:Machines['localhost'].Task | Should -Be $Task } else { $global:Machines['localhost'].Task | Should -BeNullOrEmpty }
        Get-LookedUpUpgradeCode | Should -Be (ConvertTo-PackedGuid $upgrade)
        $removals = @(Get-Call 'Start-Process' | Where-Object { $_.Parameters.ArgumentList -match '^/x ' })
        @($removals | ForEach-Object { ($_.Parameters.ArgumentList -join ' ').Split(' ')[1] }) |
            Should -Be @($Removed | ForEach-Object { $codes[$_] })
        foreach ($r in $removals) {
            $r.Parameters.Wait | Should -BeTrue
            $r.Parameters.PassThru | Should -BeTrue
        }
        # The package deletes its own task: the script deletes only one
        # that no package took away.
        $deleted = @(Get-Call 'Unregister-ScheduledTask').Count
        $deleted | Should -Be $(if ($Report.Task -like '*left by an earlier build') { 1 } else { 0 })
        $result.Task | Should -BeLike $Report.Task
        $result.Logs | Should -BeLike $Report.Logs
        # What it names as removed: every build it found.
        $found = @($Products | ForEach-Object { $codes[$_] })
        $result.Products | Should -Be $(if ($found) { $found -join ', ' } else { 'none' })
    }

    # Shown the 32-bit view, it would find no NoTask, and take the
    # administrator's task for one an earlier recipe left.
    It 'refuses to run in a 32-bit PowerShell on 64-bit Windows, removing nothing' {
        New-Machine 'localhost' @{ Products = @($A); Task = '<Task/>'; NoTask = $true; Bitness = 32 } | Out-Null
        { Use-Machine 'localhost' { & $recipe } } | Should -Throw '*64-bit registry*'
        Get-Call 'Start-Process' | Should -BeNullOrEmpty
        Get-Call 'Unregister-ScheduledTask' | Should -BeNullOrEmpty
    }

    It 'throws when msiexec fails, naming the build and the log' {
        New-Machine 'localhost' @{ Products = @($A); RemoveExit = @{ $A = 1603 } } | Out-Null
        { Use-Machine 'localhost' { & $recipe } } | Should -Throw "*msiexec /x $A ended with 1603; see *vnc-restart-uninstall.log*"
    }
}
