# deploy/Deploy-VncRestart.ps1 across machines, against the stand-ins:
# what each machine is sent, the object and the table line each gets, the
# count by reason, and the exit status (0 every machine Ok, 2 some need
# action, 4 only unreachable ones not; 1, under powershell -File, for a
# call it refuses), in each mode:
# - -Msi: the package written on each machine byte for byte, installed
#   from its own %windir%\Temp and deleted (never Copy-Item -ToSession,
#   which constrained language mode refuses); 0 and 3010, a failure, an
#   install that left no task; nothing restarted where it failed.
# - -RestartNow: a restart proven by a new process; the same process, none,
#   a stopped service, another result, a run that never ends, no task; the
#   waits past a first read that shows last night's run, past 267009 read
#   as ready, past StartPending and StopPending; -StopHungService ending a
#   service hung in StopPending 60 s after the run with the processes it
#   started, not one whose process runs another service or whose failure
#   actions (as Windows stores them) would restart the computer or run a
#   program, or cannot be read; starting one that stopped late.
# - -Status: its own columns; an ordinary Monday of 300 machines naming
#   exactly the 5 that need action; a fleet in three time zones judged at
#   one instant; a status script that fails on one machine.
# - -Uninstall: removal, and a removal whose msiexec fails.
# - NOTASK=1 machines: installed without the package's task, Ok; judged
#   by the VNC server's process; their task kept by the removal.
# - In every mode: a session lost during the step, with its error; the
#   brake (-MaxFailures) and -BatchSize; -ThrottleLimit and the transport
#   options passed on; unreachable machines; a refused format file; the
#   list's blank lines and repeats; calls it refuses.
[Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSAvoidGlobalVars', '', Justification = 'The scenario the stand-ins answer from is global, as they are: the scripts under test run in scopes of their own')]
param()
BeforeDiscovery {
    # A task's run, as each read after the start gives it (the tables below
    # are read before anything else runs).
    function script:Run([string] $state, [uint32] $result) {
        @{ State = $state; LastRunTime = [datetime] '2026-12-21T10:00:01'; LastTaskResult = $result }
    }
    # Windows gives a process no time zone of its own (see Standins.ps1).
    $script:onWindows = [Environment]::OSVersion.Platform -eq 'Win32NT'
}

BeforeAll {
    . (Join-Path $PSScriptRoot 'Standins.ps1')
    $script:top = Split-Path -Parent (Split-Path -Parent $PSScriptRoot)
    $script:deploy = Join-Path $top 'deploy'
    $script:recipe = Join-Path $deploy 'Deploy-VncRestart.ps1'
    $script:definition = Get-Content -Raw -LiteralPath (Join-Path $deploy 'vnc-restart-task.xml')
    $script:upgrade = Get-UpgradeCode
    $script:msiName = 'vnc-restart-1.3.0-win64.msi'

    # This PowerShell, as a command line that starts another: Windows
    # PowerShell's exe, or the one this runs under (dotnet and pwsh.dll
    # here).
    function script:Get-PowerShell {
        if ($PSVersionTable.PSEdition -eq 'Desktop') { return (Join-Path $PSHOME 'powershell.exe') }
        $exe = (Get-Process -Id $PID).Path
        $first = [Environment]::GetCommandLineArgs()[0]
        $exe
        if ($first -like '*.dll') { $first }
    }

    # The recipe run as an administrator runs it; its objects, its table,
    # its exit status and its warnings.
    function script:Invoke-Recipe([hashtable] $Arguments) {
        $global:LASTEXITCODE = 0
        $objects = @(& $recipe @Arguments -WarningVariable warned -WarningAction SilentlyContinue -InformationVariable told 6>$null)
        $byName = @{}
        foreach ($o in $objects) { $byName[$o.ComputerName] = $o }
        [pscustomobject]@{
            Objects  = $objects
            ByName   = $byName
            Table    = ($objects | Out-String -Width 250) -split "`r?`n" | Where-Object { $_.Trim() }
            Exit     = $global:LASTEXITCODE
            Warnings = @($warned)
            Summary  = @($told | ForEach-Object { "$($_.MessageData)" })
        }
    }
}

Describe 'Deploy-VncRestart.ps1' {
    BeforeEach {
        Reset-Scenario -Sandbox (Join-Path $TestDrive ([guid]::NewGuid())) -UpgradeCode $upgrade
        $script:msi = Join-Path $TestDrive $msiName
        # Bytes of every value, as a package has them.
        [System.IO.File]::WriteAllBytes($msi, [byte[]] @(0..255 + 255..0))
    }

    It '<Name>' -ForEach @(
        @{ Name = 'installs on each machine, from its own %windir%\Temp, the package registering the task'
           Arguments = @{ Msi = $true }; Machines = @{ pc1 = @{}; pc2 = @{} }; Exit = 0
           Want = @{ pc1 = @{ Ok = $true; Outcome = 'installed (msiexec 0), task registered'; Installer = 0 }
                     pc2 = @{ Ok = $true; Outcome = 'installed (msiexec 0), task registered'; Installer = 0 } } }
        @{ Name = 'takes 3010 for an install that asks for a restart'
           Arguments = @{ Msi = $true }; Machines = @{ pc1 = @{ InstallExit = 3010 } }; Exit = 0
           Want = @{ pc1 = @{ Ok = $true; Outcome = 'installed (msiexec 3010), task registered'; Installer = 3010 } } }
        # Such as 1.3.0's package, given to this script.
        @{ Name = 'fails a machine whose install ended with 0 but left no task'
           Arguments = @{ Msi = $true; RestartNow = $true }; Machines = @{ pc1 = @{ PackageTask = $false }; pc2 = @{} }; Exit = 2
           Want = @{ pc1 = @{ Ok = $false; Reason = 'install incomplete'; Outcome = "install incomplete: msiexec 0, but no task 'Restart VNC server'; see *"; Installer = 0 }
                     pc2 = @{ Ok = $true; Reason = 'ok'; Outcome = 'restarted: process 1200, now 3480' } } }
        @{ Name = 'reports a failed install, restarts nothing there, and goes on with the others'
           Arguments = @{ Msi = $true; RestartNow = $true }; Machines = @{ pc1 = @{ InstallExit = 1603 }; pc2 = @{} }; Exit = 2
           Want = @{ pc1 = @{ Ok = $false; Outcome = 'install failed: msiexec 1603, see *'; Installer = 1603; Service = $null }
                     pc2 = @{ Ok = $true; Outcome = 'restarted: process 1200, now 3480'; Service = 'Running'; TaskResult = 0; LastResult = '0x0 (0)' } } }
        # 4: the rest are ok; a scheduler can tell that from a fleet in trouble.
        @{ Name = 'reports a machine it cannot reach, goes on with the others, and ends with 4'
           Arguments = @{ Msi = $true }; Machines = @{ pc1 = @{}; pc2 = @{ Reachable = $false } }; Exit = 4
           Want = @{ pc1 = @{ Ok = $true; Reason = 'ok' }; pc2 = @{ Ok = $false; Reason = 'unreachable'; Outcome = 'unreachable: Connecting to remote server pc2 failed*' } } }
        @{ Name = 'ends with 2 when a machine needs action, beside one unreachable'
           Arguments = @{ Msi = $true }; Machines = @{ pc1 = @{ InstallExit = 1603 }; pc2 = @{ Reachable = $false } }; Exit = 2
           Want = @{ pc1 = @{ Reason = 'install failed' }; pc2 = @{ Reason = 'unreachable' } } }
        @{ Name = 'restarts where it is installed, without an MSI: a run that ends with the service running'
           Arguments = @{ RestartNow = $true }; Exit = 0
           Machines = @{ pc1 = @{ Task = 'task'; Runs = @((Run 'Running' 267009), (Run 'Ready' 0)) } }
           Want = @{ pc1 = @{ Ok = $true; Outcome = 'restarted: process 1200, now 3480'; Service = 'Running'; TaskResult = 0 } } }
        # A stop refused (1051, dependent services running): the program
        # ends with 0, and the service runs as before.
        @{ Name = 'fails a machine whose service still runs as the same process'
           Arguments = @{ RestartNow = $true }; Exit = 2
           Machines = @{ pc1 = @{ Task = 'task'; ServicePids = @(1200) } }
           Want = @{ pc1 = @{ Ok = $false; Reason = 'not restarted'; Outcome = 'not restarted: uvnc_service still runs as process 1200'; TaskResult = 0 } } }
        @{ Name = 'fails a machine whose service has no process afterwards'
           Arguments = @{ RestartNow = $true }; Exit = 2
           Machines = @{ pc1 = @{ Task = 'task'; ServicePids = @(1200, 0) } }
           Want = @{ pc1 = @{ Ok = $false; Outcome = 'not restarted: uvnc_service has no process' } } }
        # A service slower than 2 s to stop ends up stopped, the run with 0.
        @{ Name = 'fails a machine whose service is stopped after a run that ended with 0'
           Arguments = @{ RestartNow = $true }; Exit = 2
           Machines = @{ pc1 = @{ Task = 'task'; Service = @('Stopped') }; pc2 = @{ Task = 'task' } }
           Want = @{ pc1 = @{ Ok = $false; Outcome = 'not restarted: uvnc_service is Stopped after the run'; Service = 'Stopped'; TaskResult = 0 }; pc2 = @{ Ok = $true } } }
        @{ Name = 'fails a machine whose run ended with another result, the service running'
           Arguments = @{ RestartNow = $true }; Exit = 2
           Machines = @{ pc1 = @{ Task = 'task'; Runs = @((Run 'Ready' 1060)) } }
           Want = @{ pc1 = @{ Ok = $false; Reason = 'run failed'; Outcome = 'run failed: 0x424 (1060)'; Service = 'Running'; TaskResult = 1060; LastResult = '0x424 (1060)' } } }
        # The task's first read after the start can still show last night's
        # run: its time tells, whatever its result.
        @{ Name = 'waits past a first read that still shows the run before'
           Arguments = @{ RestartNow = $true }; Exit = 0
           Machines = @{ pc1 = @{ Task = 'task'; LastRun = @{ State = 'Ready'; LastRunTime = [datetime] '2026-12-21T04:00:01'; LastTaskResult = 1060 }
                                  Runs = @(@{ State = 'Ready'; LastRunTime = [datetime] '2026-12-21T04:00:01'; LastTaskResult = 1060 }, (Run 'Ready' 0)) } }
           Want = @{ pc1 = @{ Ok = $true; TaskResult = 0 } } }
        # The state and the result are read one after the other.
        @{ Name = 'waits past a run read as ready with 267009, which is still running'
           Arguments = @{ RestartNow = $true }; Exit = 0
           Machines = @{ pc1 = @{ Task = 'task'; Runs = @((Run 'Ready' 267009), (Run 'Ready' 0)) } }
           Want = @{ pc1 = @{ Ok = $true; TaskResult = 0 } } }
        @{ Name = 'waits for the service to leave a pending state'
           Arguments = @{ RestartNow = $true }; Exit = 0
           Machines = @{ pc1 = @{ Task = 'task'; Service = @('StartPending', 'StartPending', 'Running') } }
           Want = @{ pc1 = @{ Ok = $true; Service = 'Running' } } }
        # Starting is not running: given up on after 30 s.
        @{ Name = 'fails a machine whose service stays StartPending after the run'
           Arguments = @{ RestartNow = $true }; Exit = 2; Seconds = 32
           Machines = @{ pc1 = @{ Task = 'task'; Service = @('StartPending') } }
           Want = @{ pc1 = @{ Ok = $false; Reason = 'not restarted'; Outcome = 'not restarted: uvnc_service is StartPending after the run'; Service = 'StartPending' } } }
        @{ Name = 'gives up on a run that does not end in time'
           Arguments = @{ RestartNow = $true; TimeoutSeconds = 30 }; Exit = 2
           Machines = @{ pc1 = @{ Task = 'task'; Runs = @((Run 'Running' 267009)) } }
           Want = @{ pc1 = @{ Ok = $false; Outcome = 'still running after 30 s'; TaskResult = $null } } }
        @{ Name = 'fails a machine where there is no task to restart'
           Arguments = @{ RestartNow = $true }; Exit = 2; Machines = @{ pc1 = @{} }
           Want = @{ pc1 = @{ Ok = $false; Outcome = 'restart failed: *' } } }
        @{ Name = 'reports the status of each machine, with its reason, Ok where that is ok'
           Arguments = @{ Status = $true }; Exit = 2
           Machines = @{ pc1 = @{ Task = 'definition'; Products = @('{AAAAAAAA-1111-2222-3333-444444444444}') }
                         pc2 = @{ Task = 'definition'; Service = @('Stopped'); Products = @('{AAAAAAAA-1111-2222-3333-444444444444}') }
                         pc3 = @{ Task = 'definition'; Products = @() }
                         pc4 = @{ Reachable = $false } }
           Want = @{ pc1 = @{ Ok = $true; Reason = 'ok'; Version = '1.3.0'; Task = 'as shipped'; Service = 'Running'; LastResult = '0x0 (0)'
                              LastRun = ([datetime] '2026-12-21T04:00:01').ToUniversalTime().ToString('yyyy-MM-ddTHH:mm:ssZ', [cultureinfo]::InvariantCulture) }
                     pc2 = @{ Ok = $false; Reason = 'service not running'; Service = 'Stopped' }
                     pc3 = @{ Ok = $false; Reason = 'not installed' }
                     pc4 = @{ Ok = $false; Reason = 'unreachable' } }
           Summary = @('    1  not installed', '    1  ok', '    1  service not running', '    1  unreachable') }
        # The status script ending with an error there (a task whose
        # export is no XML): that machine's outcome, the others go on.
        @{ Name = 'reports a status that failed on a machine, and goes on with the others'
           Arguments = @{ Status = $true }; Exit = 2
           Machines = @{ pc1 = @{ Task = 'no XML'; Products = @('{AAAAAAAA-1111-2222-3333-444444444444}') }
                         pc2 = @{ Task = 'definition'; Products = @('{AAAAAAAA-1111-2222-3333-444444444444}') } }
           Want = @{ pc1 = @{ Ok = $false; Reason = 'status failed'; Outcome = 'status failed: *' }
                     pc2 = @{ Ok = $true; Reason = 'ok' } } }
        @{ Name = 'reports a removal whose msiexec failed, and goes on with the others'
           Arguments = @{ Uninstall = $true }; Exit = 2
           Machines = @{ pc1 = @{ Task = 'task'; Products = @('{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}'); RemoveExit = @{ '{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}' = 1603 } }
                         pc2 = @{ Task = 'task'; Products = @('{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}') } }
           Want = @{ pc1 = @{ Ok = $false; Reason = 'uninstall failed'; Outcome = 'uninstall failed: msiexec /x {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0} ended with 1603*' }
                     pc2 = @{ Ok = $true; Reason = 'ok' } } }
        # A service that is still stopping when the run ends, then starts.
        @{ Name = 'waits for the service to leave StopPending, then StartPending'
           Arguments = @{ RestartNow = $true }; Exit = 0
           Machines = @{ pc1 = @{ Task = 'task'; Service = @('StopPending', 'StopPending', 'StopPending', 'StartPending', 'Running') } }
           Want = @{ pc1 = @{ Ok = $true; Service = 'Running'; Outcome = 'restarted: process 1200, now 3480' } } }
        @{ Name = 'removes it all'
           Arguments = @{ Uninstall = $true }; Exit = 0
           Machines = @{ pc1 = @{ Task = 'task'; Products = @('{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}') } }
           Want = @{ pc1 = @{ Ok = $true; Outcome = 'removed: task removed with the product: Restart VNC server; logs none; products {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}' } } }
        # Installed with NOTASK=1 before: the package remembers it, and
        # registers no task; the administrator schedules it.
        @{ Name = 'installs on a machine installed with NOTASK=1, which has no task of the package''s'
           Arguments = @{ Msi = $true }; Exit = 0
           Machines = @{ pc1 = @{ NoTask = $true; Products = @('{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}') } }
           Want = @{ pc1 = @{ Ok = $true; Reason = 'ok'; Outcome = "installed (msiexec 0), NOTASK=1: the task is the administrator's"; Installer = 0 } } }
        @{ Name = 'removes a build installed with NOTASK=1, and leaves the administrator''s task'
           Arguments = @{ Uninstall = $true }; Exit = 0
           Machines = @{ pc1 = @{ Task = 'task'; NoTask = $true; Products = @('{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}') } }
           Want = @{ pc1 = @{ Ok = $true; Outcome = "removed: task kept: Restart VNC server, the administrator's (installed with NOTASK=1); logs none; products {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}" } }
           Stays = @('pc1') }
        # Its own task, by another name: the VNC server's process tells.
        @{ Name = 'reports a machine installed with NOTASK=1 by its VNC server, not by the package''s task'
           Arguments = @{ Status = $true }; Exit = 0
           Machines = @{ pc1 = @{ NoTask = $true; Products = @('{AAAAAAAA-1111-2222-3333-444444444444}') } }
           Want = @{ pc1 = @{ Ok = $true; Reason = 'ok'; Task = "none named 'Restart VNC server' (installed with NOTASK=1)" } } }
    ) {
        foreach ($name in $Machines.Keys) {
            $settings = $Machines[$name]
            if ($settings.Task -eq 'definition') { $settings.Task = $definition }
            New-Machine $name $settings | Out-Null
        }
        $given = @{ ComputerName = @($Machines.Keys | Sort-Object) }
        foreach ($k in $Arguments.Keys) { $given[$k] = if ($k -eq 'Msi') { $msi } else { $Arguments[$k] } }
        $began = $global:Now
        $r = Invoke-Recipe $given

        $r.Exit | Should -Be $Exit
        foreach ($name in $Stays) { $global:Machines[$name].Task | Should -Not -BeNullOrEmpty -Because "$name's task is the administrator's" }
        # How long the waits took, by the stand-ins' clock, where it matters.
        if ($Seconds) { ($global:Now - $began).TotalSeconds | Should -Be $Seconds }
        @($r.Objects.ComputerName) | Should -Be @($Machines.Keys | Sort-Object)
        foreach ($name in $Want.Keys) {
            foreach ($field in $Want[$name].Keys) {
                $r.ByName[$name].$field | Should -BeLike $Want[$name][$field] -Because "$name's $field"
            }
            # One line a machine, under the table's header.
            @($r.Table | Where-Object { $_ -match "^$name\s" }).Count | Should -Be 1 -Because "$name's line in the table"
        }
        # -Status's columns: what its reason rests on, the version, the last run.
        $r.Table[0] | Should -Match $(if ($Arguments.Status) { '^ComputerName\s+Ok\s+Reason\s+Version\s+LastRun\s+LastResult\s+Outcome$' }
                                     else { '^ComputerName\s+Ok\s+Reason\s+Service\s+LastResult\s+Outcome$' })
        # After the rows, the count by reason; never in the objects.
        if ($Summary) { $r.Summary | Should -Be $Summary }
        # Every session that opened is removed.
        @((Get-Call 'Remove-PSSession').Parameters.Session.ComputerName | Sort-Object) |
            Should -Be @($Machines.Keys | Where-Object { $global:Machines[$_].Reachable } | Sort-Object)

        foreach ($name in $Machines.Keys) {
            $copies = Get-Call 'Copy-Item' $name
            $installs = @(Get-Call 'Start-Process' $name | Where-Object { $_.Parameters.ArgumentList -match '^/i ' })
            $registered = Get-Call 'Register-ScheduledTask' $name
            # Never Copy-Item -ToSession, whose remote half constrained
            # language mode refuses.
            $copies | Should -BeNullOrEmpty
            if ($Arguments.Msi -and $global:Machines[$name].Reachable) {
                # Written where the install reads it, the machine's own
                # Temp, byte for byte; deleted once installed.
                $where = Join-Path (Join-Path $global:Machines[$name].Windir 'Temp') $msiName
                $installs.Count | Should -Be 1
                ($installs[0].Parameters.ArgumentList -join ' ') | Should -BeLike "/i `"$where`" /qn /norestart /l*v *"
                $installs[0].Parameters.Wait | Should -BeTrue
                $global:Machines[$name].Package | Should -Be ([System.IO.File]::ReadAllBytes($msi))
                Test-Path -LiteralPath $where | Should -BeFalse -Because 'the package is deleted after the install'
            } else {
                $installs | Should -BeNullOrEmpty
            }
            # The package registers the task; the script never does.
            $registered | Should -BeNullOrEmpty
            $installed = $Arguments.Msi -and $global:Machines[$name].Reachable -and $global:Machines[$name].InstallExit -in 0, 3010 -and
                $global:Machines[$name].PackageTask
            $started = Get-Call 'Start-ScheduledTask' $name
            if ($Arguments.RestartNow -and ($installed -or -not $Arguments.Msi) -and $global:Machines[$name].Reachable -and
                $global:Machines[$name].Task) {
                $started.Count | Should -Be 1
            } else {
                $started | Should -BeNullOrEmpty
            }
        }
    }

    # One instant, three machines' clocks: each machine's times are its
    # own local times, and only it knows its zone. Read in any other zone
    # (the caller's, UTC), New York's VNC server is 28 hours old or more
    # and Auckland's is recent.
    It 'reports a fleet in three time zones in UTC, each judged by its own clock: <Name>' -Skip:$onWindows -ForEach @(
        @{ Name = 'status'; Arguments = @{ Status = $true }; Exit = 2
           Machines = @{ ny = @{ TimeZone = 'America/New_York'; LastRun = '2026-12-20T05:30:00' }
                         london = @{ TimeZone = 'Europe/London'; LastRun = '2026-12-21T04:00:00' }
                         auckland = @{ TimeZone = 'Pacific/Auckland'; LastRun = '2026-12-20T19:30:00' } }
           Want = @{ ny = @{ Reason = 'ok'; LastRun = '2026-12-20T10:30:00Z'; Started = '2026-12-20T10:30:00Z' }
                     london = @{ Reason = 'ok'; LastRun = '2026-12-21T04:00:00Z'; Started = '2026-12-21T04:00:00Z' }
                     auckland = @{ Reason = 'not restarted'; LastRun = '2026-12-20T06:30:00Z'; Started = '2026-12-20T06:30:00Z' } }
           Summary = @('    1  not restarted', '    2  ok') }
        # The run started now, 10:00 UTC, read in each machine's time.
        @{ Name = 'restart'; Arguments = @{ RestartNow = $true }; Exit = 0
           Machines = @{ ny = @{ TimeZone = 'America/New_York'; Run = '2026-12-21T05:00:01' }
                         london = @{ TimeZone = 'Europe/London'; Run = '2026-12-21T10:00:01' }
                         auckland = @{ TimeZone = 'Pacific/Auckland'; Run = '2026-12-21T23:00:01' } }
           Want = @{ ny = @{ Reason = 'ok'; LastRun = '2026-12-21T10:00:01Z' }
                     london = @{ Reason = 'ok'; LastRun = '2026-12-21T10:00:01Z' }
                     auckland = @{ Reason = 'ok'; LastRun = '2026-12-21T10:00:01Z' } } }
    ) {
        # Anywhere but Windows the zones must take (tzdata installed).
        Test-TimeZonePerMachine | Should -BeTrue -Because 'TZ names a zone that .NET then converts in'
        $global:Now = [datetime]::SpecifyKind([datetime] '2026-12-21T10:00:00', 'Utc')
        foreach ($name in $Machines.Keys) {
            $m = $Machines[$name]
            $settings = @{ TimeZone = $m.TimeZone; Task = $definition; Products = @('{AAAAAAAA-1111-2222-3333-444444444444}') }
            # The run, and the process it left.
            if ($m.LastRun) {
                $settings.LastRun = @{ State = 'Ready'; LastRunTime = [datetime] $m.LastRun; LastTaskResult = 0 }
                $settings.ProcessStarted = @{ 1200 = [datetime] $m.LastRun }
            }
            if ($m.Run) { $settings.Runs = @(@{ State = 'Ready'; LastRunTime = [datetime] $m.Run; LastTaskResult = 0 }) }
            New-Machine $name $settings | Out-Null
        }
        $r = Invoke-Recipe (@{ ComputerName = @($Machines.Keys | Sort-Object) } + $Arguments)
        $r.Exit | Should -Be $Exit
        foreach ($name in $Want.Keys) {
            foreach ($field in $Want[$name].Keys) {
                $r.ByName[$name].$field | Should -Be $Want[$name][$field] -Because "$name's $field"
            }
        }
        if ($Summary) { $r.Summary | Should -Be $Summary }
    }

    # An ordinary Monday of 300 machines, read at 10:00: 210 restarted at
    # 04:00; 50 desktops off over the weekend and started this morning
    # (their VNC server fresh, their last run Friday's); 20 installed this
    # morning, their task waiting for its first night; 5 whose service is
    # stopped; 15 at a site that is switched off. Only the 5 need action;
    # with them mended, only the site is left, and the week says so.
    It 'an ordinary Monday of 300 machines: <Name>' -ForEach @(
        @{ Name = 'the 5 stopped ones need action'; Stopped = 5; Exit = 2
           Summary = @('   20  not run yet', '  260  ok', '    5  service not running', '   15  unreachable') }
        @{ Name = 'with those mended, only the site that is off'; Stopped = 0; Exit = 4
           Summary = @('   20  not run yet', '  265  ok', '   15  unreachable') }
    ) {
        $product = @('{AAAAAAAA-1111-2222-3333-444444444444}')
        $friday = @{ State = 'Ready'; LastRunTime = [datetime] '2026-12-18T04:00:01'; LastTaskResult = 0 }
        $kinds = @(
            @{ Count = 210; Kind = 'ran'; Settings = @{} }
            @{ Count = 50; Kind = 'booted'; Settings = @{ LastRun = $friday; ProcessStarted = @{ 1200 = [datetime] '2026-12-21T08:05:00' } } }
            @{ Count = 20; Kind = 'new'; Settings = @{ InstallDate = '20261221'; ProcessStarted = @{ 1200 = [datetime] '2026-11-30T09:00:00' }
                                                       LastRun = @{ State = 'Ready'; LastRunTime = [datetime] '1999-11-30'; LastTaskResult = 267011 } } }
            @{ Count = $Stopped; Kind = 'stopped'; Settings = @{ Service = @('Stopped') } }
            @{ Count = 5 - $Stopped; Kind = 'mended'; Settings = @{} }
            @{ Count = 15; Kind = 'off'; Settings = @{ Reachable = $false } }
        )
        $names = @()
        $kindOf = @{}
        foreach ($k in $kinds) {
            for ($i = 1; $i -le $k.Count; $i++) {
                $name = '{0}-{1:D3}' -f $k.Kind, $i
                $settings = @{ Task = $definition; Products = $product }
                foreach ($key in $k.Settings.Keys) { $settings[$key] = $k.Settings[$key] }
                New-Machine $name $settings | Out-Null
                $names += $name
                $kindOf[$name] = $k.Kind
            }
        }
        $r = Invoke-Recipe @{ ComputerName = $names; Status = $true }
        $r.Exit | Should -Be $Exit
        $r.Objects.Count | Should -Be 300
        $needing = @($r.Objects | Where-Object { -not $_.Ok -and $_.Reason -ne 'unreachable' } | ForEach-Object ComputerName)
        $needing | Should -Be @($names | Where-Object { $kindOf[$_] -eq 'stopped' }) -Because 'exactly the stopped ones need action'
        @($r.Objects | Where-Object { $_.Reason -eq 'unreachable' } | ForEach-Object ComputerName) |
            Should -Be @($names | Where-Object { $kindOf[$_] -eq 'off' })
        @($r.Objects | Where-Object { $_.Reason -eq 'not run yet' -and $_.Ok } | ForEach-Object ComputerName) |
            Should -Be @($names | Where-Object { $kindOf[$_] -eq 'new' })
        $r.Summary | Should -Be $Summary
    }

    # A machine that goes off, or whose network drops, while its step
    # runs: the step may be done there, and its answer is lost. It says
    # so, with the error, in every mode; the others go on.
    It 'reports a session lost during <Name>, with its error' -ForEach @(
        @{ Name = 'the install'; Arguments = @{ Msi = $true }; Lose = 1 }
        @{ Name = 'the restart after an install'; Arguments = @{ Msi = $true; RestartNow = $true }; Lose = 2 }
        @{ Name = 'a restart'; Arguments = @{ RestartNow = $true }; Lose = 1 }
        @{ Name = 'the status'; Arguments = @{ Status = $true }; Lose = 1 }
        @{ Name = 'the removal'; Arguments = @{ Uninstall = $true }; Lose = 1 }
    ) {
        foreach ($name in 'pc1', 'pc2') {
            New-Machine $name @{ Task = $definition; Products = @('{AAAAAAAA-1111-2222-3333-444444444444}')
                                 LoseSession = $(if ($name -eq 'pc1') { $Lose } else { 0 }) } | Out-Null
        }
        $given = @{ ComputerName = @('pc1', 'pc2') }
        foreach ($k in $Arguments.Keys) { $given[$k] = if ($k -eq 'Msi') { $msi } else { $Arguments[$k] } }
        $r = Invoke-Recipe $given
        $r.Exit | Should -Be 2
        $r.ByName.pc1.Ok | Should -BeFalse
        $r.ByName.pc1.Reason | Should -Be 'session lost'
        $r.ByName.pc1.Outcome | Should -Be 'session lost: The I/O operation has been aborted because of either a thread exit or an application request.'
        $r.ByName.pc2.Ok | Should -BeTrue
        @($r.Table | Where-Object { $_ -match '^pc1\s+False\s+session lost\s' }).Count | Should -Be 1
    }

    It 'passes -ThrottleLimit on to every session and command: <Throttle>' -ForEach @(
        @{ Throttle = 8; Want = 8 }
        @{ Throttle = $null; Want = 32 }
    ) {
        'pc1', 'pc2' | ForEach-Object { New-Machine $_ @{ Task = $definition; Products = @('{AAAAAAAA-1111-2222-3333-444444444444}') } | Out-Null }
        $given = @{ ComputerName = @('pc1', 'pc2'); Msi = $msi; RestartNow = $true }
        if ($Throttle) { $given.ThrottleLimit = $Throttle }
        (Invoke-Recipe $given).Exit | Should -Be 0
        (Get-Call 'New-PSSession').Parameters.ThrottleLimit | Should -Be $Want
        $invoked = @(Get-Call 'Invoke-Command')
        $invoked.Count | Should -Be 2
        foreach ($i in $invoked) { $i.Parameters.ThrottleLimit | Should -Be $Want }
    }

    It 'refuses a package that is not there, before reaching any machine' {
        $machine = 'pc1'
        New-Machine $machine | Out-Null
        { & $recipe -ComputerName $machine -Msi (Join-Path $TestDrive 'no-such.msi') } | Should -Throw '*-Msi: there is no file*'
        Get-Call 'New-PSSession' | Should -BeNullOrEmpty
    }

    # The stand-in's Copy-Item -ToSession does what PowerShell's own
    # helper does on a machine whose runspace is constrained: the file is
    # made, empty, and the write refused. (The recipe no longer uses it;
    # this holds the stand-in to what a return to it would meet.)
    It 'Copy-Item -ToSession, on a machine in constrained language mode, writes nothing' {
        New-Machine 'pc1' | Out-Null
        $session = [pscustomobject]@{ ComputerName = 'pc1'; Id = 1; State = 'Opened' }
        $where = Join-Path (Join-Path $global:Machines.pc1.Windir 'Temp') $msiName
        { Copy-Item -LiteralPath $msi -Destination $where -ToSession $session } | Should -Throw '*Failed to copy file*language mode*'
        (Get-Item -LiteralPath $where).Length | Should -Be 0
    }

    # Hung in StopPending after the run (a service that does not answer
    # its stop; vnc-restart's sc start then fails with 1056): ended, on
    # request, 60 s after the run, by its process ID with the processes it
    # started, and started again; not where the service control manager
    # would take the process's end for a failure that restarts the
    # computer or runs a program. The failure actions are the bytes
    # Windows keeps in the service's key, as a registry export shows them
    # (Windows Update's service, wuauserv, on 64-bit Windows 10: reset
    # after a day, restart after a minute, then nothing), and as sc
    # failure writes them for the others.
    It 'a service hung in StopPending, <Name>' -ForEach @(
        @{ Name = 'with -StopHungService: its process ended, and the service started as a new one'; Stop = $true; Settings = @{}
           Outcome = 'restarted: process 1200 ended after 60 s in StopPending, now 5120'; Ok = $true; Killed = $true }
        @{ Name = 'without it: left as it is'; Stop = $false; Settings = @{}
           Outcome = 'not restarted: uvnc_service hung in StopPending (-StopHungService ends it)'; Ok = $false; Killed = $false }
        @{ Name = 'whose process runs another service too: left as it is'; Stop = $true; Settings = @{ SharedWith = @('other_service') }
           Outcome = 'not restarted: uvnc_service hung in StopPending; process 1200 runs other_service too, so it was not ended'; Ok = $false; Killed = $false }
        # Slow, not hung: stopped within the 60 s, after sc start came.
        @{ Name = 'that stops by itself within 60 s: not ended, started'; Stop = $true; Settings = @{ Service = @(@('StopPending') * 40 + 'Stopped') }
           Outcome = 'restarted: uvnc_service stopped late and was started: process 1200, now 5120'; Ok = $true; Killed = $false }
        @{ Name = 'that stops by itself, without it: left stopped'; Stop = $false; Settings = @{ Service = @(@('StopPending') * 20 + 'Stopped') }
           Outcome = 'run failed: 0x420 (1056)'; Ok = $false; Killed = $false }
        # A restart of the service is what is done anyway.
        @{ Name = 'whose recovery restarts the service: ended, started'; Stop = $true
           Settings = @{ FailureActions = '80,51,01,00,00,00,00,00,00,00,00,00,03,00,00,00,14,00,00,00,01,00,00,00,60,ea,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00' }
           Outcome = 'restarted: process 1200 ended after 60 s in StopPending, now 5120'; Ok = $true; Killed = $true }
        # sc failure uvnc_service reset= 86400 actions= restart/60000/reboot/60000//0:
        # which action a failure takes depends on the failures before it.
        @{ Name = 'whose second failure restarts the computer: left as it is'; Stop = $true
           Settings = @{ FailureActions = '80,51,01,00,00,00,00,00,00,00,00,00,03,00,00,00,14,00,00,00,01,00,00,00,60,ea,00,00,02,00,00,00,60,ea,00,00,00,00,00,00,00,00,00,00' }
           Outcome = 'not restarted: uvnc_service hung in StopPending; its recovery would restart the computer (failure action 2 of 3), so process 1200 was not ended'; Ok = $false; Killed = $false }
        @{ Name = 'whose recovery runs a program: left as it is'; Stop = $true
           Settings = @{ FailureActions = '00,00,00,00,00,00,00,00,00,00,00,00,01,00,00,00,14,00,00,00,03,00,00,00,e8,03,00,00'; FailureCommand = 'C:\Tools\page-on-call.cmd' }
           Outcome = 'not restarted: uvnc_service hung in StopPending; its recovery would run C:\Tools\page-on-call.cmd (failure action 1 of 1), so process 1200 was not ended'; Ok = $false; Killed = $false }
        # Three actions said, two there.
        @{ Name = 'whose failure actions cannot be read: left as it is'; Stop = $true
           Settings = @{ FailureActions = '80,51,01,00,00,00,00,00,00,00,00,00,03,00,00,00,14,00,00,00,01,00,00,00,60,ea,00,00,01,00,00,00,60,ea,00,00' }
           Outcome = 'not restarted: uvnc_service hung in StopPending; its failure actions could not be read (3 from byte 20, in 36 bytes), so process 1200 was not ended'; Ok = $false; Killed = $false }
    ) {
        # Names ignore case: this one must not be $Settings.
        $machine = @{ Task = 'task'; Service = @('StopPending'); ServicePids = @(1200); Children = @(4410)
                      Runs = @(@{ State = 'Ready'; LastRunTime = [datetime] '2026-12-21T10:00:01'; LastTaskResult = 1056 }) }
        foreach ($k in $Settings.Keys) { $machine[$k] = $Settings[$k] }
        if ($machine.FailureActions) { $machine.FailureActions = [byte[]] @($machine.FailureActions -split ',' | ForEach-Object { [Convert]::ToByte($_, 16) }) }
        New-Machine 'pc1' $machine | Out-Null
        $began = $global:Now
        $given = @{ ComputerName = @('pc1'); RestartNow = $true }
        if ($Stop) { $given.StopHungService = $true }
        $r = Invoke-Recipe $given
        $r.ByName.pc1.Outcome | Should -Be $Outcome
        $r.ByName.pc1.Ok | Should -Be $Ok
        $r.Exit | Should -Be $(if ($Ok) { 0 } else { 2 })
        $killed = @(Get-Call 'taskkill.exe' 'pc1')
        if ($Killed) {
            $killed.Count | Should -Be 1
            $global:Machines.pc1.Children | Should -BeNullOrEmpty -Because 'the processes the service started end with it'
            ($global:Machines.pc1.KilledAt - $began).TotalSeconds | Should -BeGreaterOrEqual 60 -Because 'it waits 60 s after the run first'
        } else {
            $killed | Should -BeNullOrEmpty
        }
        @(Get-Call 'Start-Service' 'pc1').Count | Should -Be $(if ($Ok) { 1 } else { 0 })
    }

    It 'refuses -StopHungService without -RestartNow' {
        $machine = 'pc1'
        New-Machine $machine | Out-Null
        { & $recipe -ComputerName $machine -Msi $msi -StopHungService } | Should -Throw '*-StopHungService acts after a restart*'
    }

    It 'skips blank lines and names given twice, in the order given: <Name>' -ForEach @(
        @{ Name = '-ComputerName (Get-Content .\machines.txt)'; List = $false }
        @{ Name = '-ComputerListPath .\machines.txt'; List = $true }
    ) {
        'pc1', 'pc2' | ForEach-Object { New-Machine $_ | Out-Null }
        # A file with a blank line at its end, one in the middle, and a
        # name twice.
        $lines = @('pc2', '', 'pc1', 'PC2', '  ', '')
        $given = @{ Msi = $msi }
        if ($List) {
            $given.ComputerListPath = Join-Path $TestDrive 'machines.txt'
            Set-Content -LiteralPath $given.ComputerListPath -Value $lines
        } else {
            $given.ComputerName = $lines
        }
        $r = Invoke-Recipe $given
        @($r.Objects.ComputerName) | Should -Be @('pc2', 'pc1')
        (Get-Call 'New-PSSession').Parameters.ComputerName | Should -Be @('pc2', 'pc1')
        $r.Exit | Should -Be 0
    }

    # Under AllSigned, a format file whose signature is not trusted is
    # refused; the work done must still be reported.
    It 'reports every machine, plainly, when its format file cannot be loaded' {
        New-Machine 'pc1' @{ Task = $definition; Products = @('{AAAAAAAA-1111-2222-3333-444444444444}') } | Out-Null
        $copy = Join-Path $TestDrive 'refused'
        Copy-Item -Recurse -LiteralPath $deploy -Destination $copy
        Set-Content -LiteralPath (Join-Path $copy 'VncRestart.Format.ps1xml') -Value '<Configuration><ViewDefinitions>'
        $global:LASTEXITCODE = 0
        $machines = @($global:Machines.Keys)
        $objects = @(& (Join-Path $copy 'Deploy-VncRestart.ps1') -ComputerName $machines -Status -WarningVariable warned `
                -WarningAction SilentlyContinue 6>$null)
        $LASTEXITCODE | Should -Be 0
        $objects.Count | Should -Be 1
        $objects[0].Reason | Should -Be 'ok'
        @($warned | Where-Object { "$_" -like 'VncRestart.Format.ps1xml not loaded*' }).Count | Should -Be 1
    }

    It 'installs <BatchSize> machine(s) at a time' -ForEach @(
        @{ BatchSize = 1; Batches = 3 }
        @{ BatchSize = 0; Batches = 1 }
    ) {
        'pc1', 'pc2', 'pc3' | ForEach-Object { New-Machine $_ | Out-Null }
        $r = Invoke-Recipe @{ ComputerName = @('pc1', 'pc2', 'pc3'); Msi = $msi; BatchSize = $BatchSize }
        $r.Exit | Should -Be 0
        $invoked = @(Get-Call 'Invoke-Command' | Where-Object { $_.Parameters.ArgumentList -contains $msiName })
        $invoked.Count | Should -Be $Batches
    }

    # The brake: one batch at a time, and none once too many have failed.
    It 'starts no <Mode> batch once more than <MaxFailures> machine(s) failed: <Started> started' -ForEach @(
        @{ Mode = 'restart'; Arguments = @{ RestartNow = $true }; MaxFailures = 0; Started = @('pc1') }
        @{ Mode = 'restart'; Arguments = @{ RestartNow = $true }; MaxFailures = 1; Started = @('pc1', 'pc2') }
        @{ Mode = 'install'; Arguments = @{ Msi = $true }; MaxFailures = 0; Started = @('pc1') }
        @{ Mode = 'status'; Arguments = @{ Status = $true }; MaxFailures = 1; Started = @('pc1', 'pc2') }
        @{ Mode = 'removal'; Arguments = @{ Uninstall = $true }; MaxFailures = 0; Started = @('pc1') }
    ) {
        # pc1 and pc2 fail: their task's run ends with 1060, their install
        # with 1603, their service is stopped, their removal ends with 1603.
        $product = '{AAAAAAAA-1111-2222-3333-444444444444}'
        foreach ($name in 'pc1', 'pc2', 'pc3', 'pc4') {
            $fails = $name -in 'pc1', 'pc2'
            New-Machine $name @{ Task = $definition; InstallExit = $(if ($fails) { 1603 } else { 0 }); Products = @($product)
                                 Service = @($(if ($fails -and $Mode -eq 'status') { 'Stopped' } else { 'Running' }))
                                 RemoveExit = $(if ($fails) { @{ $product = 1603 } } else { @{} })
                                 Runs = @(@{ State = 'Ready'; LastRunTime = [datetime] '2026-12-21T10:00:01'; LastTaskResult = $(if ($fails) { 1060 } else { 0 }) }) } | Out-Null
        }
        $given = @{ ComputerName = @('pc1', 'pc2', 'pc3', 'pc4'); BatchSize = 1; MaxFailures = $MaxFailures }
        foreach ($k in $Arguments.Keys) { $given[$k] = if ($k -eq 'Msi') { $msi } else { $Arguments[$k] } }
        $r = Invoke-Recipe $given
        $r.Exit | Should -Be 2
        $sent = @(Get-Call 'Invoke-Command' | Where-Object { $_.Parameters.ArgumentList -contains 'Restart VNC server' } |
                ForEach-Object { @($_.Parameters.Session).ComputerName })
        $sent | Should -Be $Started
        foreach ($name in 'pc1', 'pc2', 'pc3', 'pc4' | Where-Object { $_ -notin $Started }) {
            $r.ByName[$name].Reason | Should -Be 'not started'
            $r.ByName[$name].Outcome | Should -BeLike "not started: * machines failed, more than -MaxFailures $MaxFailures"
        }
    }

    It 'opens its sessions as told: <Name>' -ForEach @(
        @{ Name = 'WinRM over HTTPS, another port, another account, Kerberos, a session option'
           Transport = @{ UseSSL = $true; Port = 5986; Authentication = 'Kerberos' }; WithCredential = $true; WithOption = $true }
        @{ Name = 'as the caller, by default'; Transport = @{}; WithCredential = $false; WithOption = $false }
    ) {
        New-Machine 'pc1' @{ Task = $definition; Products = @('{AAAAAAAA-1111-2222-3333-444444444444}') } | Out-Null
        $given = @{ ComputerName = @('pc1'); Status = $true } + $Transport
        $password = New-Object System.Security.SecureString
        if ($WithCredential) { $given.Credential = New-Object System.Management.Automation.PSCredential ('CORP\vnc-admin', $password) }
        if ($WithOption) { $given.SessionOption = New-PSSessionOption -SkipCACheck }
        (Invoke-Recipe $given).Exit | Should -Be 0
        $opened = (Get-Call 'New-PSSession').Parameters
        foreach ($k in $Transport.Keys) { "$($opened[$k])" | Should -Be "$($Transport[$k])" -Because $k }
        $opened.ContainsKey('Credential') | Should -Be $WithCredential
        if ($WithCredential) { $opened.Credential.UserName | Should -Be 'CORP\vnc-admin' }
        $opened.ContainsKey('SessionOption') | Should -Be $WithOption
        if ($WithOption) { $opened.SessionOption.SkipCACheck | Should -BeTrue }
        foreach ($k in 'UseSSL', 'Port', 'Authentication' | Where-Object { -not $Transport.ContainsKey($_) }) {
            $opened.ContainsKey($k) | Should -BeFalse -Because "$k is not given"
        }
    }

    It 'says so when the list names no machine' {
        { & $recipe -ComputerName @('', ' ') -Status } | Should -Throw '*names no machine*'
    }

    It '<Mode>: <BatchSize> machine(s) at a time' -ForEach @(
        @{ Mode = 'RestartNow'; BatchSize = 1; Batches = 3 }
        @{ Mode = 'RestartNow'; BatchSize = 2; Batches = 2 }
        @{ Mode = 'RestartNow'; BatchSize = 0; Batches = 1 }
        @{ Mode = 'Status'; BatchSize = 2; Batches = 2 }
        @{ Mode = 'Uninstall'; BatchSize = 2; Batches = 2 }
    ) {
        'pc1', 'pc2', 'pc3' | ForEach-Object { New-Machine $_ @{ Task = $definition; Products = @('{AAAAAAAA-1111-2222-3333-444444444444}') } | Out-Null }
        $r = Invoke-Recipe @{ ComputerName = @('pc1', 'pc2', 'pc3'); $Mode = $true; BatchSize = $BatchSize }
        $r.Exit | Should -Be 0
        $invoked = @(Get-Call 'Invoke-Command' | Where-Object { $_.Parameters.ArgumentList -contains 'Restart VNC server' })
        $invoked.Count | Should -Be $Batches
        @($invoked | ForEach-Object { @($_.Parameters.Session).Count }) | Measure-Object -Sum |
            ForEach-Object Sum | Should -Be 3
    }

    It 'refuses a call that says only which machines, saying what to add' {
        $machine = 'pc1'
        { & $recipe -ComputerName $machine } | Should -Throw '*Say what to do: -Msi*-RestartNow*-Status*-Uninstall*'
    }

    It 'refuses a call that names the machines <Name>' -ForEach @(
        @{ Name = 'nowhere'; Arguments = @{}; Says = '*Name the machines: -ComputerName*-ComputerListPath*' }
        @{ Name = 'twice over'; Arguments = @{ ComputerName = 'pc1'; ComputerListPath = 'list' }; Says = '*Name the machines once*' }
        @{ Name = 'in a file that is not there'; Arguments = @{ ComputerListPath = 'no-such.txt' }; Says = '*-ComputerListPath: there is no file no-such.txt*' }
    ) {
        Set-Content -LiteralPath (Join-Path $TestDrive 'list') -Value 'pc1'
        Push-Location $TestDrive
        try { { & $recipe -Status @Arguments } | Should -Throw $Says } finally { Pop-Location }
        Get-Call 'New-PSSession' | Should -BeNullOrEmpty
    }

    # As a scheduler runs it: powershell -File, in a process of its own,
    # every argument as text. A call refused ends with 1, a status no
    # machine's state gives.
    It 'ends with 1 under powershell -File, for <Name>' -ForEach @(
        @{ Name = 'a call that says only which machines'; Arguments = @('-ComputerListPath', 'machines.txt') }
        @{ Name = 'a list that is not there'; Arguments = @('-ComputerListPath', 'no-such.txt', '-Status') }
        @{ Name = 'a package that is not there'; Arguments = @('-ComputerListPath', 'machines.txt', '-Msi', 'no-such.msi') }
        @{ Name = '-StopHungService without -RestartNow'; Arguments = @('-ComputerListPath', 'machines.txt', '-Msi', 'vnc-restart-1.3.0-win64.msi', '-StopHungService') }
    ) {
        Set-Content -LiteralPath (Join-Path $TestDrive 'machines.txt') -Value 'pc1'
        $shell = @(Get-PowerShell)
        Push-Location $TestDrive
        # Its standard error as text: under Windows PowerShell 5.1 and Stop
        # its first line would end the case.
        $ErrorActionPreference = 'Continue'
        try {
            $said = & $shell[0] @($shell | Select-Object -Skip 1) -NoProfile -NonInteractive -File $recipe @Arguments 2>&1
            $status = $LASTEXITCODE
        } finally { Pop-Location }
        $status | Should -Be 1 -Because "$($said -join ' ')"
    }

    It 'refuses -RestartNow together with -Status or -Uninstall, and -Msi with them' -ForEach @(
        @{ Arguments = @{ RestartNow = $true; Status = $true } }
        @{ Arguments = @{ RestartNow = $true; Uninstall = $true } }
        @{ Arguments = @{ Msi = 'x.msi'; Status = $true } }
    ) {
        $machine = 'pc1'
        { & $recipe -ComputerName $machine @Arguments } | Should -Throw '*Parameter set cannot be resolved*'
    }
}
