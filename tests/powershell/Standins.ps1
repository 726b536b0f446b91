# Stand-ins for what only Windows has, for the Pester files beside this
# one: the ScheduledTasks cmdlets, PowerShell remoting (sessions that
# break after a given command, reported as remoting reports it; a
# Copy-Item -ToSession whose remote half does what PowerShell's own
# helper does, which constrained language mode refuses), Get-Service,
# Start-Service, Win32_Service and Win32_Process (a process's start),
# taskkill, Start-Process msiexec (a package that remembers NOTASK=1),
# Windows Installer's records and COM object, the service's key, a
# 32-bit process's view of the registry, and the clock.
#
# Each is a function that declares the parameters and parameter sets the
# cmdlet's documentation gives (learn.microsoft.com, Windows PowerShell 5.1
# and the ScheduledTasks module), so that a parameter misspelt or missing
# fails binding as it would on Windows. Each records its call in
# $global:Calls and answers from the scenario of the machine the code runs
# on, $global:Machines[$global:On] (see New-Machine). A function shadows a
# cmdlet of the same name, so on Windows, too, nothing real is touched; a
# ScheduledTasks cmdlet that no case needs fails loudly.
#
# Written for Windows PowerShell 5.1 as for PowerShell 7: the same files
# run in the Windows CI job.
[Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSAvoidGlobalVars', '', Justification = 'The scripts under test run in scopes of their own and must find the stand-ins: global functions over global state')]
[Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSUseDeclaredVarsMoreThanAssignments', '', Justification = 'That global state is read in the other scopes, by the stand-ins and the Pester files')]
[Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSUseProcessBlockForPipelineCommand', '', Justification = 'Each stand-in declares its cmdlet''s documented parameters, pipeline input included, so that binding fails as on Windows; nothing under test pipes into one')]
param()

$global:UpgradeCode = $null
$global:Calls = Microsoft.PowerShell.Utility\New-Object System.Collections.ArrayList
$global:Machines = @{}
$global:On = 'localhost'
# The clock is one instant for every machine, held in UTC; Get-Date gives
# it in the zone of the machine that asks.
$global:Now = ([datetime] '2026-12-21T10:00:00').ToUniversalTime()
$global:Sandbox = $null

# A machine for a scenario: where its folders are, and what its system
# answers. Settings not given take these values.
function global:New-Machine {
    param([string] $Name, [hashtable] $Settings = @{})
    $root = Join-Path $global:Sandbox $Name
    foreach ($dir in (Join-Path 'Windows' 'Temp'), 'ProgramData', 'Program Files') {
        New-Item -ItemType Directory -Force -Path (Join-Path $root $dir) | Out-Null
    }
    $machine = @{
        Name         = $Name
        Reachable    = $true
        Windir       = Join-Path $root 'Windows'
        ProgramData  = Join-Path $root 'ProgramData'
        ProgramFiles = Join-Path $root 'Program Files'
        # msiexec /i's exit status; /x's, by ProductCode (0 by default).
        InstallExit  = 0
        RemoveExit   = @{}
        Products     = @()
        # Builds installed before the MSI owned the task: their removal
        # leaves it.
        Earlier      = @()
        # Installed with NOTASK=1: the package keeps NoTask in
        # HKLM\SOFTWARE\vnc-restart while a build is installed, and then
        # neither registers nor deletes the task.
        NoTask       = $false
        # Whether the package given to msiexec /i registers the task (an
        # earlier release's does not); the bytes it was given.
        PackageTask  = $true
        Package      = $null
        Version      = '1.3.0'
        # The registered task's definition, or $null.
        Task         = $null
        # The last run before any started here, then what each read of
        # the task's state and result gives once started: the last repeats.
        LastRun      = @{ State = 'Ready'; LastRunTime = [datetime] '2026-12-21T04:00:01'; LastTaskResult = 0 }
        Runs         = @(@{ State = 'Ready'; LastRunTime = [datetime] '2026-12-21T10:00:01'; LastTaskResult = 0 })
        Started      = $false
        Read         = 0
        # uvnc_service's state at each read (Refresh moves on; the last
        # repeats), or $null: not installed.
        Service      = @('Running')
        ServiceRead  = 0
        # uvnc_service's process ID at each read (Win32_Service's
        # ProcessId; the last repeats).
        ServicePids  = @(1200, 3480)
        PidRead      = 0
        # When each process started (Win32_Process's CreationDate, in the
        # machine's time); a process not named started at the moment it
        # is read.
        ProcessStarted = @{ 1200 = [datetime] '2026-12-21T04:00:03' }
        # The day Windows Installer recorded each build's install
        # (yyyyMMdd).
        InstallDate  = '20261201'
        # The Invoke-Command (1 for the first) after whose run its session
        # breaks, or 0; and how many it has been sent.
        LoseSession  = 0
        Commands     = 0
        # Services that share uvnc_service's process, and the process it
        # runs as once Start-Service has started it.
        SharedWith   = @()
        StartedPid   = 5120
        # The processes uvnc_service's process started: taskkill ends them
        # with it only with /T.
        Children     = @()
        # The service's failure actions, the FailureActions value of its
        # key (bytes), or $null: none; and FailureCommand.
        FailureActions = $null
        FailureCommand = $null
        # The bitness of the PowerShell that runs there: a 32-bit one on
        # 64-bit Windows is shown the registry's 32-bit view.
        Bitness      = 64
        # The machine's time zone, as TZ names it (see Enter-Machine), or
        # $null: this process's. Its times above are its local times.
        TimeZone     = $null
    }
    foreach ($key in $Settings.Keys) { $machine[$key] = $Settings[$key] }
    $global:Machines[$Name] = $machine
    $machine
}

function global:Reset-Scenario {
    param([string] $Sandbox, [string] $UpgradeCode)
    $global:Sandbox = $Sandbox
    $global:UpgradeCode = $UpgradeCode
    $global:Calls.Clear()
    $global:Machines = @{}
    $global:On = 'localhost'
    $global:Now = ([datetime] '2026-12-21T10:00:00').ToUniversalTime()
}

# Runs script on the named machine: its folders in the environment
# variables that say where Windows is.
function global:Use-Machine {
    param([string] $Name, [scriptblock] $Script)
    $saved = Enter-Machine $Name
    try { & $Script } finally { Exit-Machine $saved }
}

# Use-Machine in two halves, also for code that the remote runspace runs
# itself (Invoke-Remote): Enter-Machine gives what Exit-Machine puts back.
function global:Enter-Machine {
    param([string] $Name)
    $m = $global:Machines[$Name]
    $saved = @{ On = $global:On; windir = $env:windir; ProgramData = $env:ProgramData; ProgramW6432 = $env:ProgramW6432; TZ = $env:TZ
                Architecture = $env:PROCESSOR_ARCHITECTURE; Wow64 = $env:PROCESSOR_ARCHITEW6432 }
    $global:On = $Name
    $env:windir = $m.Windir
    $env:ProgramData = $m.ProgramData
    $env:ProgramW6432 = $m.ProgramFiles
    # As Windows sets them for a 32-bit process on 64-bit Windows, and for
    # a 64-bit one.
    $env:PROCESSOR_ARCHITECTURE = if ($m.Bitness -eq 32) { 'x86' } else { 'AMD64' }
    $env:PROCESSOR_ARCHITEW6432 = if ($m.Bitness -eq 32) { 'AMD64' } else { $null }
    if ($m.TimeZone) { Set-TimeZoneOfProcess $m.TimeZone }
    $saved
}

function global:Exit-Machine {
    param([hashtable] $Saved)
    $global:On = $Saved.On
    $env:windir = $Saved.windir
    $env:ProgramData = $Saved.ProgramData
    $env:ProgramW6432 = $Saved.ProgramW6432
    $env:PROCESSOR_ARCHITECTURE = $Saved.Architecture
    $env:PROCESSOR_ARCHITEW6432 = $Saved.Wow64
    if ($env:TZ -ne $Saved.TZ) { Set-TimeZoneOfProcess $Saved.TZ }
}

# The zone this process converts local times in: .NET reads TZ afresh
# once its cache is cleared, on Linux and macOS; Windows gives a process
# no zone of its own, so there every machine is in the system's.
function global:Set-TimeZoneOfProcess([string] $Zone) {
    $env:TZ = if ($Zone) { $Zone } else { $null }
    [System.TimeZoneInfo]::ClearCachedData()
}

# Whether machines here can each have a zone of their own: not on
# Windows, nor without the zones' files.
function global:Test-TimeZonePerMachine {
    $saved = $env:TZ
    try {
        Set-TimeZoneOfProcess 'Etc/GMT-14'
        [System.TimeZoneInfo]::Local.BaseUtcOffset.TotalHours -eq 14
    } finally { Set-TimeZoneOfProcess $saved }
}

# What constrained language mode refuses, said as it says it: the stand-ins
# run as trusted code, so they must refuse for it.
function global:Assert-FullLanguage([string] $What) {
    if ($global:Constrained) {
        throw "$What`: Cannot create type. Only core types are supported in this language mode."
    }
}

function global:Add-Call {
    param([string] $Command, $Parameters, [string] $Machine = $global:On)
    $copy = @{}
    foreach ($key in $Parameters.Keys) { $copy[$key] = $Parameters[$key] }
    [void] $global:Calls.Add([pscustomobject]@{ Machine = $Machine; Command = $Command; Parameters = $copy })
}

function global:Get-Call {
    param([string] $Command, [string] $Machine)
    @($global:Calls | Where-Object { (-not $Command -or $_.Command -eq $Command) -and (-not $Machine -or $_.Machine -eq $Machine) })
}

function global:Get-Here { $global:Machines[$global:On] }

# The index-th of a scenario's successive answers; the last repeats once
# they run out.
function global:Select-Answer {
    param([object[]] $Answers, [int] $Index)
    $Answers[[Math]::Min($Index, $Answers.Count - 1)]
}

# What a read of the task gives: the last run before any started here,
# then the started run's answer for this read.
function global:Get-Run {
    param($Machine)
    if ($Machine.Started) { Select-Answer $Machine.Runs $Machine.Read } else { $Machine.LastRun }
}

# The UpgradeCode every build shares, from its one source
# (packaging/identity.json, which the package is built from): what the
# recipes must ask Windows Installer about.
$global:StandinsTop = Split-Path -Parent (Split-Path -Parent (Split-Path -Parent $PSCommandPath))
function global:Get-UpgradeCode {
    (Get-Content -Raw -LiteralPath (Join-Path (Join-Path $global:StandinsTop 'packaging') 'identity.json') | ConvertFrom-Json).upgrade_code
}

# The task definition the package installs and registers.
function global:Get-ShippedTask {
    Get-Content -Raw -LiteralPath (Join-Path (Join-Path $global:StandinsTop 'deploy') 'vnc-restart-task.xml')
}

function global:Write-NotFound {
    param($Cmdlet, [string] $Message, $Target)
    $record = Microsoft.PowerShell.Utility\New-Object System.Management.Automation.ErrorRecord (
        (Microsoft.PowerShell.Utility\New-Object System.Exception $Message), 'CmdletizationQuery_NotFound', 'ObjectNotFound', $Target)
    $Cmdlet.WriteError($record)
}

# ---- ScheduledTasks

function global:Get-ScheduledTask {
    [CmdletBinding()]
    param(
        [Parameter(Position = 0)] [string[]] $TaskName,
        [Parameter(Position = 1)] [string[]] $TaskPath,
        [object[]] $CimSession, [int] $ThrottleLimit, [switch] $AsJob
    )
    Add-Call 'Get-ScheduledTask' $PSBoundParameters
    $m = Get-Here
    if (-not $m.Task) {
        Write-NotFound $PSCmdlet "No MSFT_ScheduledTask objects found with property 'TaskName' equal to '$TaskName'." $TaskName
        return
    }
    [pscustomobject]@{ TaskName = "$TaskName"; TaskPath = '\'; State = (Get-Run $m).State }
}

function global:Get-ScheduledTaskInfo {
    [CmdletBinding(DefaultParameterSetName = 'TaskName')]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'TaskName')] [string] $TaskName,
        [Parameter(Position = 1, ParameterSetName = 'TaskName')] [string] $TaskPath,
        [Parameter(Mandatory, ValueFromPipeline, ParameterSetName = 'InputObject')] [object] $InputObject,
        [object[]] $CimSession, [int] $ThrottleLimit, [switch] $AsJob
    )
    Add-Call 'Get-ScheduledTaskInfo' $PSBoundParameters
    $m = Get-Here
    if (-not $m.Task) {
        Write-NotFound $PSCmdlet "No MSFT_ScheduledTask objects found with property 'TaskName' equal to '$TaskName'." $TaskName
        return
    }
    $run = Get-Run $m
    if ($m.Started) { $m.Read++ }
    [pscustomobject]@{ TaskName = $TaskName; LastRunTime = $run.LastRunTime; LastTaskResult = [uint32] $run.LastTaskResult;
                       NextRunTime = [datetime] '2026-12-22T04:00:00'; NumberOfMissedRuns = 0 }
}

function global:Start-ScheduledTask {
    [CmdletBinding(DefaultParameterSetName = 'TaskName')]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'TaskName')] [string] $TaskName,
        [Parameter(Position = 1, ParameterSetName = 'TaskName')] [string] $TaskPath,
        [Parameter(Mandatory, ValueFromPipeline, ParameterSetName = 'InputObject')] [object] $InputObject,
        [object[]] $CimSession, [int] $ThrottleLimit, [switch] $AsJob
    )
    Add-Call 'Start-ScheduledTask' $PSBoundParameters
    $m = Get-Here
    if (-not $m.Task) { throw "The system cannot find the file specified. (task $TaskName)" }
    $m.Started = $true
}

function global:Register-ScheduledTask {
    [Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSAvoidUsingUsernameAndPasswordParams', '', Justification = 'The real cmdlet''s -User and -Password, declared as it declares them')]
    [Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSAvoidUsingPlainTextForPassword', '', Justification = 'The real cmdlet''s -Password is a string')]
    [CmdletBinding(DefaultParameterSetName = 'User')]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'User')]
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Principal')]
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Xml')]
        [Parameter(Position = 0, ParameterSetName = 'Object')] [string] $TaskName,
        [Parameter(Position = 1)] [string] $TaskPath,
        [Parameter(Mandatory, Position = 2, ParameterSetName = 'User')]
        [Parameter(Mandatory, Position = 2, ParameterSetName = 'Principal')] [object[]] $Action,
        [Parameter(Position = 3, ParameterSetName = 'User')]
        [Parameter(Position = 3, ParameterSetName = 'Principal')] [string] $Description,
        [Parameter(Position = 4, ParameterSetName = 'User')]
        [Parameter(Position = 4, ParameterSetName = 'Principal')] [object] $Settings,
        [Parameter(Position = 5, ParameterSetName = 'User')]
        [Parameter(Position = 5, ParameterSetName = 'Principal')] [object[]] $Trigger,
        [Parameter(ParameterSetName = 'User')]
        [Parameter(ParameterSetName = 'Xml')]
        [Parameter(ParameterSetName = 'Object')] [string] $User,
        [Parameter(ParameterSetName = 'User')]
        [Parameter(ParameterSetName = 'Xml')]
        [Parameter(ParameterSetName = 'Object')] [string] $Password,
        [Parameter(ParameterSetName = 'User')] [ValidateSet('Limited', 'Highest')] [string] $RunLevel,
        [Parameter(Mandatory, ParameterSetName = 'Principal')] [object] $Principal,
        [Parameter(Mandatory, Position = 2, ParameterSetName = 'Xml')] [string] $Xml,
        [Parameter(Mandatory, ValueFromPipeline, ParameterSetName = 'Object')] [object] $InputObject,
        [switch] $Force,
        [object[]] $CimSession, [int] $ThrottleLimit, [switch] $AsJob
    )
    Add-Call 'Register-ScheduledTask' $PSBoundParameters
    $m = Get-Here
    if ($m.Task -and -not $Force) {
        throw "Cannot create a file when that file already exists. (task $TaskName)"
    }
    if ($PSCmdlet.ParameterSetName -ne 'Xml') { throw 'this stand-in registers a task definition only (-Xml)' }
    [xml] $Xml | Out-Null  # Task Scheduler refuses what is no XML
    $m.Task = $Xml
    [pscustomobject]@{ TaskName = $TaskName; TaskPath = '\'; State = 'Ready' }
}

function global:Unregister-ScheduledTask {
    [CmdletBinding(DefaultParameterSetName = 'TaskName', SupportsShouldProcess, ConfirmImpact = 'High')]
    param(
        [Parameter(Position = 0, ParameterSetName = 'TaskName')] [string[]] $TaskName,
        [Parameter(Position = 1, ParameterSetName = 'TaskName')] [string[]] $TaskPath,
        [Parameter(Mandatory, ValueFromPipeline, ParameterSetName = 'InputObject')] [object[]] $InputObject,
        [switch] $PassThru,
        [object[]] $CimSession, [int] $ThrottleLimit, [switch] $AsJob
    )
    Add-Call 'Unregister-ScheduledTask' $PSBoundParameters
    # As the cmdlet does: it asks, and a session that cannot ask fails.
    if ($PSCmdlet.ShouldProcess("$TaskName", 'Unregister')) {
        $m = Get-Here
        if (-not $m.Task) { throw "No MSFT_ScheduledTask objects found with property 'TaskName' equal to '$TaskName'." }
        $m.Task = $null
    }
}

function global:Export-ScheduledTask {
    [CmdletBinding(DefaultParameterSetName = 'TaskName')]
    param(
        [Parameter(Position = 0, ParameterSetName = 'TaskName')] [string] $TaskName,
        [Parameter(Position = 1, ParameterSetName = 'TaskName')] [string] $TaskPath,
        [Parameter(Mandatory, ValueFromPipeline, ParameterSetName = 'InputObject')] [object] $InputObject,
        [object[]] $CimSession, [int] $ThrottleLimit, [switch] $AsJob
    )
    Add-Call 'Export-ScheduledTask' $PSBoundParameters
    $m = Get-Here
    if (-not $m.Task) { throw "No MSFT_ScheduledTask objects found with property 'TaskName' equal to '$TaskName'." }
    $m.Task
}

foreach ($name in 'Disable-ScheduledTask', 'Enable-ScheduledTask', 'Set-ScheduledTask', 'Stop-ScheduledTask',
                  'New-ScheduledTask', 'New-ScheduledTaskAction', 'New-ScheduledTaskTrigger',
                  'New-ScheduledTaskPrincipal', 'New-ScheduledTaskSettingsSet') {
    Set-Item -Path "function:global:$name" -Value ([scriptblock]::Create(
            "Add-Call '$name' @{}; throw '$name is not stood in: no recipe is expected to call it'"))
}

# ---- services and processes

function global:Get-Service {
    [CmdletBinding(DefaultParameterSetName = 'Default')]
    param(
        [Parameter(Position = 0, ParameterSetName = 'Default', ValueFromPipelineByPropertyName)] [Alias('ServiceName')] [string[]] $Name,
        [Parameter(Mandatory, ParameterSetName = 'DisplayName')] [string[]] $DisplayName,
        [Parameter(ParameterSetName = 'InputObject', ValueFromPipeline)] [object[]] $InputObject,
        [string[]] $Include, [string[]] $Exclude, [string[]] $ComputerName,
        [Alias('DS')] [switch] $DependentServices, [Alias('SDO', 'ServicesDependedOn')] [switch] $RequiredServices
    )
    Add-Call 'Get-Service' $PSBoundParameters
    $m = Get-Here
    if ($Name -ne 'uvnc_service' -or $null -eq $m.Service) {
        Write-NotFound $PSCmdlet "Cannot find any service with service name '$Name'." $Name
        return
    }
    # Each read, this one or a Refresh, gives the next state.
    $service = [pscustomobject]@{ Name = 'uvnc_service'; Machine = $m.Name; Status = Select-Answer $m.Service $m.ServiceRead }
    $m.ServiceRead++
    $service | Add-Member -MemberType ScriptMethod -Name Refresh -Value {
        # A ServiceController's method: refused in constrained language mode.
        if ($global:Constrained) { throw 'Cannot invoke method. Method invocation is supported only on core types in this language mode.' }
        $m = $global:Machines[$this.Machine]
        $this.Status = Select-Answer $m.Service $m.ServiceRead
        $m.ServiceRead++
    }
    $service
}

function global:Start-Process {
    [CmdletBinding(DefaultParameterSetName = 'Default')]
    param(
        [Parameter(Mandatory, Position = 0)] [Alias('PSPath', 'Path')] [string] $FilePath,
        [Parameter(Position = 1)] [Alias('Args')] [string[]] $ArgumentList,
        [Parameter(ParameterSetName = 'Default')] [Alias('RunAs')] [pscredential] $Credential,
        [string] $WorkingDirectory,
        [Parameter(ParameterSetName = 'Default')] [Alias('Lup')] [switch] $LoadUserProfile,
        [Parameter(ParameterSetName = 'Default')] [Alias('nnw')] [switch] $NoNewWindow,
        [switch] $PassThru,
        [Parameter(ParameterSetName = 'Default')] [Alias('RSE')] [string] $RedirectStandardError,
        [Parameter(ParameterSetName = 'Default')] [Alias('RSI')] [string] $RedirectStandardInput,
        [Parameter(ParameterSetName = 'Default')] [Alias('RSO')] [string] $RedirectStandardOutput,
        [Parameter(ParameterSetName = 'UseShellExecute')] [string] $Verb,
        [ValidateSet('Normal', 'Hidden', 'Minimized', 'Maximized')] [string] $WindowStyle,
        [switch] $Wait,
        [Parameter(ParameterSetName = 'Default')] [switch] $UseNewEnvironment
    )
    Add-Call 'Start-Process' $PSBoundParameters
    if ($FilePath -notmatch '^msiexec(\.exe)?$') { throw "this stand-in starts msiexec only, not $FilePath" }
    $m = Get-Here
    $line = $ArgumentList -join ' '
    $code = 1639  # ERROR_INVALID_COMMAND_LINE
    if ($line -match '^/i "([^"]+)"') {
        $code = if (Test-Path -LiteralPath $Matches[1]) { $m.InstallExit } else { 1619 }  # cannot open the package
        # What it was given to install, byte for byte.
        if ($code -ne 1619) { $m.Package = [System.IO.File]::ReadAllBytes($Matches[1]) }
        if ($code -in 0, 3010) {
            $folder = Join-Path $m.ProgramFiles 'vnc-restart'
            New-Item -ItemType Directory -Force -Path $folder | Out-Null
            Set-Content -LiteralPath (Join-Path $folder 'vnc-restart.exe') -Value 'stands in for the exe'
            # A major upgrade: the build before goes, this one stays.
            $m.Products = @('{AAAAAAAA-1111-2222-3333-444444444444}')
            # The package registers its task, unless told not to, now or
            # at an install before (which it remembers).
            if ($line -match '(^| )NOTASK=1( |$)') { $m.NoTask = $true }
            if ($m.PackageTask -and -not $m.NoTask) { $m.Task = Get-ShippedTask }
        }
    } elseif ($line -match '^/x (\{[0-9A-Fa-f-]{36}\})') {
        $product = $Matches[1]
        $code = if ($product -notin $m.Products) { 1605 } elseif ($m.RemoveExit.ContainsKey($product)) { $m.RemoveExit[$product] } else { 0 }
        if ($code -in 0, 3010) {
            $m.Products = @($m.Products | Where-Object { $_ -ne $product })
            if ($product -notin $m.Earlier -and -not $m.NoTask) { $m.Task = $null }
            # NoTask goes with the last build.
            if (-not $m.Products) { $m.NoTask = $false }
        }
    }
    # Without -Wait the process is still running: no exit status yet.
    if ($PassThru) { [pscustomobject]@{ ExitCode = if ($Wait) { $code } else { $null } } }
}

# Windows Installer's automation object; anything else is made as usual.
function global:New-Object {
    [CmdletBinding(DefaultParameterSetName = 'Net')]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Net')] [string] $TypeName,
        [Parameter(Position = 1, ParameterSetName = 'Net')] [Alias('Args')] [object[]] $ArgumentList,
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Com')] [string] $ComObject,
        [Parameter(ParameterSetName = 'Com')] [switch] $Strict,
        [System.Collections.IDictionary] $Property
    )
    # Constrained language mode makes core types only, and no COM object.
    if ($ComObject -or $TypeName -notin 'PSObject', 'System.Management.Automation.PSObject') {
        Assert-FullLanguage "New-Object $TypeName$ComObject"
    }
    if ($PSCmdlet.ParameterSetName -eq 'Net') {
        return Microsoft.PowerShell.Utility\New-Object @PSBoundParameters
    }
    Add-Call 'New-Object' $PSBoundParameters
    if ($ComObject -ne 'WindowsInstaller.Installer') { throw "this stand-in makes WindowsInstaller.Installer only, not $ComObject" }
    $installer = [pscustomobject]@{ Machine = $global:On }
    $installer | Add-Member -MemberType ScriptMethod -Name RelatedProducts -Value {
        param($code)
        Add-Call 'RelatedProducts' @{ UpgradeCode = $code }
        if ($code -eq $global:UpgradeCode) { @($global:Machines[$this.Machine].Products) } else { @() }
    }
    $installer | Add-Member -MemberType ScriptMethod -Name ProductInfo -Value {
        param($product, $attribute)
        if ($attribute -ne 'VersionString') { throw "no such product attribute: $attribute" }
        # As Windows Installer does, for a product that is not installed.
        if ($product -notin @($global:Machines[$this.Machine].Products)) { throw "unknown product: $product" }
        $global:Machines[$this.Machine].Version
    }
    $installer
}

function global:Get-CimInstance {
    [CmdletBinding(DefaultParameterSetName = 'ClassNameComputerSet')]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'ClassNameComputerSet')] [string] $ClassName,
        [Parameter(ParameterSetName = 'ClassNameComputerSet')] [string] $Filter,
        [Parameter(ParameterSetName = 'ClassNameComputerSet')] [string] $Namespace,
        [string[]] $Property, [string[]] $ComputerName, [uint32] $OperationTimeoutSec, [switch] $Shallow,
        [switch] $KeyOnly
    )
    Add-Call 'Get-CimInstance' $PSBoundParameters
    $m = Get-Here
    if ($ClassName -eq 'Win32_Process' -and $Filter -match '^ProcessId=(\d+)$') {
        $id = [int] $Matches[1]
        if ($id -eq 0) { return }
        $created = if ($m.ProcessStarted.ContainsKey($id)) { [datetime] $m.ProcessStarted[$id] } else { $global:Now.ToLocalTime() }
        return [pscustomobject]@{ ProcessId = [uint32] $id; CreationDate = $created }
    }
    if ($ClassName -eq 'Win32_Service' -and $Filter -match '^ProcessId=(\d+)$') {
        # The services in that process.
        $current = if ($null -ne $m.Service) { Select-Answer $m.ServicePids ([Math]::Max(0, $m.PidRead - 1)) } else { $null }
        if ([int] $Matches[1] -ne [int] $current) { return }
        foreach ($name in @('uvnc_service') + @($m.SharedWith)) { [pscustomobject]@{ Name = $name; ProcessId = [uint32] $current } }
        return
    }
    if ($ClassName -ne 'Win32_Service' -or $Filter -ne "Name='uvnc_service'") { throw "this stand-in reads uvnc_service's Win32_Service, the services of a process, and a process's Win32_Process only" }
    if ($null -eq $m.Service) { return }
    $id = Select-Answer $m.ServicePids $m.PidRead
    $m.PidRead++
    [pscustomobject]@{ Name = 'uvnc_service'; ProcessId = [uint32] $id }
}

# What an administrator types at Get-Credential's prompt.
function global:Get-Credential {
    [CmdletBinding(DefaultParameterSetName = 'CredentialSet')]
    param(
        [Parameter(Position = 0, ParameterSetName = 'CredentialSet')] [pscredential] $Credential,
        [Parameter(ParameterSetName = 'MessageSet')] [string] $Message,
        [Parameter(Position = 0, ParameterSetName = 'MessageSet')] [string] $UserName,
        [string] $Title
    )
    Add-Call 'Get-Credential' $PSBoundParameters
    Microsoft.PowerShell.Utility\New-Object System.Management.Automation.PSCredential (
        'CORP\vnc-admin', (Microsoft.PowerShell.Utility\New-Object System.Security.SecureString))
}

# ---- Windows Installer's records in the registry

# A GUID as Windows Installer's registry keys name it: each byte of its
# binary form, nibbles swapped.
function global:ConvertTo-PackedGuid {
    param([string] $Guid)
    -join @(([guid] $Guid).ToByteArray() | ForEach-Object { $h = '{0:X2}' -f $_; "$($h[1])$($h[0])" })
}

$global:UpgradeCodes = 'HKLM:\SOFTWARE\Classes\Installer\UpgradeCodes\'
$global:UninstallEntries = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\'
# The package's own key (its NoTask), and the VNC server's service's.
$global:ProductKey = 'HKLM:\SOFTWARE\vnc-restart'
$global:ServiceKey = 'HKLM:\SYSTEM\CurrentControlSet\Services\uvnc_service'

function global:Get-Item {
    [CmdletBinding(DefaultParameterSetName = 'Path')]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Path', ValueFromPipeline)] [string[]] $Path,
        [Parameter(Mandatory, ParameterSetName = 'LiteralPath')] [Alias('PSPath', 'LP')] [string[]] $LiteralPath,
        [string] $Filter, [string[]] $Include, [string[]] $Exclude, [switch] $Force, [string[]] $Stream
    )
    $where = "$Path$LiteralPath"
    if ($where -notlike 'HKLM:\*') { return Microsoft.PowerShell.Management\Get-Item @PSBoundParameters }
    Add-Call 'Get-Item' $PSBoundParameters
    $m = Get-Here
    if ($where -eq $global:UpgradeCodes + (ConvertTo-PackedGuid $global:UpgradeCode) -and @($m.Products).Count) {
        return [pscustomobject]@{ PSChildName = Split-Path -Leaf $where; Property = @($m.Products | ForEach-Object { ConvertTo-PackedGuid $_ }) }
    }
    Write-NotFound $PSCmdlet "Cannot find path '$where' because it does not exist." $where
}

function global:Get-ItemProperty {
    [CmdletBinding(DefaultParameterSetName = 'Path')]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Path', ValueFromPipelineByPropertyName)] [string[]] $Path,
        [Parameter(Mandatory, ParameterSetName = 'LiteralPath')] [Alias('PSPath', 'LP')] [string[]] $LiteralPath,
        [Parameter(Position = 1)] [Alias('PSProperty')] [string[]] $Name,
        [string] $Filter, [string[]] $Include, [string[]] $Exclude
    )
    $where = "$Path$LiteralPath"
    if ($where -notlike 'HKLM:\*') { return Microsoft.PowerShell.Management\Get-ItemProperty @PSBoundParameters }
    Add-Call 'Get-ItemProperty' $PSBoundParameters
    $m = Get-Here
    # A 32-bit process reads HKLM\SOFTWARE's other view, where none of
    # these are.
    $values = if ($m.Bitness -eq 32 -and $where -like 'HKLM:\SOFTWARE\*' -and $where -notlike 'HKLM:\SOFTWARE\Classes\*') { $null }
        elseif ($where -like "$($global:UninstallEntries)*" -and $where.Substring($global:UninstallEntries.Length) -in @($m.Products)) {
            [ordered]@{ DisplayName = 'vnc-restart'; DisplayVersion = $m.Version; InstallDate = $m.InstallDate; WindowsInstaller = 1 } }
        elseif ($where -eq $global:ProductKey -and @($m.Products).Count) {
            $v = [ordered]@{}
            if ($m.NoTask) { $v.NoTask = '1' }
            $v }
        elseif ($where -eq $global:ServiceKey -and $null -ne $m.Service) {
            $v = [ordered]@{ ImagePath = 'C:\Program Files\VNC server\server.exe -service'; Start = 2; Type = 16 }
            if ($null -ne $m.FailureActions) { $v.FailureActions = [byte[]] $m.FailureActions }
            if ($m.FailureCommand) { $v.FailureCommand = $m.FailureCommand }
            $v }
    if ($null -eq $values) { return Write-NotFound $PSCmdlet "Cannot find path '$where' because it does not exist." $where }
    # A value asked for by name and not there: the provider's error, and
    # nothing.
    $missing = @(if ($Name) { $Name | Where-Object { -not $values.Contains($_) } })
    if ($missing) { return Write-NotFound $PSCmdlet "Property $($missing[0]) does not exist at path $where." $missing[0] }
    if ($Name) { foreach ($k in @($values.Keys)) { if ($k -notin $Name) { $values.Remove($k) } } }
    [pscustomobject] $values
}

# The UpgradeCode a recipe looked its builds up by: the one whose key it
# read, unpacked.
function global:Get-LookedUpUpgradeCode {
    $read = @(Get-Call 'Get-Item' | Where-Object { "$($_.Parameters.LiteralPath)$($_.Parameters.Path)" -like "$($global:UpgradeCodes)*" })
    foreach ($r in $read) { Split-Path -Leaf "$($r.Parameters.LiteralPath)$($r.Parameters.Path)" }
}

# ---- the clock: Start-Sleep moves it, Get-Date reads it

function global:Start-Sleep {
    [CmdletBinding(DefaultParameterSetName = 'Seconds')]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Seconds')] [double] $Seconds,
        [Parameter(Mandatory, ParameterSetName = 'Milliseconds')] [Alias('ms')] [int] $Milliseconds
    )
    $global:Now = if ($PSCmdlet.ParameterSetName -eq 'Seconds') { $global:Now.AddSeconds($Seconds) } else { $global:Now.AddMilliseconds($Milliseconds) }
}

function global:Get-Date {
    [CmdletBinding()]
    param([Parameter(Position = 0, ValueFromPipeline)] [datetime] $Date, [string] $Format, [string] $UFormat)
    if ($PSBoundParameters.Count) { return Microsoft.PowerShell.Utility\Get-Date @PSBoundParameters }
    $global:Now.ToLocalTime()
}

# ---- remoting

function global:New-PSSession {
    [CmdletBinding(DefaultParameterSetName = 'ComputerName')]
    param(
        [Parameter(Position = 0, ValueFromPipeline, ParameterSetName = 'ComputerName')] [Alias('Cn')] [string[]] $ComputerName,
        [pscredential] $Credential, [string[]] $Name, [switch] $EnableNetworkAccess,
        [string] $ConfigurationName, [int] $Port, [switch] $UseSSL, [string] $ApplicationName,
        [int] $ThrottleLimit, [object] $SessionOption, [string] $Authentication, [string] $CertificateThumbprint
    )
    Add-Call 'New-PSSession' $PSBoundParameters
    $id = 0
    foreach ($computer in $ComputerName) {
        $m = $global:Machines[$computer]
        if (-not $m -or -not $m.Reachable) {
            $record = Microsoft.PowerShell.Utility\New-Object System.Management.Automation.ErrorRecord (
                (Microsoft.PowerShell.Utility\New-Object System.Exception "Connecting to remote server $computer failed: WinRM cannot complete the operation."),
                'CannotConnect,PSSessionOpenFailed', 'OpenError', $computer)
            $PSCmdlet.WriteError($record)
            continue
        }
        $id++
        [pscustomobject]@{ ComputerName = $computer; Id = $id; State = 'Opened' }
    }
}

function global:Remove-PSSession {
    [Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSShouldProcess', '', Justification = 'The real cmdlet supports -WhatIf; the stand-in removes nothing')]
    [CmdletBinding(DefaultParameterSetName = 'Session', SupportsShouldProcess)]
    param(
        [Parameter(Mandatory, Position = 0, ValueFromPipeline, ParameterSetName = 'Session')] [object[]] $Session,
        [Parameter(Mandatory, ParameterSetName = 'Id')] [int[]] $Id,
        [Parameter(Mandatory, ParameterSetName = 'Name')] [string[]] $Name,
        [Parameter(Mandatory, ParameterSetName = 'ComputerName')] [Alias('Cn')] [string[]] $ComputerName
    )
    Add-Call 'Remove-PSSession' $PSBoundParameters
}

function global:Invoke-Command {
    [CmdletBinding(DefaultParameterSetName = 'InProcess')]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Session')]
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'FilePathSession')] [object[]] $Session,
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'InProcess')]
        [Parameter(Mandatory, Position = 1, ParameterSetName = 'Session')] [Alias('Command')] [scriptblock] $ScriptBlock,
        [Parameter(Mandatory, Position = 1, ParameterSetName = 'FilePathSession')] [Alias('PSPath')] [string] $FilePath,
        [Alias('Args')] [object[]] $ArgumentList,
        [Parameter(ValueFromPipeline)] [object] $InputObject,
        [Parameter(ParameterSetName = 'Session')] [Parameter(ParameterSetName = 'FilePathSession')] [int] $ThrottleLimit,
        [Parameter(ParameterSetName = 'Session')] [Parameter(ParameterSetName = 'FilePathSession')] [switch] $AsJob,
        [Parameter(ParameterSetName = 'Session')] [Parameter(ParameterSetName = 'FilePathSession')] [Alias('HCN')] [switch] $HideComputerName,
        [Parameter(ParameterSetName = 'Session')] [Parameter(ParameterSetName = 'FilePathSession')] [string] $JobName,
        [Parameter(ParameterSetName = 'InProcess')] [switch] $NoNewScope
    )
    Add-Call 'Invoke-Command' $PSBoundParameters
    if ($PSCmdlet.ParameterSetName -eq 'InProcess') { return & $ScriptBlock @ArgumentList }
    # -FilePath: the local script's text, sent as a script block.
    $text = if ($FilePath) { Get-Content -Raw -LiteralPath $FilePath } else { $ScriptBlock.ToString() }
    foreach ($s in $Session) {
        if ($s.State -ne 'Opened') {
            # As Invoke-Command refuses a session that is no longer open.
            $PSCmdlet.WriteError((Microsoft.PowerShell.Utility\New-Object System.Management.Automation.ErrorRecord (
                        (Microsoft.PowerShell.Utility\New-Object System.InvalidOperationException "Because the session state for session $($s.ComputerName) is not equal to Open, you cannot run a command in the session.  The session state is $($s.State)."),
                        'InvokeCommandCommandInvalidSessionState', 'InvalidOperation', $s)))
            continue
        }
        $m = $global:Machines[$s.ComputerName]
        $m.Commands++
        $results = Invoke-Remote $s.ComputerName $text $ArgumentList
        if ($m.LoseSession -and $m.Commands -eq $m.LoseSession) {
            # The connection gone before the answer came (the machine went
            # off, the network dropped): what the command did there is
            # done, and its output lost. Remoting reports it as a broken
            # session, against the computer's name.
            $s.State = 'Broken'
            $lost = Microsoft.PowerShell.Utility\New-Object System.Management.Automation.Remoting.PSRemotingTransportException (
                "The I/O operation has been aborted because of either a thread exit or an application request.")
            $record = Microsoft.PowerShell.Utility\New-Object System.Management.Automation.ErrorRecord ($lost, 'JobFailure,PSSessionStateBroken', 'OpenError', $s.ComputerName)
            $record.ErrorDetails = Microsoft.PowerShell.Utility\New-Object System.Management.Automation.ErrorDetails ("[$($s.ComputerName)] $($lost.Message)")
            $PSCmdlet.WriteError($record)
            continue
        }
        foreach ($e in $results.Errors) {
            # As remoting gives it: the machine the error came from.
            $origin = Microsoft.PowerShell.Utility\New-Object System.Management.Automation.Remoting.OriginInfo ($s.ComputerName, [guid]::NewGuid())
            $PSCmdlet.WriteError((Microsoft.PowerShell.Utility\New-Object System.Management.Automation.Runspaces.RemotingErrorRecord ($e, $origin)))
        }
        foreach ($r in @($results.Output)) {
            if ($null -eq $r) { continue }
            $r = Microsoft.PowerShell.Utility\New-Object System.Management.Automation.PSObject $r
            $r | Add-Member -NotePropertyName PSComputerName -NotePropertyValue $s.ComputerName -Force -PassThru
        }
    }
}

# As in a remote session: the block's text, with its arguments, in a
# session of its own (a runspace with these stand-ins, in constrained
# language mode), which sees nothing of the caller's variables and whose
# preference variables the stand-ins there heed, as cmdlets do. The
# scenario is shared with it.
$global:StandinsPath = $PSCommandPath
$global:Remote = $null
function global:Invoke-Remote {
    param([string] $Machine, [string] $Text, [object[]] $Arguments)
    if (-not $global:Remote) {
        $global:Remote = [runspacefactory]::CreateRunspace()
        $global:Remote.Open()
        $setup = [powershell]::Create()
        $setup.Runspace = $global:Remote
        [void] $setup.AddScript('param($path) . $path; $global:Constrained = $true').AddArgument($global:StandinsPath).Invoke()
        $setup.Dispose()
        # As WDAC and AppLocker make Windows run a script sent as text.
        $global:Remote.SessionStateProxy.LanguageMode = [System.Management.Automation.PSLanguageMode]::ConstrainedLanguage
    }
    foreach ($name in 'Machines', 'Calls', 'UpgradeCode', 'Sandbox', 'Now') {
        $global:Remote.SessionStateProxy.SetVariable($name, (Get-Variable -Scope Global -Name $name -ValueOnly))
    }
    $enter = [powershell]::Create()
    $enter.Runspace = $global:Remote
    [void] $enter.AddScript('param($m) $global:Entered = Enter-Machine $m').AddArgument($Machine).Invoke()
    $enter.Dispose()
    # The text is parsed and run by the remote runspace itself, in its
    # constrained language mode.
    $ps = [powershell]::Create()
    $ps.Runspace = $global:Remote
    [void] $ps.AddScript($Text, $true)
    foreach ($a in @($Arguments)) { [void] $ps.AddArgument($a) }
    try {
        $output = $ps.Invoke()
        $errors = @($ps.Streams.Error)
    } catch {
        # As remoting gives a script's throw: its own error, not the
        # invocation's wrapping of it.
        $output = @()
        $inner = $_.Exception.InnerException
        $errors = @(if ($inner -is [System.Management.Automation.IContainsErrorRecord]) { $inner.ErrorRecord } else { $_ })
    } finally {
        $leave = [powershell]::Create()
        $leave.Runspace = $global:Remote
        [void] $leave.AddScript('Exit-Machine $global:Entered').Invoke()
        $leave.Dispose()
        $global:Now = $global:Remote.SessionStateProxy.GetVariable('Now')
        $ps.Dispose()
    }
    [pscustomobject]@{ Output = $output; Errors = $errors }
}

function global:Copy-Item {
    [CmdletBinding(DefaultParameterSetName = 'Path', SupportsShouldProcess)]
    param(
        [Parameter(Mandatory, Position = 0, ValueFromPipeline, ParameterSetName = 'Path')] [string[]] $Path,
        [Parameter(Mandatory, ValueFromPipelineByPropertyName, ParameterSetName = 'LiteralPath')] [Alias('PSPath', 'LP')] [string[]] $LiteralPath,
        [Parameter(Position = 1)] [string] $Destination,
        [switch] $Container, [switch] $Force, [string] $Filter, [string[]] $Include, [string[]] $Exclude,
        [switch] $Recurse, [switch] $PassThru, [pscredential] $Credential,
        [object] $FromSession, [object] $ToSession
    )
    if (-not $ToSession -and -not $FromSession) {
        return Microsoft.PowerShell.Management\Copy-Item @PSBoundParameters
    }
    Add-Call 'Copy-Item' $PSBoundParameters ("$($ToSession.ComputerName)$($FromSession.ComputerName)")
    if ($FromSession) { throw 'this stand-in copies to a session only' }
    # The remote half runs in the session, as PowerShell's own helper does
    # (PSCopyToSessionHelper): it makes the file with New-Item, then
    # decodes each fragment with [System.Convert]::FromBase64String and
    # appends it through an IO.FileStream. Constrained language mode, as
    # the machines' runspace has it, refuses both, so the file is left
    # empty and the copy fails.
    $helper = {
        param($path, $fragment)
        $null = New-Item -Path $path -ItemType File -Force
        $decoded = [System.Convert]::FromBase64String($fragment)
        $stream = New-Object -TypeName IO.FileStream -ArgumentList $path, ([System.IO.FileMode]::Append)
        try { $stream.Write($decoded, 0, $decoded.Length) } finally { $stream.Dispose() }
    }
    $source = Microsoft.PowerShell.Management\Get-Item -LiteralPath "$LiteralPath$Path"
    $fragment = [System.Convert]::ToBase64String([System.IO.File]::ReadAllBytes($source.FullName))
    $results = Invoke-Remote $ToSession.ComputerName $helper.ToString() @($Destination, $fragment)
    foreach ($e in $results.Errors) {
        throw "Failed to copy file $($source.FullName) to remote target destination: $e"
    }
}

# Ends a process as taskkill /PID N /F does: uvnc_service's, when it is
# the one named, leaves the service stopped; with /T, the processes it
# started end too.
Set-Item -Path 'function:global:taskkill.exe' -Value {
    Add-Call 'taskkill.exe' @{ Arguments = @($args) }
    $m = Get-Here
    $id = if ("$($args -join ' ')" -match '/PID (\d+)') { [int] $Matches[1] } else { 0 }
    $current = Select-Answer $m.ServicePids ([Math]::Max(0, $m.PidRead - 1))
    if ($null -eq $m.Service -or $id -ne [int] $current) {
        $global:LASTEXITCODE = 128
        return "ERROR: The process `"$id`" not found."
    }
    $m.KilledAt = $global:Now
    if ($args -contains '/T') { $m.Children = @() }
    $m.Service = @('Stopped')
    $m.ServiceRead = 0
    $m.ServicePids = @(0)
    $m.PidRead = 0
    $global:LASTEXITCODE = 0
    "SUCCESS: The process with PID $id has been terminated."
}

function global:Start-Service {
    [Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSShouldProcess', '', Justification = 'The real cmdlet supports -WhatIf; the stand-in only records')]
    [CmdletBinding(DefaultParameterSetName = 'InputObject', SupportsShouldProcess)]
    param(
        [Parameter(Mandatory, Position = 0, ValueFromPipeline, ParameterSetName = 'InputObject')] [object[]] $InputObject,
        [Parameter(Mandatory, Position = 0, ValueFromPipelineByPropertyName, ParameterSetName = 'Default')] [Alias('ServiceName')] [string[]] $Name,
        [Parameter(Mandatory, ParameterSetName = 'DisplayName')] [string[]] $DisplayName,
        [switch] $PassThru, [string[]] $Include, [string[]] $Exclude
    )
    Add-Call 'Start-Service' $PSBoundParameters
    $m = Get-Here
    if ($Name -ne 'uvnc_service' -or $null -eq $m.Service) { throw "Cannot find any service with service name '$Name'." }
    # Started: a new process, the one the scenario names next.
    $m.Service = @('Running')
    $m.ServiceRead = 0
    $m.ServicePids = @($m.StartedPid)
    $m.PidRead = 0
}
