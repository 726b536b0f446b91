# deploy/Test-VncRestartInstalled.ps1, the detection script for Intune and
# Configuration Manager, against the stand-ins: one line on standard
# output, and 0, only where this release's product (or a later one) and
# its task as shipped are there, or the product alone where it was
# installed with NOTASK=1; nothing, and 0, everywhere else, an error
# on the way included; the same in constrained language mode (as under
# WDAC or AppLocker, run in the stand-ins' constrained runspace) as in
# full.
[Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSAvoidGlobalVars', '', Justification = 'The scenario the stand-ins answer from is global, as they are: the scripts under test run in scopes of their own')]
param()
BeforeAll {
    . (Join-Path $PSScriptRoot 'Standins.ps1')
    $script:top = Split-Path -Parent (Split-Path -Parent $PSScriptRoot)
    $script:recipe = Join-Path (Join-Path $top 'deploy') 'Test-VncRestartInstalled.ps1'
    $script:definition = Get-Content -Raw -LiteralPath (Join-Path (Join-Path $top 'deploy') 'vnc-restart-task.xml')
    $script:upgrade = Get-UpgradeCode
}

Describe 'Test-VncRestartInstalled.ps1' {
    BeforeEach {
        Reset-Scenario -Sandbox (Join-Path $TestDrive ([guid]::NewGuid())) -UpgradeCode $upgrade
    }

    It '<Name>: <Says>' -ForEach @(
        @{ Name = 'this release, its task as shipped'; Machine = @{}; Says = "vnc-restart 1.3.0 and its task 'Restart VNC server', as shipped" }
        @{ Name = 'a later release'; Machine = @{ Version = '1.4.0' }; Says = "vnc-restart 1.4.0 and its task 'Restart VNC server', as shipped" }
        @{ Name = 'an earlier release'; Machine = @{ Version = '1.2.0' }; Says = $null }
        @{ Name = 'no build'; Machine = @{ Products = @() }; Says = $null }
        @{ Name = 'no task'; Machine = @{ Task = $null }; Says = $null }
        @{ Name = 'a task that differs'; Machine = @{ Task = 'hidden' }; Says = $null }
        @{ Name = 'the logging task of docs/windows.md'; Machine = @{ Task = 'logging' }; Says = "vnc-restart 1.3.0 and its task 'Restart VNC server', as shipped" }
        @{ Name = 'no definition beside the exe'; Machine = @{ Definition = $false }; Says = $null }
        # Export-ScheduledTask gives no XML: an error on the way.
        @{ Name = 'a task that cannot be read'; Machine = @{ Task = 'no XML' }; Says = $null }
        # The task is the administrator's, whatever it is, or none.
        @{ Name = 'installed with NOTASK=1, no task'; Machine = @{ NoTask = $true; Task = $null }
           Says = "vnc-restart 1.3.0, installed with NOTASK=1 (the task is the administrator's)" }
        @{ Name = 'installed with NOTASK=1, a task of its own'; Machine = @{ NoTask = $true; Task = 'hidden' }
           Says = "vnc-restart 1.3.0, installed with NOTASK=1 (the task is the administrator's)" }
        @{ Name = 'an earlier release installed with NOTASK=1'; Machine = @{ NoTask = $true; Task = $null; Version = '1.2.0' }; Says = $null }
    ) {
        $settings = @{ Products = @('{AAAAAAAA-1111-2222-3333-444444444444}'); Task = $definition }
        foreach ($k in $Machine.Keys | Where-Object { $_ -ne 'Definition' }) { $settings[$k] = $Machine[$k] }
        if ($settings.Task -eq 'hidden') { $settings.Task = $definition.Replace('<Hidden>false</Hidden>', '<Hidden>true</Hidden>') }
        if ($settings.Task -eq 'logging') {
            $settings.Task = $definition.Replace('<Command>%ProgramFiles%\vnc-restart\vnc-restart.exe</Command>',
                '<Command>cmd.exe</Command><Arguments>/d /s /c ""%ProgramFiles%\vnc-restart\vnc-restart.exe" &gt; "%ProgramData%\vnc-restart\last-run.log" 2&gt;&amp;1"</Arguments>')
        }
        $m = New-Machine 'pc1' $settings
        if ($Machine.Definition -ne $false) {
            New-Item -ItemType Directory -Force -Path (Join-Path $m.ProgramFiles 'vnc-restart') | Out-Null
            Set-Content -LiteralPath (Join-Path (Join-Path $m.ProgramFiles 'vnc-restart') 'vnc-restart-task.xml') -Value $definition
        }
        $text = Get-Content -Raw -LiteralPath $recipe
        # As the tools run it: a process of its own, its output and status.
        $global:LASTEXITCODE = 99
        $full = @(Use-Machine 'pc1' { & $recipe 2>&1 })
        $LASTEXITCODE | Should -Be 0
        # And in constrained language mode, as under WDAC.
        $constrained = Invoke-Remote 'pc1' $text @()
        foreach ($run in @{ Mode = 'full'; Output = $full; Errors = @() }, @{ Mode = 'constrained'; Output = @($constrained.Output); Errors = @($constrained.Errors) }) {
            $run.Errors | Should -BeNullOrEmpty -Because "$($run.Mode) language writes no error"
            if ($Says) {
                @($run.Output | ForEach-Object { "$_" }) | Should -Be @($Says) -Because "$($run.Mode) language"
            } else {
                $run.Output | Should -BeNullOrEmpty -Because "$($run.Mode) language says nothing"
            }
        }
    }
}
