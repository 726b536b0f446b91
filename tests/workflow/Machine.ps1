# A small Windows machine, here, for the Windows deploy job's script
# (windows_deploy.ps1) to run on before it meets a runner: what the
# machine holds (one hashtable, $Machine, shared by all its processes),
# its system drive C: (a folder, mounted as a PowerShell drive in each
# process), and its processes: each a runspace of this PowerShell with the
# stand-ins of MachineCommands.ps1, its own global scope, its own modules
# loaded, its own execution policy. A job step is one such process, as
# the runner's "shell: powershell" is one powershell.exe; so are the
# powershell.exe the script starts and the sessions remoting opens.
#
# Dot-sourced by WindowsDeploy.Tests.ps1 and by MachineCommands.ps1.
[Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSUseShouldProcessForStateChangingFunctions', '', Justification = 'Functions of a test double: they change only the stand-in machine')]
[Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSAvoidGlobalVars', '', Justification = 'Each process of the machine is a runspace: its global scope is that process''s own state')]
param()

# What a new machine holds: a runner as the job finds it, with nothing of
# vnc-restart on it. Settings given take these values' places (the
# scenarios of a machine that misbehaves).
function New-Machine {
    param([string] $Root, [hashtable] $Settings = @{})
    foreach ($dir in 'Windows/Temp', 'Windows/System32', 'ProgramData', 'Program Files', 'Users/runneradmin/Documents') {
        New-Item -ItemType Directory -Force -Path (Join-Path (Join-Path $Root 'C') $dir) | Out-Null
    }
    $machine = @{
        Root         = $Root
        # One clock for the machine, in UTC; Start-Sleep moves it.
        Now          = [datetime]::SpecifyKind([datetime] '2026-12-21T09:00:00', 'Utc')
        # The registry: each key by its path in lower case.
        Registry     = @{}
        # Windows Installer's products, by ProductCode.
        Products     = [ordered]@{}
        # Task Scheduler's tasks in its root folder, by name in lower case.
        Tasks        = @{}
        # The service control manager's services, by name in lower case.
        Services     = @{}
        NextPid      = 1200
        # What is due later on the machine's clock (a task's run, the
        # service it restarts), each @{ At; Kind; ... }.
        Due          = [System.Collections.ArrayList]::new()
        # WinRM, which Enable-PSRemoting sets up.
        Remoting     = $false
        # Certificates by store (LocalMachine\Root, ...).
        Stores       = @{}
        # PowerShellGet's package providers by name, and the modules
        # installed beyond the inbox ones (Pester 3.4.0, in every Windows
        # Server 2022, signed by Microsoft).
        Providers    = @{}
        Modules      = [System.Collections.ArrayList]@(@{ Name = 'Pester'; Version = [version] '3.4.0'; Publisher = 'Microsoft'
                                                         Path = 'C:\Program Files\WindowsPowerShell\Modules\Pester\3.4.0\Pester.psd1' })
        # What PowerShell Gallery offers: the pinned versions the job asks
        # for. Pester's is the one the pester suite fetched, which the Lint
        # step's powershell.exe then really runs.
        Gallery      = @(@{ Name = 'PSScriptAnalyzer'; Version = [version] '1.23.0'; Publisher = 'PSScriptAnalyzer' }
                         @{ Name = 'Pester'; Version = [version] '5.7.1'; Publisher = 'Pester'; Path = $env:VNC_PESTER })
        # What PSScriptAnalyzer finds: nothing, unless a scenario says.
        Findings     = @()
        # Processes started so far.
        ProcessCount = 0
        # How a misbehaving machine differs (see MachineCommands.ps1).
        Faults       = @{}
    }
    foreach ($key in $Settings.Keys) { $machine[$key] = $Settings[$key] }
    # Keys every Windows machine has, which the job writes values into.
    foreach ($key in 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System',
                     'HKLM:\SOFTWARE\Policies\Microsoft\Windows',
                     'HKLM:\SOFTWARE\Classes\Installer\UpgradeCodes',
                     'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall') {
        $machine.Registry[$key.ToLowerInvariant()] = @{ Path = $key; Values = [ordered]@{} }
    }
    $machine
}

# The environment every process of the machine sees (one for the whole
# .NET process here, as Windows' is one for the machine's processes).
function Set-MachineEnvironment {
    $env:windir = 'C:\Windows'
    $env:SystemRoot = 'C:\Windows'
    $env:SystemDrive = 'C:'
    $env:ProgramData = 'C:\ProgramData'
    $env:ProgramFiles = 'C:\Program Files'
    $env:ProgramW6432 = 'C:\Program Files'
    $env:COMPUTERNAME = 'RUNNER'
    $env:USERNAME = 'runneradmin'
}

# Where a path the machine's programs are given is here: C:\... and
# \\localhost\C$\... in the machine's folder for C:, this checkout's
# absolute paths as they are (the runner's D:, where the job's workspace
# is), relative ones from Base.
function ConvertTo-HostPath {
    param([string] $Path, [string] $Base)
    $Path = $Path.Trim()
    if ($Path -match '^\\\\(localhost|127\.0\.0\.1|runner)\\([A-Za-z])\$(.*)$') { $Path = "$($Matches[2]):$($Matches[3])" }
    if ($Path -match '^([A-Za-z]):(.*)$') {
        if ($Matches[1] -ne 'C') { throw "the machine has no drive $($Matches[1]): ($Path)" }
        $rest = $Matches[2] -replace '[\\/]+', '/'
        return (Join-Path $Machine.Root 'C') + '/' + $rest.TrimStart('/')
    }
    if ($Path.StartsWith('/')) { return $Path }
    if ($Base) { return (Join-Path $Base ($Path -replace '\\', '/')) }
    $Path -replace '\\', '/'
}

# ---- processes

$global:MachineCommandsPath = Join-Path $PSScriptRoot 'MachineCommands.ps1'

# A new process of the machine, in Location: a runspace with the
# stand-ins, sharing this console. Kind says what it is: 'job' (a step's
# powershell.exe), 'powershell' (one the script started), 'session' (a
# remoting session's host process). ExecutionPolicy: what -ExecutionPolicy
# said, if anything.
function New-MachineProcess {
    param([string] $Location, [string] $Kind, [string] $ExecutionPolicy)
    $Machine.ProcessCount++
    $rs = [runspacefactory]::CreateRunspace($Host)
    $rs.Open()
    $rs.SessionStateProxy.SetVariable('Machine', $Machine)
    $setup = [powershell]::Create()
    $setup.Runspace = $rs
    [void] $setup.AddScript('param($commands, $location, $kind, $policy, $id) . $commands; Enter-MachineProcess $location $kind $policy $id').
        AddArgument($global:MachineCommandsPath).AddArgument($Location).AddArgument($Kind).AddArgument($ExecutionPolicy).AddArgument($Machine.ProcessCount)
    try {
        [void] $setup.Invoke()
        if ($setup.HadErrors) { throw "a process of the machine did not start: $($setup.Streams.Error -join '; ')" }
    } finally {
        $setup.Dispose()
    }
    $rs
}

# Runs Text in the process (its arguments as a script block's), as that
# process's own code: its output (or, with ToHost, its output printed as
# it comes, as powershell.exe prints it), its errors, the terminating
# error it ended with if any, and its $LASTEXITCODE.
function Invoke-InMachineProcess {
    param($Runspace, [string] $Text, [object[]] $Arguments = @(), [switch] $ToHost)
    $ps = [powershell]::Create()
    $ps.Runspace = $Runspace
    [void] $ps.AddScript($Text, $true)
    foreach ($a in $Arguments) { [void] $ps.AddArgument($a) }
    if ($ToHost) { [void] $ps.AddCommand('Out-Default') }
    $failure = $null
    $collected = [System.Management.Automation.PSDataCollection[psobject]]::new()
    try {
        $ps.Invoke($null, $collected)
    } catch {
        $failure = $_.Exception
        while ($failure.InnerException -and $failure -is [System.Management.Automation.MethodInvocationException]) { $failure = $failure.InnerException }
    }
    $result = [pscustomobject]@{
        Output   = @($collected)
        Errors   = @($ps.Streams.Error)
        Failure  = $failure
        ExitCode = $Runspace.SessionStateProxy.GetVariable('LASTEXITCODE')
    }
    $ps.Dispose()
    $result
}

# A step of the job as the runner runs it: "shell: powershell" writes
# the step's run: text into a script between
#   $ErrorActionPreference = 'stop'
# and
#   if ((Test-Path -LiteralPath variable:\LASTEXITCODE)) { exit $LASTEXITCODE }
# and runs it in a powershell.exe of its own. The step passes when that
# ends with 0: no terminating error, and a last exit status of 0.
function Invoke-JobStep {
    param([string] $Run, [string] $Workspace)
    $process = New-MachineProcess -Location $Workspace -Kind 'job'
    try {
        $r = Invoke-InMachineProcess $process ("`$ErrorActionPreference = 'stop'`n" + $Run) -ToHost
    } finally {
        $process.Dispose()
    }
    $exit = if ($r.Failure) { 1 } elseif ($null -ne $r.ExitCode) { $r.ExitCode } else { 0 }
    [pscustomobject]@{ Exit = $exit; Failure = $r.Failure; Errors = $r.Errors; Output = $r.Output }
}
