# deploy/Register-VncRestartTask.ps1 on one machine, against the stand-ins.
[Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSAvoidGlobalVars', '', Justification = 'The scenario the stand-ins answer from is global, as they are: the scripts under test run in scopes of their own')]
param()
BeforeAll {
    . (Join-Path $PSScriptRoot 'Standins.ps1')
    $script:deploy = Join-Path (Split-Path -Parent (Split-Path -Parent $PSScriptRoot)) 'deploy'
    $script:recipe = Join-Path $deploy 'Register-VncRestartTask.ps1'
    $script:definition = Get-Content -Raw -LiteralPath (Join-Path $deploy 'vnc-restart-task.xml')
}

Describe 'Register-VncRestartTask.ps1' {
    BeforeEach {
        Reset-Scenario -Sandbox (Join-Path $TestDrive ([guid]::NewGuid())) -UpgradeCode $null
    }

    It 'registers <Name>' -ForEach @(
        @{ Name = 'the definition beside it, on a machine with no such task'; Before = $null; Given = @{} }
        @{ Name = 'the definition beside it, over the task an older version registered'; Before = '<Task/>'; Given = @{} }
        @{ Name = 'the definition it is given (as Deploy-VncRestart.ps1 sends it)'; Before = $null; Given = @{ Xml = 'given' } }
    ) {
        New-Machine 'localhost' @{ Task = $Before } | Out-Null
        $xml = if ($Given.Xml) { $definition.Replace('Restarts the', 'Given: restarts the') } else { $definition }
        $arguments = if ($Given.Xml) { @{ Xml = $xml } } else { @{} }
        Use-Machine 'localhost' {
            New-Item -ItemType Directory -Force (Join-Path $env:ProgramW6432 'vnc-restart') | Out-Null
            Set-Content (Join-Path (Join-Path $env:ProgramW6432 'vnc-restart') 'vnc-restart.exe') 'exe'
            & $recipe @arguments
        }
        $registered = Get-Call 'Register-ScheduledTask'
        $registered.Count | Should -Be 1
        # The definition's text, unchanged: no setting of the task is made
        # anywhere but there.
        $registered[0].Parameters.Xml | Should -BeExactly $xml
        $registered[0].Parameters.TaskName | Should -Be 'Restart VNC server'
        $registered[0].Parameters.Force | Should -BeTrue
        $global:Machines['localhost'].Task | Should -BeExactly $xml
    }

    It 'refuses when vnc-restart is not installed, and registers nothing' {
        New-Machine 'localhost' | Out-Null
        { Use-Machine 'localhost' { & $recipe } } | Should -Throw '*vnc-restart is not installed*'
        Get-Call 'Register-ScheduledTask' | Should -BeNullOrEmpty
    }
}
