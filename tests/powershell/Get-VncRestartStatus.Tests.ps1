# deploy/Get-VncRestartStatus.ps1 on one machine, against the stand-ins:
# the task as each way of registering it leaves it, compared with the
# definition.
[Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSAvoidGlobalVars', '', Justification = 'The scenario the stand-ins answer from is global, as they are: the scripts under test run in scopes of their own')]
param()
BeforeAll {
    . (Join-Path $PSScriptRoot 'Standins.ps1')
    $script:top = Split-Path -Parent (Split-Path -Parent $PSScriptRoot)
    $script:recipe = Join-Path (Join-Path $top 'deploy') 'Get-VncRestartStatus.ps1'
    $script:definition = Get-Content -Raw -LiteralPath (Join-Path (Join-Path $top 'deploy') 'vnc-restart-task.xml')
    $script:upgrade = Get-UpgradeCode

    # The definition with one element (a path below Task) given another
    # text, or left out, as another way of registering it would leave it.
    function script:Node([xml] $xml, [string] $path) {
        $ns = New-Object System.Xml.XmlNamespaceManager $xml.NameTable
        $ns.AddNamespace('t', 'http://schemas.microsoft.com/windows/2004/02/mit/task')
        $xml.SelectSingleNode('/t:Task/' + (($path -split '/' | ForEach-Object { "t:$_" }) -join '/'), $ns)
    }
    function script:Edited([string] $path, [string] $value) {
        $xml = [xml] $definition
        (Node $xml $path).InnerText = $value
        $xml.OuterXml
    }
    function script:Without([string] $path) {
        $xml = [xml] $definition
        $node = Node $xml $path
        [void] $node.ParentNode.RemoveChild($node)
        $xml.OuterXml
    }
}

Describe 'Get-VncRestartStatus.ps1' {
    BeforeEach {
        Reset-Scenario -Sandbox (Join-Path $TestDrive ([guid]::NewGuid())) -UpgradeCode $upgrade
    }

    It 'a task <Name>: <Task>' -ForEach @(
        @{ Name = 'registered from the definition'; Registered = { $definition }; Task = 'as shipped' }
        # Export-ScheduledTask writes the names win_scheduled_task gave.
        @{ Name = 'with the account and folder by other names'; Registered = {
                (Edited 'Principals/Principal/UserId' 'SYSTEM').Replace('%ProgramFiles%', $env:ProgramW6432) }; Task = 'as shipped' }
        # New-ScheduledTaskTrigger -At writes the machine's UTC offset.
        @{ Name = 'whose trigger carries a time zone'; Registered = { Edited 'Triggers/CalendarTrigger/StartBoundary' '2026-12-21T04:00:00+01:00' }
           Task = 'differs: StartBoundary 04:00:00 synchronized across time zones (+01:00) (shipped: 04:00:00 local time)' }
        @{ Name = 'at another hour'; Registered = { Edited 'Triggers/CalendarTrigger/StartBoundary' '2026-01-01T03:00:00' }
           Task = 'differs: StartBoundary 03:00:00 local time (shipped: 04:00:00 local time)' }
        # An element left out takes Task Scheduler's default.
        @{ Name = 'made with the battery defaults'; Registered = { Without 'Settings/DisallowStartIfOnBatteries' }
           Task = 'differs: DisallowStartIfOnBatteries true (shipped: false)' }
        @{ Name = 'disabled'; Registered = { Edited 'Settings/Enabled' 'false' }
           Task = 'differs: Enabled false (shipped: true)' }
        # Each left out takes Task Scheduler's default, which is not the
        # definition's.
        @{ Name = 'stopped on battery by default'; Registered = { Without 'Settings/StopIfGoingOnBatteries' }
           Task = 'differs: StopIfGoingOnBatteries true (shipped: false)' }
        @{ Name = 'with the 72-hour limit by default'; Registered = { Without 'Settings/ExecutionTimeLimit' }
           Task = 'differs: ExecutionTimeLimit PT72H (shipped: PT1H)' }
        @{ Name = 'that wakes the machine'; Registered = { Edited 'Settings/WakeToRun' 'true' }
           Task = 'differs: WakeToRun true (shipped: false)' }
        @{ Name = 'at another priority'; Registered = { Edited 'Settings/Priority' '4' }
           Task = 'differs: Priority 4 (shipped: 7)' }
        @{ Name = 'that cannot be ended'; Registered = { Edited 'Settings/AllowHardTerminate' 'false' }
           Task = 'differs: AllowHardTerminate false (shipped: true)' }
        @{ Name = 'hidden'; Registered = { Edited 'Settings/Hidden' 'true' }
           Task = 'differs: Hidden true (shipped: false)' }
        @{ Name = 'that is not there'; Registered = { $null }; Task = 'missing' }
    ) {
        New-Machine 'localhost' | Out-Null
        $report = Use-Machine 'localhost' {
            $global:Machines['localhost'].Task = & $Registered
            & $recipe
        }
        $report.Task | Should -Be $Task
    }

    # The clock reads 2026-12-21 10:00; the nightly run is due at 04:00.
    It 'reports <Name>: <Reason>' -ForEach @(
        @{ Name = 'a run that left the service running'; Machine = @{ Service = @('Running') }; Reason = 'ok'
           Want = @{ Version = '1.3.0'; LastResult = '0x0 (0)'; TaskResult = 0; Service = 'Running'; Ok = $true
                     LastRun = [datetime] '2026-12-21T04:00:01' } }
        # A refused start leaves 0, and only the service's state tells.
        @{ Name = 'a run that left the service stopped'; Machine = @{ Service = @('Stopped') }; Reason = 'service not running'
           Want = @{ LastResult = '0x0 (0)'; Service = 'Stopped'; Ok = $false } }
        @{ Name = 'a service read while it stops'; Machine = @{ Service = @('StopPending', 'StopPending', 'Stopped') }
           Reason = 'service not running'; Want = @{ Service = 'Stopped' } }
        @{ Name = 'a service read while it starts'; Machine = @{ Service = @('StartPending', 'Running') }; Reason = 'ok'
           Want = @{ Service = 'Running' } }
        # Starting is not running: a service that stays so is not Ok.
        @{ Name = 'a service that stays starting'; Machine = @{ Service = @('StartPending') }; Reason = 'service not running'
           Want = @{ Service = 'StartPending' } }
        @{ Name = 'a failed query'; Machine = @{ LastRun = @{ State = 'Ready'; LastRunTime = [datetime] '2026-12-21T04:00:01'; LastTaskResult = 1060 } }
           Reason = 'last result not 0'; Want = @{ LastResult = '0x424 (1060)'; TaskResult = 1060; LastRun = [datetime] '2026-12-21T04:00:01' } }
        # 0x80070002: the commonest failure, a program that is gone.
        @{ Name = 'a result above 0x80000000'; Machine = @{ LastRun = @{ State = 'Ready'; LastRunTime = [datetime] '2026-12-21T04:00:01'; LastTaskResult = 2147942402 } }
           Reason = 'last result not 0'; Want = @{ LastResult = '0x80070002 (2147942402)'; TaskResult = 2147942402 } }
        @{ Name = 'a task that has not run yet'; Machine = @{ LastRun = @{ State = 'Ready'; LastRunTime = [datetime] '1999-11-30'; LastTaskResult = 267011 } }
           Reason = 'no recent run'; Want = @{ LastRun = $null; LastResult = '0x41303 (267011)' } }
        @{ Name = 'a last run 30 hours ago'; Machine = @{ LastRun = @{ State = 'Ready'; LastRunTime = [datetime] '2026-12-20T04:00:01'; LastTaskResult = 0 } }
           Reason = 'no recent run'; Want = @{ LastRun = [datetime] '2026-12-20T04:00:01' } }
        @{ Name = 'a last run 25 hours ago, late'; Machine = @{ LastRun = @{ State = 'Ready'; LastRunTime = [datetime] '2026-12-20T09:00:00'; LastTaskResult = 0 } }
           Reason = 'ok'; Want = @{} }
        @{ Name = 'two builds installed'; Machine = @{ Products = @('{AAAAAAAA-1111-2222-3333-444444444444}', '{BBBBBBBB-1111-2222-3333-444444444444}') }
           Reason = 'ok'; Want = @{ Version = '1.3.0, 1.3.0' } }
        @{ Name = 'a machine without vnc-restart'; Machine = @{ Products = @() }; Reason = 'not installed'
           Want = @{ Version = 'not installed' } }
        @{ Name = 'a machine without its task'; Machine = @{ Task = $null }; Reason = 'task missing'; Want = @{ Task = 'missing'; LastRun = $null } }
        @{ Name = 'a machine whose task differs'; Machine = @{ Task = 'hidden' }; Reason = 'task differs'; Want = @{ Task = 'differs: Hidden true (shipped: false)' } }
        @{ Name = 'a machine without the VNC server'; Machine = @{ Service = $null }; Reason = 'service not running'
           Want = @{ Service = 'not installed'; Ok = $false } }
    ) {
        $settings = @{ Products = @('{AAAAAAAA-1111-2222-3333-444444444444}'); Task = $definition }
        foreach ($k in $Machine.Keys) { $settings[$k] = $Machine[$k] }
        if ($settings.Task -eq 'hidden') { $settings.Task = Edited 'Settings/Hidden' 'true' }
        New-Machine 'localhost' $settings | Out-Null
        $report = Use-Machine 'localhost' { & $recipe }
        $report.Reason | Should -Be $Reason
        $report.Ok | Should -Be ($Reason -eq 'ok')
        foreach ($field in $Want.Keys) {
            $value = $Want[$field]
            # The last run in UTC, ISO 8601, whatever this machine's zone.
            if ($value -is [datetime]) { $value = $value.ToUniversalTime().ToString('yyyy-MM-ddTHH:mm:ssZ', [cultureinfo]::InvariantCulture) }
            $report.$field | Should -Be $value -Because $field
        }
        Get-LookedUpUpgradeCode | Should -Be (ConvertTo-PackedGuid $upgrade)
    }

    It 'changes nothing' {
        New-Machine 'localhost' @{ Products = @('{AAAAAAAA-1111-2222-3333-444444444444}') } | Out-Null
        $global:Machines['localhost'].Task = $definition
        Use-Machine 'localhost' { & $recipe } | Out-Null
        $changes = 'Register-ScheduledTask', 'Unregister-ScheduledTask', 'Start-ScheduledTask', 'Start-Process'
        @($global:Calls | Where-Object { $_.Command -in $changes -or $_.Command -like '*-ScheduledTask' -and $_.Command -notin 'Get-ScheduledTask', 'Export-ScheduledTask' }) |
            Should -BeNullOrEmpty
    }
}
