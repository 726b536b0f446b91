# deploy/Get-VncRestartStatus.ps1 on one machine, against the stand-ins:
# - the task as each way of registering it leaves it, compared with the
#   definition setting for setting (the account by its other names, the
#   run level left out, a trigger with a time zone, Task Scheduler's
#   defaults for what is left out, the logging form of docs/windows.md and
#   forms close to it);
# - the one reason, the first that applies, judged by the age of the VNC
#   server's process: ok within 26 hours whatever the task's last run (a
#   desktop started this morning), not restarted when older (a stop
#   refused at 04:00, a Fast Startup resume), last result not 0 when older
#   and the last run failed, not run yet for a task installed today that
#   has not run; not installed, task missing, task differs, service not
#   running (read once it has left a pending state); the times in UTC; and
#   that it changes nothing;
# - a machine installed with NOTASK=1: its task the administrator's, not
#   compared, its absence no reason, the rest judged as anywhere;
# - a 32-bit PowerShell on 64-bit Windows refused, not misled.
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
    # The action as schtasks /Change /TR leaves it: a program and its
    # arguments.
    function script:Logged([string] $command, [string] $arguments) {
        $xml = [xml] $definition
        (Node $xml 'Actions/Exec/Command').InnerText = $command
        $node = $xml.CreateElement('Arguments', 'http://schemas.microsoft.com/windows/2004/02/mit/task')
        $node.InnerText = $arguments
        [void] (Node $xml 'Actions/Exec').AppendChild($node)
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
        @{ Name = 'run as NT AUTHORITY\SYSTEM'; Registered = { Edited 'Principals/Principal/UserId' 'NT AUTHORITY\SYSTEM' }; Task = 'as shipped' }
        @{ Name = 'without highest privileges'; Registered = { Without 'Principals/Principal/RunLevel' }
           Task = 'differs: RunLevel LeastPrivilege (shipped: HighestAvailable)' }
        @{ Name = 'run as another account'; Registered = { Edited 'Principals/Principal/UserId' 'S-1-5-19' }
           Task = 'differs: UserId S-1-5-19 (shipped: S-1-5-18)' }
        # docs/windows.md's logging task: schtasks /Change /TR leaves the
        # program to cmd.exe, its output redirected to the log.
        @{ Name = 'logging its output as docs/windows.md makes it'; Registered = {
                Logged 'cmd.exe' ('/d /s /c ""{0}\vnc-restart\vnc-restart.exe" > "{1}\vnc-restart\last-run.log" 2>&1"' -f $env:ProgramW6432, $env:ProgramData) }
           Task = 'as shipped, output to *\vnc-restart\last-run.log' }
        @{ Name = 'logging its output elsewhere'; Registered = {
                Logged 'cmd.exe' ('/d /s /c ""{0}\vnc-restart\vnc-restart.exe" > "C:\Temp\run.log" 2>&1"' -f $env:ProgramW6432) }
           Task = 'differs: Command cmd.exe (shipped: *), Arguments /d /s /c *' }
        @{ Name = 'starting another program through cmd.exe'; Registered = {
                Logged 'cmd.exe' ('/d /s /c ""C:\Tools\other.exe" > "{0}\vnc-restart\last-run.log" 2>&1"' -f $env:ProgramData) }
           Task = 'differs: Command cmd.exe (shipped: *), Arguments /d /s /c ""C:\Tools\other.exe"*' }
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
        $report.Task | Should -BeLike $Task
    }

    # The clock reads 2026-12-21 10:00; the nightly run is due at 04:00,
    # and by default ran at 04:00:01 and left process 1200, started at
    # 04:00:03. Older: a process that last night's run did not renew.
    It 'reports <Name>: <Reason>' -ForEach @(
        @{ Name = 'a run that left the service running as a new process'; Machine = @{ Service = @('Running') }; Reason = 'ok'
           Want = @{ Version = '1.3.0'; LastResult = '0x0 (0)'; TaskResult = 0; Service = 'Running'; Ok = $true
                     LastRun = [datetime] '2026-12-21T04:00:01'; Started = [datetime] '2026-12-21T04:00:03'; Detail = 'process 1200, started 6 h ago' } }
        # A refused start leaves 0, and only the service's state tells.
        @{ Name = 'a run that left the service stopped'; Machine = @{ Service = @('Stopped') }; Reason = 'service not running'
           Want = @{ LastResult = '0x0 (0)'; Service = 'Stopped'; Ok = $false; Detail = 'uvnc_service is Stopped' } }
        @{ Name = 'a service read while it stops'; Machine = @{ Service = @('StopPending', 'StopPending', 'Stopped') }
           Reason = 'service not running'; Want = @{ Service = 'Stopped' } }
        @{ Name = 'a service read while it starts'; Machine = @{ Service = @('StartPending', 'Running') }; Reason = 'ok'
           Want = @{ Service = 'Running' } }
        # Starting is not running: a service that stays so is not Ok.
        @{ Name = 'a service that stays starting'; Machine = @{ Service = @('StartPending') }; Reason = 'service not running'
           Want = @{ Service = 'StartPending' } }
        # A stop refused at 04:00 (1051): the run ends with 0, the service
        # runs on as the process it was.
        @{ Name = 'a stop refused at 04:00, the process three days old'; Machine = @{ ProcessStarted = @{ 1200 = [datetime] '2026-12-18T08:12:00' } }
           Reason = 'not restarted'; Want = @{ LastResult = '0x0 (0)'; Ok = $false; Started = [datetime] '2026-12-18T08:12:00'; Detail = 'process 1200, started 73.8 h ago' } }
        # Fast Startup: the machine was off at 04:00 and resumed its old
        # kernel session this morning.
        @{ Name = 'a Fast Startup resume, no run since Friday'; Machine = @{ ProcessStarted = @{ 1200 = [datetime] '2026-12-14T08:00:00' }
                                                                            LastRun = @{ State = 'Ready'; LastRunTime = [datetime] '2026-12-18T04:00:01'; LastTaskResult = 0 } }
           Reason = 'not restarted'; Want = @{ LastRun = [datetime] '2026-12-18T04:00:01' } }
        # Off over the weekend, cold-booted this morning: fresh, whatever
        # the task's last run.
        @{ Name = 'a desktop started this morning, no run since Friday'; Machine = @{ ProcessStarted = @{ 1200 = [datetime] '2026-12-21T08:10:00' }
                                                                                    LastRun = @{ State = 'Ready'; LastRunTime = [datetime] '2026-12-18T04:00:01'; LastTaskResult = 0 } }
           Reason = 'ok'; Want = @{ Ok = $true; LastRun = [datetime] '2026-12-18T04:00:01' } }
        @{ Name = 'a process started 25 hours ago'; Machine = @{ ProcessStarted = @{ 1200 = [datetime] '2026-12-20T09:00:00' } }; Reason = 'ok'; Want = @{} }
        @{ Name = 'a process started 27 hours ago'; Machine = @{ ProcessStarted = @{ 1200 = [datetime] '2026-12-20T07:00:00' } }; Reason = 'not restarted'; Want = @{} }
        @{ Name = 'a failed query, the process old'; Machine = @{ ProcessStarted = @{ 1200 = [datetime] '2026-12-18T08:12:00' }
                                                               LastRun = @{ State = 'Ready'; LastRunTime = [datetime] '2026-12-21T04:00:01'; LastTaskResult = 1060 } }
           Reason = 'last result not 0'; Want = @{ LastResult = '0x424 (1060)'; TaskResult = 1060; LastRun = [datetime] '2026-12-21T04:00:01' } }
        # 0x80070002: the commonest failure, a program that is gone.
        @{ Name = 'a result above 0x80000000, the process old'; Machine = @{ ProcessStarted = @{ 1200 = [datetime] '2026-12-18T08:12:00' }
                                                                          LastRun = @{ State = 'Ready'; LastRunTime = [datetime] '2026-12-21T04:00:01'; LastTaskResult = 2147942402 } }
           Reason = 'last result not 0'; Want = @{ LastResult = '0x80070002 (2147942402)'; TaskResult = 2147942402 } }
        @{ Name = 'a failed run beside a process started this morning'; Machine = @{ ProcessStarted = @{ 1200 = [datetime] '2026-12-21T08:10:00' }
                                                                                    LastRun = @{ State = 'Ready'; LastRunTime = [datetime] '2026-12-21T04:00:01'; LastTaskResult = 1060 } }
           Reason = 'ok'; Want = @{ LastResult = '0x424 (1060)' } }
        # Installed this morning: the task waits for its first 04:00.
        @{ Name = 'a task installed today that has not run yet'; Machine = @{ InstallDate = '20261221'; ProcessStarted = @{ 1200 = [datetime] '2026-12-01T08:00:00' }
                                                                             LastRun = @{ State = 'Ready'; LastRunTime = [datetime] '1999-11-30'; LastTaskResult = 267011 } }
           Reason = 'not run yet'; Want = @{ Ok = $true; LastRun = $null; LastResult = '0x41303 (267011)'; Detail = 'installed today, first run 2026-12-2?T*Z' } }
        @{ Name = 'a task installed before today that has never run'; Machine = @{ InstallDate = '20261220'; ProcessStarted = @{ 1200 = [datetime] '2026-12-01T08:00:00' }
                                                                                  LastRun = @{ State = 'Ready'; LastRunTime = [datetime] '1999-11-30'; LastTaskResult = 267011 } }
           Reason = 'not restarted'; Want = @{ Ok = $false; LastRun = $null } }
        @{ Name = 'two builds installed'; Machine = @{ Products = @('{AAAAAAAA-1111-2222-3333-444444444444}', '{BBBBBBBB-1111-2222-3333-444444444444}') }
           Reason = 'ok'; Want = @{ Version = '1.3.0, 1.3.0' } }
        @{ Name = 'a machine without vnc-restart'; Machine = @{ Products = @() }; Reason = 'not installed'
           Want = @{ Version = 'not installed' } }
        @{ Name = 'a machine without its task'; Machine = @{ Task = $null }; Reason = 'task missing'; Want = @{ Task = 'missing'; LastRun = $null } }
        @{ Name = 'a machine whose task differs'; Machine = @{ Task = 'hidden' }; Reason = 'task differs'
           Want = @{ Task = 'differs: Hidden true (shipped: false)'; Detail = 'Hidden true (shipped: false)' } }
        @{ Name = 'a machine without the VNC server'; Machine = @{ Service = $null }; Reason = 'service not running'
           Want = @{ Service = 'not installed'; Ok = $false; Started = $null } }
        # Installed with NOTASK=1: the administrator schedules it, by
        # another name or by other means.
        @{ Name = 'a machine installed with NOTASK=1, no task of that name'; Machine = @{ NoTask = $true; Task = $null }; Reason = 'ok'
           Want = @{ Task = "none named 'Restart VNC server' (installed with NOTASK=1)"; Ok = $true; LastRun = $null; LastResult = $null } }
        @{ Name = 'a machine installed with NOTASK=1, its own task set otherwise'; Machine = @{ NoTask = $true; Task = 'hidden' }; Reason = 'ok'
           Want = @{ Task = "the administrator's (installed with NOTASK=1)"; LastRun = [datetime] '2026-12-21T04:00:01'; LastResult = '0x0 (0)' } }
        @{ Name = 'a machine installed with NOTASK=1, its VNC server three days old'; Machine = @{ NoTask = $true; Task = $null
                                                                                              ProcessStarted = @{ 1200 = [datetime] '2026-12-18T08:12:00' } }
           Reason = 'not restarted'; Want = @{ Ok = $false } }
        @{ Name = 'a machine installed with NOTASK=1, its service stopped'; Machine = @{ NoTask = $true; Task = $null; Service = @('Stopped') }
           Reason = 'service not running'; Want = @{} }
    ) {
        $settings = @{ Products = @('{AAAAAAAA-1111-2222-3333-444444444444}'); Task = $definition }
        foreach ($k in $Machine.Keys) { $settings[$k] = $Machine[$k] }
        if ($settings.Task -eq 'hidden') { $settings.Task = Edited 'Settings/Hidden' 'true' }
        New-Machine 'localhost' $settings | Out-Null
        $report = Use-Machine 'localhost' { & $recipe }
        $report.Reason | Should -Be $Reason
        $report.Ok | Should -Be ($Reason -in 'ok', 'not run yet')
        foreach ($field in $Want.Keys) {
            $value = $Want[$field]
            # Times in UTC, ISO 8601, whatever this machine's zone.
            if ($value -is [datetime]) { $value = $value.ToUniversalTime().ToString('yyyy-MM-ddTHH:mm:ssZ', [cultureinfo]::InvariantCulture) }
            if ($null -eq $value) { $report.$field | Should -BeNullOrEmpty -Because $field } else { $report.$field | Should -BeLike $value -Because $field }
        }
        Get-LookedUpUpgradeCode | Should -Be (ConvertTo-PackedGuid $upgrade)
    }

    # Shown the 32-bit view, it would find no build's entry and say 'not
    # installed'.
    It 'refuses to run in a 32-bit PowerShell on 64-bit Windows, saying where the 64-bit one is' {
        New-Machine 'localhost' @{ Products = @('{AAAAAAAA-1111-2222-3333-444444444444}'); Task = $definition; Bitness = 32 } | Out-Null
        { Use-Machine 'localhost' { & $recipe } } | Should -Throw '*64-bit registry*\sysnative\WindowsPowerShell\v1.0\powershell.exe*'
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
