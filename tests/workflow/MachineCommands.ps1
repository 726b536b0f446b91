# Stand-ins for what windows_deploy.ps1 and the recipes it runs call on a
# Windows runner, acting on one small machine ($Machine, Machine.ps1): an
# install puts a product, its files and its task there, a removal takes
# them away, a failure of either rolls back what it changed, a task's run
# restarts the service as a new process. Loaded
# into each process of that machine (never into the Pester runspace), so
# that they shadow the cmdlets and native commands of those names there.
#
# Each answers in the shapes Windows gives: a cmdlet declares the
# parameters and parameter sets Windows PowerShell 5.1's documents (so
# that a parameter 5.1 lacks, or one misspelt, fails binding), and writes
# its errors as the cmdlet does (non-terminating where it is); a native
# command is a function that takes its arguments as the program gets
# them, writes its standard output as lines and its standard error as
# error records (as a redirected native's are), sets $LASTEXITCODE, and
# prints what the Windows program prints. Windows Installer's collections
# are a collection object that enumerates to strings, as a COM StringList
# does. A form of a command that nothing here stands in for fails loudly.
#
# Where each comes from is said at each; what the stand-ins cannot show
# (the real Task Scheduler's export, the real package's tables, Windows
# PowerShell 5.1's own parsing) is the Windows job's to show.
[Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSAvoidGlobalVars', '', Justification = 'Each process of the machine is a runspace: its global scope is that process''s own state')]
[Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSUseDeclaredVarsMoreThanAssignments', '', Justification = 'That global state is read by the other stand-ins')]
[Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSUseShouldProcessForStateChangingFunctions', '', Justification = 'Stand-ins declare the real cmdlets'' parameters; they change only the stand-in machine')]
[Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSShouldProcess', '', Justification = 'Stand-ins declare -WhatIf and -Confirm as the real cmdlets do; nothing real is changed')]
[Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSReviewUnusedParameter', '', Justification = 'Parameters are declared as the real cmdlets declare them, so that binding fails as on Windows; not all are used')]
[Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSUseProcessBlockForPipelineCommand', '', Justification = 'Pipeline input is declared as the real cmdlets declare it; nothing here pipes into one')]
[Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSAvoidUsingPositionalParameters', '', Justification = 'Helpers of a test double')]
param()
. (Join-Path $PSScriptRoot 'Machine.ps1')

# ---- the process

# Each stand-in's module, for the rule below and for what a process has
# loaded; cmdlets that are not stood in report their own.
$global:StandInModule = @{}
$byModule = @{
    ScheduledTasks                  = 'Get-ScheduledTask', 'Get-ScheduledTaskInfo', 'Export-ScheduledTask', 'Start-ScheduledTask',
                                      'Register-ScheduledTask', 'Unregister-ScheduledTask', 'New-ScheduledTaskAction', 'New-ScheduledTaskTrigger',
                                      'New-ScheduledTaskPrincipal', 'New-ScheduledTaskSettingsSet'
    PKI                             = @('Import-Certificate')
    'Microsoft.PowerShell.Security' = 'Get-AuthenticodeSignature', 'Get-ExecutionPolicy'
    'Microsoft.PowerShell.Archive'  = @('Expand-Archive')
    CimCmdlets                      = @('Get-CimInstance')
    PowerShellGet                   = @('Install-Module')
    PackageManagement               = @('Install-PackageProvider')
    PSScriptAnalyzer                = @('Invoke-ScriptAnalyzer')
    'Microsoft.PowerShell.Management' = 'Get-Item', 'Get-ItemProperty', 'Set-ItemProperty', 'New-Item', 'Remove-Item', 'Copy-Item',
                                        'Join-Path', 'Get-Service', 'Start-Service', 'Stop-Service', 'Start-Process'
    'Microsoft.PowerShell.Utility'  = 'New-Object', 'Get-Date', 'Start-Sleep', 'Update-FormatData'
}
foreach ($module in $byModule.Keys) {
    foreach ($name in $byModule[$module]) { $global:StandInModule[$name] = $module }
}

# A process starts: its drive C:, its folder, its execution policy (what
# -ExecutionPolicy said), and the check each command found goes through.
function Enter-MachineProcess {
    param([string] $Location, [string] $Kind, [string] $ExecutionPolicy, [int] $Id)
    New-PSDrive -Name C -PSProvider FileSystem -Root (Join-Path $Machine.Root 'C') -Scope Global | Out-Null
    Set-Location -LiteralPath $Location
    $global:Process = @{ Id = $Id; Kind = $Kind; Policy = $ExecutionPolicy; Modules = @{ 'Microsoft.PowerShell.Core' = $true } }
    $ExecutionContext.InvokeCommand.PostCommandLookupAction = {
        param($name, $found)
        $command = $found.Command
        if ($command.CommandType -eq 'ExternalScript') {
            $why = Test-ScriptPolicy $command.Path
            if ($why) { $found.CommandScriptBlock = [scriptblock]::Create("throw [System.Management.Automation.PSSecurityException]::new('$($why -replace "'", "''")')") }
            return
        }
        $module = if ($command.CommandType -eq 'Function') { $global:StandInModule[$command.Name] } else { $command.ModuleName }
        $why = if ($module) { Add-ModuleLoad $module $command.Name }
        if ($why) { $found.CommandScriptBlock = [scriptblock]::Create("throw '$why'") }
    }
}

# A module's first load in this process, by a command's autoload or by
# Import-Module: $null, or why the job's own rule refuses it. Under
# AllSigned a module's first load in a process checks its files'
# signatures, and a publisher the machine does not trust (Microsoft is
# not among its trusted publishers) means a prompt that no one answers on
# a runner (PSAuthorizationManager). Windows PowerShell 5.1 lets the
# modules under $PSHOME by (PowerShell issue 5485), which is where the
# inbox ones are, so the processes the job starts under the policy load
# them; the job does not lean on that for its own process, since which
# copy a module's autoload finds is the runner image's PSModulePath's
# business: it loads each module it uses before it sets the policy.
function Add-ModuleLoad {
    param([string] $Module, [string] $For)
    if ($global:Process.Modules.ContainsKey($Module)) { return $null }
    if ($global:Process.Kind -eq 'job' -and (Get-MachinePolicy) -eq 'AllSigned') {
        return "windows_deploy.ps1 loads module $Module (for $For) for the first time after setting AllSigned; import it before the policy"
    }
    $global:Process.Modules[$Module] = $true
    $null
}

# ---- helpers

# Standard error of a stand-in native command: error records, as a
# redirected native command's lines are, never ending the caller.
function Write-Stderr {
    param([string[]] $Line)
    foreach ($l in $Line) { Write-Error -Message $l -ErrorAction Continue }
}

# A command line as CommandLineToArgvW splits it (how msiexec, schtasks
# and sc read theirs): blanks separate, quotes group, 2n backslashes
# before a quote are n and the quote counts, 2n+1 are n and a quote.
function Split-CommandLine {
    param([string] $Line)
    $parts = [System.Collections.Generic.List[string]]::new()
    $i = 0
    while ($i -lt $Line.Length) {
        while ($i -lt $Line.Length -and [char]::IsWhiteSpace($Line[$i])) { $i++ }
        if ($i -ge $Line.Length) { break }
        $word = [System.Text.StringBuilder]::new()
        $quoted = $false
        while ($i -lt $Line.Length) {
            $c = $Line[$i]
            if ($c -eq [char] '\') {
                $n = 0
                while ($i -lt $Line.Length -and $Line[$i] -eq [char] '\') { $n++; $i++ }
                if ($i -lt $Line.Length -and $Line[$i] -eq [char] '"') {
                    [void] $word.Append([string]::new([char] '\', [int] [math]::Floor($n / 2)))
                    if ($n % 2) { [void] $word.Append('"'); $i++ }
                } else {
                    [void] $word.Append([string]::new([char] '\', $n))
                }
                continue
            }
            if ($c -eq [char] '"') {
                if ($quoted -and $i + 1 -lt $Line.Length -and $Line[$i + 1] -eq [char] '"') { [void] $word.Append('"'); $i += 2; continue }
                $quoted = -not $quoted
                $i++
                continue
            }
            if (-not $quoted -and [char]::IsWhiteSpace($c)) { break }
            [void] $word.Append($c)
            $i++
        }
        $parts.Add($word.ToString())
    }
    , $parts.ToArray()
}

# The command line Windows PowerShell 5.1 gives a native command for
# these arguments: each with a blank outside quotes (its quotes counted)
# enclosed in quotes, nothing escaped.
function Join-NativeArgument {
    param([string[]] $Argument)
    @(foreach ($a in $Argument) {
            $quotes = 0
            $blank = $false
            foreach ($c in $a.ToCharArray()) {
                if ($c -eq [char] '"') { $quotes++ } elseif ([char]::IsWhiteSpace($c) -and $quotes % 2 -eq 0) { $blank = $true }
            }
            if ($a -eq '') { '""' } elseif ($blank) { "`"$a`"" } else { $a }
        }) -join ' '
}

function Get-HostPath {
    param([string] $Path)
    ConvertTo-HostPath $Path (Get-Location).ProviderPath
}

function Get-MachineTime { $Machine.Now.ToLocalTime() }

# What is due by now on the machine's clock happens, in order.
function Update-Machine {
    while ($true) {
        $next = @($Machine.Due | Where-Object { $_.At -le $Machine.Now } | Sort-Object { $_.At }) | Select-Object -First 1
        if (-not $next) { return }
        $Machine.Due.Remove($next)
        switch ($next.Kind) {
            'ServiceState' { Set-ServiceState $next.Name $next.State }
            'TaskEnd' {
                $task = $Machine.Tasks[$next.Name]
                if ($task) { $task.Running = $false; $task.LastTaskResult = [uint32] $next.Result }
            }
            'Install' { Invoke-WindowsInstaller $next.Line | Out-Null }
        }
    }
}

function Add-Due {
    param([double] $After, [string] $Kind, [hashtable] $What = @{})
    $What.At = $Machine.Now.AddSeconds($After)
    $What.Kind = $Kind
    [void] $Machine.Due.Add($What)
}

# A deep copy of the machine's tables, for a rollback.
function Copy-Deep {
    param($Value)
    if ($Value -is [System.Collections.IDictionary]) {
        $copy = if ($Value -is [System.Collections.Specialized.OrderedDictionary]) { [ordered]@{} } else { @{} }
        foreach ($k in @($Value.Keys)) { $copy[$k] = Copy-Deep $Value[$k] }
        return $copy
    }
    if ($Value -is [array]) { return , @(foreach ($v in $Value) { Copy-Deep $v }) }
    $Value
}

# ---- the clock: Start-Sleep moves it, Get-Date reads it

function global:Start-Sleep {
    [CmdletBinding(DefaultParameterSetName = 'Seconds')]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Seconds', ValueFromPipeline)] [int] $Seconds,
        [Parameter(Mandatory, ParameterSetName = 'Milliseconds', ValueFromPipeline)] [Alias('ms')] [int] $Milliseconds
    )
    $Machine.Now = if ($PSCmdlet.ParameterSetName -eq 'Seconds') { $Machine.Now.AddSeconds($Seconds) } else { $Machine.Now.AddMilliseconds($Milliseconds) }
    Update-Machine
}

function global:Get-Date {
    [CmdletBinding(DefaultParameterSetName = 'net')]
    param(
        [Parameter(Position = 0, ValueFromPipeline, ValueFromPipelineByPropertyName)] [Alias('LastWriteTime')] [datetime] $Date,
        [int] $Year, [int] $Month, [int] $Day, [int] $Hour, [int] $Minute, [int] $Second, [int] $Millisecond,
        [ValidateSet('Date', 'Time', 'DateTime')] [string] $DisplayHint,
        [Parameter(ParameterSetName = 'net')] [string] $Format,
        [Parameter(ParameterSetName = 'UFormat')] [string] $UFormat
    )
    if (-not $PSBoundParameters.ContainsKey('Date')) { $PSBoundParameters.Date = Get-MachineTime }
    Microsoft.PowerShell.Utility\Get-Date @PSBoundParameters
}

# Windows' Join-Path joins with a backslash; PowerShell elsewhere turns
# every separator into a slash. The machine's paths are Windows paths.
function global:Join-Path {
    [CmdletBinding()]
    param(
        [Parameter(Mandatory, Position = 0, ValueFromPipeline, ValueFromPipelineByPropertyName)] [Alias('PSPath')] [string[]] $Path,
        [Parameter(Mandatory, Position = 1, ValueFromPipelineByPropertyName)] [AllowNull()] [AllowEmptyString()] [string] $ChildPath,
        [switch] $Resolve,
        [Parameter(ValueFromPipelineByPropertyName)] [pscredential] $Credential
    )
    foreach ($p in $Path) {
        if ($p -match '^([A-Za-z]:|\\\\)' -and -not $Resolve) {
            ($p.TrimEnd('\', '/') + '\' + "$ChildPath".TrimStart('\', '/')) -replace '/', '\'
        } else {
            $PSBoundParameters.Path = $p
            Microsoft.PowerShell.Management\Join-Path @PSBoundParameters
        }
    }
}

# ---- the registry: HKLM: keys, which PowerShell here has no drive for

function Get-KeyName {
    param([string] $Path)
    if ($Path -notmatch '^HKLM:\\?(.*)$') { return $null }
    'HKLM:\' + $Matches[1].Trim('\')
}

function Get-KeyLeaf {
    param([string] $Name)
    $Name.Substring($Name.LastIndexOf('\') + 1)
}

function Get-Key {
    param([string] $Name)
    $Machine.Registry[$Name.ToLowerInvariant()]
}

function New-Key {
    param([string] $Name)
    $key = Get-Key $Name
    if (-not $key) {
        $key = @{ Path = $Name; Values = [ordered]@{} }
        $Machine.Registry[$Name.ToLowerInvariant()] = $key
    }
    $key
}

function Remove-Key {
    param([string] $Name)
    $lower = $Name.ToLowerInvariant()
    foreach ($k in @($Machine.Registry.Keys)) {
        if ($k -eq $lower -or $k.StartsWith("$lower\")) { $Machine.Registry.Remove($k) }
    }
}

function Get-SubKeyCount {
    param([string] $Name)
    $lower = $Name.ToLowerInvariant() + '\'
    @($Machine.Registry.Keys | Where-Object { $_.StartsWith($lower) }).Count
}

function Write-PathNotFound {
    param($Cmdlet, [string] $Path)
    $record = [System.Management.Automation.ErrorRecord]::new(
        [System.Management.Automation.ItemNotFoundException]::new("Cannot find path '$Path' because it does not exist."),
        'PathNotFound', 'ObjectNotFound', $Path)
    $Cmdlet.WriteError($record)
}

# The registry provider's view of a key (a RegistryKey: Property holds
# its values' names); a key that is not there, the provider's "Cannot
# find path" error. Other paths go to the real cmdlet.
function global:Get-Item {
    [CmdletBinding(DefaultParameterSetName = 'Path')]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Path', ValueFromPipeline, ValueFromPipelineByPropertyName)] [string[]] $Path,
        [Parameter(Mandatory, ParameterSetName = 'LiteralPath', ValueFromPipelineByPropertyName)] [Alias('PSPath')] [string[]] $LiteralPath,
        [string] $Filter, [string[]] $Include, [string[]] $Exclude, [switch] $Force,
        [Parameter(ValueFromPipelineByPropertyName)] [pscredential] $Credential, [string[]] $Stream
    )
    $where = "$Path$LiteralPath"
    $name = Get-KeyName $where
    if (-not $name) { return Microsoft.PowerShell.Management\Get-Item @PSBoundParameters }
    $key = Get-Key $name
    if (-not $key) { return Write-PathNotFound $PSCmdlet $where }
    # A RegistryKey as PowerShell's registry provider shows it: Property
    # holds its values' names.
    [pscustomobject]@{
        PSPath = "Microsoft.PowerShell.Core\Registry::HKEY_LOCAL_MACHINE\$($key.Path.Substring(6))"
        PSChildName = Get-KeyLeaf $key.Path; Name = "HKEY_LOCAL_MACHINE\$($key.Path.Substring(6))"
        Property = [string[]] @($key.Values.Keys); ValueCount = $key.Values.Count; SubKeyCount = Get-SubKeyCount $key.Path
    }
}

# A key's values as the registry provider gives them, PSPath and
# PSChildName with them.
function global:Get-ItemProperty {
    [CmdletBinding(DefaultParameterSetName = 'Path')]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Path', ValueFromPipelineByPropertyName)] [string[]] $Path,
        [Parameter(Mandatory, ParameterSetName = 'LiteralPath', ValueFromPipelineByPropertyName)] [Alias('PSPath')] [string[]] $LiteralPath,
        [Parameter(Position = 1)] [Alias('PSProperty')] [string[]] $Name,
        [string] $Filter, [string[]] $Include, [string[]] $Exclude,
        [Parameter(ValueFromPipelineByPropertyName)] [pscredential] $Credential
    )
    $where = "$Path$LiteralPath"
    $keyName = Get-KeyName $where
    if (-not $keyName) { return Microsoft.PowerShell.Management\Get-ItemProperty @PSBoundParameters }
    $key = Get-Key $keyName
    if (-not $key) { return Write-PathNotFound $PSCmdlet $where }
    $values = [ordered]@{}
    foreach ($v in $key.Values.Keys) {
        if (-not $Name -or $v -in $Name) { $values[$v] = $key.Values[$v].Value }
    }
    foreach ($n in $Name) {
        if (-not $values.Contains($n)) {
            $record = [System.Management.Automation.ErrorRecord]::new(
                [System.Management.Automation.PSArgumentException]::new("Property $n does not exist at path HKEY_LOCAL_MACHINE\$($key.Path.Substring(6))."),
                'System.Management.Automation.PSArgumentException,Microsoft.PowerShell.Commands.GetItemPropertyCommand', 'InvalidArgument', $n)
            $PSCmdlet.WriteError($record)
        }
    }
    $values.PSPath = "Microsoft.PowerShell.Core\Registry::HKEY_LOCAL_MACHINE\$($key.Path.Substring(6))"
    $values.PSChildName = Get-KeyLeaf $key.Path
    [pscustomobject] $values
}

# A value written into a key that must be there; -Type, the registry
# provider's dynamic parameter, its kind.
function global:Set-ItemProperty {
    [CmdletBinding(DefaultParameterSetName = 'propertyValuePathSet', SupportsShouldProcess)]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'propertyPSObjectPathSet', ValueFromPipelineByPropertyName)]
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'propertyValuePathSet', ValueFromPipelineByPropertyName)] [string[]] $Path,
        [Parameter(Mandatory, ParameterSetName = 'propertyValueLiteralPathSet', ValueFromPipelineByPropertyName)]
        [Parameter(Mandatory, ParameterSetName = 'propertyPSObjectLiteralPathSet', ValueFromPipelineByPropertyName)] [Alias('PSPath')] [string[]] $LiteralPath,
        [Parameter(Mandatory, Position = 1, ParameterSetName = 'propertyValuePathSet', ValueFromPipelineByPropertyName)]
        [Parameter(Mandatory, Position = 1, ParameterSetName = 'propertyValueLiteralPathSet', ValueFromPipelineByPropertyName)] [Alias('PSProperty')] [string] $Name,
        [Parameter(Mandatory, Position = 2, ParameterSetName = 'propertyValuePathSet', ValueFromPipelineByPropertyName)]
        [Parameter(Mandatory, Position = 2, ParameterSetName = 'propertyValueLiteralPathSet', ValueFromPipelineByPropertyName)] [AllowNull()] [object] $Value,
        [Parameter(Mandatory, ParameterSetName = 'propertyPSObjectPathSet', ValueFromPipeline)]
        [Parameter(Mandatory, ParameterSetName = 'propertyPSObjectLiteralPathSet', ValueFromPipeline)] [psobject] $InputObject,
        [switch] $PassThru, [switch] $Force, [string] $Filter, [string[]] $Include, [string[]] $Exclude,
        [Parameter(ValueFromPipelineByPropertyName)] [pscredential] $Credential,
        # The registry provider's dynamic parameter.
        [Microsoft.Win32.RegistryValueKind] $Type = 'Unknown'
    )
    $where = "$Path$LiteralPath"
    $keyName = Get-KeyName $where
    if (-not $keyName) {
        [void] $PSBoundParameters.Remove('Type')
        return Microsoft.PowerShell.Management\Set-ItemProperty @PSBoundParameters
    }
    $key = Get-Key $keyName
    if (-not $key) { return Write-PathNotFound $PSCmdlet $where }
    $kind = if ($Type -ne 'Unknown') { $Type } elseif ($Value -is [int]) { 'DWord' } else { 'String' }
    $key.Values[$Name] = @{ Value = $Value; Kind = "$kind" }
}

# A key made; -Force makes the keys above it, as the registry provider
# does.
function global:New-Item {
    [CmdletBinding(DefaultParameterSetName = 'pathSet', SupportsShouldProcess)]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'pathSet', ValueFromPipelineByPropertyName)]
        [Parameter(Position = 0, ParameterSetName = 'nameSet', ValueFromPipelineByPropertyName)] [string[]] $Path,
        [Parameter(Mandatory, ParameterSetName = 'nameSet', ValueFromPipelineByPropertyName)] [AllowEmptyString()] [AllowNull()] [string] $Name,
        [Parameter(ValueFromPipelineByPropertyName)] [Alias('Type')] [string] $ItemType,
        [Parameter(ValueFromPipeline, ValueFromPipelineByPropertyName)] [Alias('Target')] [object] $Value,
        [switch] $Force,
        [Parameter(ValueFromPipelineByPropertyName)] [pscredential] $Credential
    )
    $where = "$Path"
    if ($Name) { $where = "$where\$Name" }
    $keyName = Get-KeyName $where
    if (-not $keyName) { return Microsoft.PowerShell.Management\New-Item @PSBoundParameters }
    $parent = $keyName.Substring(0, $keyName.LastIndexOf('\'))
    if (-not (Get-Key $parent) -and -not $Force) { return Write-PathNotFound $PSCmdlet $parent }
    if ((Get-Key $keyName) -and -not $Force) { throw "A key at this path already exists." }
    # -Force makes the keys above it too.
    $parts = $keyName.Substring(6).Split('\')
    for ($i = 1; $i -le $parts.Count; $i++) { New-Key ('HKLM:\' + ($parts[0..($i - 1)] -join '\')) | Out-Null }
    Get-Item -LiteralPath $keyName
}

# A key removed, -Recurse with its subkeys (without it, a key with
# subkeys makes the provider ask).
function global:Remove-Item {
    [CmdletBinding(DefaultParameterSetName = 'Path', SupportsShouldProcess)]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Path', ValueFromPipeline, ValueFromPipelineByPropertyName)] [string[]] $Path,
        [Parameter(Mandatory, ParameterSetName = 'LiteralPath', ValueFromPipelineByPropertyName)] [Alias('PSPath')] [string[]] $LiteralPath,
        [string] $Filter, [string[]] $Include, [string[]] $Exclude, [switch] $Recurse, [switch] $Force,
        [Parameter(ValueFromPipelineByPropertyName)] [pscredential] $Credential, [string[]] $Stream
    )
    $where = "$Path$LiteralPath"
    $keyName = Get-KeyName $where
    if (-not $keyName) { return Microsoft.PowerShell.Management\Remove-Item @PSBoundParameters }
    if (-not (Get-Key $keyName)) { return Write-PathNotFound $PSCmdlet $where }
    if ((Get-SubKeyCount $keyName) -and -not $Recurse) { throw "not stood in: Remove-Item of a key with subkeys and no -Recurse asks for confirmation" }
    Remove-Key $keyName
}

# The machine's execution policy set by Group Policy ("Turn on Script
# Execution"): EnableScripts 1 and the policy, or 0 for none at all.
function Get-MachinePolicy {
    $key = Get-Key 'HKLM:\SOFTWARE\Policies\Microsoft\Windows\PowerShell'
    if (-not $key -or -not $key.Values.Contains('EnableScripts')) { return $null }
    if ($key.Values['EnableScripts'].Value -ne 1) { return 'Restricted' }
    "$($key.Values['ExecutionPolicy'].Value)"
}

# ---- Windows Installer

# The folders Windows Installer resolves for this package on a 64-bit
# machine (System64Folder spelt as Windows spells it), and INSTALLDIR, under
# ProgramFiles64Folder, as packaging/vnc-restart.wxs and its FixInstallDir
# action set it.
$global:InstallDir = 'C:\Program Files\vnc-restart\'
$global:InstallerFolder = @{ ProgramFiles64Folder = 'C:\Program Files\'; System64Folder = 'C:\Windows\system32\'; INSTALLDIR = $global:InstallDir }
# ERROR_INSTALL_FAILURE: msiexec's status for a failed installation, and
# a custom action's for its failure.
$global:InstallFailure = 1603

# A GUID as Windows Installer's registry keys name it: each byte of its
# binary form, nibbles swapped (as tests/powershell/Standins.ps1 packs it).
function ConvertTo-PackedGuid {
    param([string] $Guid)
    -join @(([guid] $Guid).ToByteArray() | ForEach-Object { $h = '{0:X2}' -f $_; "$($h[1])$($h[0])" })
}

# A package here is what Windows Installer reads from this project's
# package (Release.ps1 writes it as JSON): its Property table's identity,
# its PackageCode, its files, and its InstallExecuteSequence and
# CustomAction tables.
function Read-Package {
    param([string] $HostPath)
    if (-not (Test-Path -LiteralPath $HostPath -PathType Leaf)) { return 1619 }
    try { $package = Get-Content -Raw -LiteralPath $HostPath | ConvertFrom-Json } catch { return 1620 }
    if ($package.Kind -ne 'vnc-restart package') { return 1620 }
    $package
}

function Get-Related {
    param([string] $UpgradeCode)
    @($Machine.Products.Values | Where-Object { $_.UpgradeCode -eq $UpgradeCode })
}

# The product registered (RegisterProduct): Windows Installer's record of
# it, the package cached as it was installed and where from (a repair
# with REINSTALLMODE's v reads it there again), its UpgradeCode's key
# (RelatedProducts) and its Add/Remove Programs entry.
function Register-Product {
    param($Package, [string] $Source)
    $Machine.Products[$Package.ProductCode] = @{ Code = $Package.ProductCode; Version = $Package.ProductVersion; Name = $Package.ProductName
                                                 UpgradeCode = $Package.UpgradeCode; Package = $Package; Source = $Source }
    $related = New-Key "HKLM:\SOFTWARE\Classes\Installer\UpgradeCodes\$(ConvertTo-PackedGuid $Package.UpgradeCode)"
    $related.Values[(ConvertTo-PackedGuid $Package.ProductCode)] = @{ Value = ''; Kind = 'String' }
    $entry = New-Key "HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\$($Package.ProductCode)"
    foreach ($v in @(@('DisplayName', $Package.ProductName), @('DisplayVersion', $Package.ProductVersion), @('WindowsInstaller', 1),
                     @('UninstallString', "MsiExec.exe /X$($Package.ProductCode)"),
                     # Windows Installer's own: the day of the install, yyyyMMdd in the machine's time.
                     @('InstallDate', (Get-MachineTime).ToString('yyyyMMdd')))) {
        $entry.Values[$v[0]] = @{ Value = $v[1]; Kind = if ($v[1] -is [int]) { 'DWord' } else { 'String' } }
    }
}

function Unregister-Product {
    param([string] $Code)
    $product = $Machine.Products[$Code]
    $Machine.Products.Remove($Code)
    $relatedName = "HKLM:\SOFTWARE\Classes\Installer\UpgradeCodes\$(ConvertTo-PackedGuid $product.UpgradeCode)"
    $related = Get-Key $relatedName
    if ($related) {
        $related.Values.Remove((ConvertTo-PackedGuid $Code))
        if (-not $related.Values.Count) { Remove-Key $relatedName }
    }
    Remove-Key "HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\$Code"
}

# A folder removed once it is empty: Windows Installer's folder after the
# last file it installed there went, and the DLL's after its saved copy
# went.
function Remove-EmptyFolder {
    param([string] $Folder)
    if ((Test-Path -LiteralPath $Folder) -and -not (Get-ChildItem -LiteralPath $Folder -Force)) { Microsoft.PowerShell.Management\Remove-Item -LiteralPath $Folder -Force }
}

function Install-PackageFile {
    param($Package)
    $dir = ConvertTo-HostPath $global:InstallDir
    New-Item -ItemType Directory -Force -Path $dir | Out-Null
    foreach ($file in $Package.Files.PSObject.Properties) {
        [IO.File]::WriteAllBytes((Join-Path $dir $file.Name), [Convert]::FromBase64String($file.Value))
    }
}

function Remove-PackageFile {
    param($Package)
    $dir = ConvertTo-HostPath $global:InstallDir
    foreach ($file in $Package.Files.PSObject.Properties) {
        Microsoft.PowerShell.Management\Remove-Item -LiteralPath (Join-Path $dir $file.Name) -Force -ErrorAction SilentlyContinue
    }
    # A file it did not install (the task's saved copy) keeps the folder.
    Remove-EmptyFolder $dir
}

# ---- Windows Installer: a transaction

# One installation's transaction: the rollback script (what each step
# changed, and the package's rollback actions, each where its sequence
# put it), the commit actions, and the log.
function New-InstallerTransaction {
    param($Said)
    @{ Rollback = [System.Collections.Generic.List[object]]::new(); Commit = [System.Collections.Generic.List[object]]::new()
       Said = $Said; InScript = $false }
}

# The package's files written (InstallFiles) or deleted (RemoveFiles),
# and into the rollback script what each was before: only the package's
# own files, so that a file beside them (the task's saved copy) stays for
# the rollback action that reads it.
function Set-PackageFile {
    param($Package, [bool] $Remove, $Tx)
    $dir = ConvertTo-HostPath $global:InstallDir
    $undo = @{ Kind = 'Files'; Folder = [bool] (Test-Path -LiteralPath $dir); Before = @{} }
    foreach ($file in $Package.Files.PSObject.Properties) {
        $path = Join-Path $dir $file.Name
        $undo.Before[$file.Name] = if (Test-Path -LiteralPath $path) { , [IO.File]::ReadAllBytes($path) } else { $null }
    }
    $Tx.Rollback.Add($undo)
    if ($Remove) { Remove-PackageFile $Package } else { Install-PackageFile $Package }
}

# The product registered or unregistered, and what it was before into the
# rollback script.
function Set-ProductRegistration {
    param($Package, [bool] $Remove, [string] $Source, $Tx)
    $Tx.Rollback.Add(@{ Kind = 'Registration'; Removing = $Remove; Code = $Package.ProductCode
                        Products = Copy-Deep $Machine.Products; Registry = Copy-Deep $Machine.Registry })
    if ($Remove) { Unregister-Product $Package.ProductCode } else { Register-Product $Package $Source }
}

# The rollback script run backwards: the machine as the transaction found
# it, each rollback action run where the script reaches it. The faults:
# RollbackWithoutProduct, a removal's rollback that gives back the files
# and the task but not the product's registration and entry (as Wine's
# does); RollbackWithoutEntry, the product back without its Add/Remove
# Programs entry.
function Invoke-Rollback {
    param($Tx)
    for ($i = $Tx.Rollback.Count - 1; $i -ge 0; $i--) {
        $op = $Tx.Rollback[$i]
        switch ($op.Kind) {
            'Files' {
                $dir = ConvertTo-HostPath $global:InstallDir
                foreach ($name in $op.Before.Keys) {
                    $path = Join-Path $dir $name
                    if ($null -eq $op.Before[$name]) {
                        Microsoft.PowerShell.Management\Remove-Item -LiteralPath $path -Force -ErrorAction SilentlyContinue
                    } else {
                        New-Item -ItemType Directory -Force -Path $dir | Out-Null
                        [IO.File]::WriteAllBytes($path, $op.Before[$name])
                    }
                }
                if (-not $op.Folder) { Remove-EmptyFolder $dir }
            }
            'Registration' {
                if (-not ($op.Removing -and $Machine.Faults.RollbackWithoutProduct)) {
                    $Machine.Products = $op.Products
                    $Machine.Registry = $op.Registry
                    if ($op.Removing -and $Machine.Faults.RollbackWithoutEntry) { Remove-Key "HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\$($op.Code)" }
                }
            }
            'CustomAction' { Invoke-CustomActionOp $op $Tx | Out-Null }
        }
    }
    $Tx.Rollback.Clear()
    $Tx.Commit.Clear()
}

# The transaction done: its commit actions run, its rollback script
# dropped.
function Complete-InstallerTransaction {
    param($Tx)
    foreach ($op in $Tx.Commit) { Invoke-CustomActionOp $op $Tx | Out-Null }
    $Tx.Rollback.Clear()
    $Tx.Commit.Clear()
}

# ---- Windows Installer: the package's tables

# A table of properties: their names are case-sensitive, as Windows
# Installer's are (NOTASK is not notask).
function New-PropertyTable {
    [Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSUseLiteralInitializerForHashtable', '', Justification = 'A literal one ignores case, which property names do not')]
    param()
    [hashtable]::new([StringComparer]::Ordinal)
}

# A run's properties: the folders, then what it was given.
function New-InstallerProperty {
    param([System.Collections.IDictionary] $Given)
    $p = New-PropertyTable
    foreach ($k in $global:InstallerFolder.Keys) { $p[$k] = $global:InstallerFolder[$k] }
    foreach ($k in $Given.Keys) { $p[$k] = "$($Given[$k])" }
    # Windows Installer's own, set when the command line disables rollback.
    if ($p['DISABLEROLLBACK']) { $p['RollbackDisabled'] = '1' }
    $p
}

# Formatted text as Windows Installer expands it: [NAME] becomes the
# property's or folder's value, or nothing.
function Format-InstallerText {
    param([string] $Text, [hashtable] $Property)
    [regex]::Replace($Text, '\[([A-Za-z_][A-Za-z0-9_.]*)\]', { param($m) "$($Property[$m.Groups[1].Value])" })
}

# A condition of the package's tables, as Windows Installer evaluates the
# forms they use (Conditional Statement Syntax): properties, "text" and
# integers, NOT, AND, OR and parentheses, =, <> and ~= (equal, case
# ignored). An unset property is empty, and empty is false; a property
# compared with an integer is compared as one when it holds one, and is
# otherwise unequal to it. Anything else fails loudly.
function Test-InstallerCondition {
    param([string] $Condition, [hashtable] $Property)
    if (-not $Condition) { return $true }
    $found = [regex]::Matches($Condition, '\s*("[^"]*"|~=|<>|[=()]|-?\d+|[A-Za-z_][A-Za-z0-9_.]*)\s*')
    if ((($found | ForEach-Object { $_.Length }) | Measure-Object -Sum).Sum -ne $Condition.Length) { throw "not stood in: the condition $Condition" }
    $s = @{ Tokens = @($found | ForEach-Object { $_.Groups[1].Value }); At = 0; Property = $Property }
    $value = Read-ConditionOr $s
    if ($s.At -ne $s.Tokens.Count) { throw "not stood in: the condition $Condition" }
    $value
}

function Read-ConditionOr {
    param($S)
    $v = Read-ConditionAnd $S
    while (Test-ConditionWord $S 'OR') { $r = Read-ConditionAnd $S; $v = $v -or $r }
    $v
}

function Read-ConditionAnd {
    param($S)
    $v = Read-ConditionNot $S
    while (Test-ConditionWord $S 'AND') { $r = Read-ConditionNot $S; $v = $v -and $r }
    $v
}

function Read-ConditionNot {
    param($S)
    if (Test-ConditionWord $S 'NOT') { return -not (Read-ConditionNot $S) }
    Read-ConditionTerm $S
}

function Test-ConditionWord {
    param($S, [string] $Word)
    if ($S.At -lt $S.Tokens.Count -and $S.Tokens[$S.At] -ieq $Word) { $S.At++; return $true }
    $false
}

function Read-ConditionTerm {
    param($S)
    if (Test-ConditionWord $S '(') {
        $v = Read-ConditionOr $S
        if (-not (Test-ConditionWord $S ')')) { throw 'not stood in: a condition without its )' }
        return $v
    }
    $left = Read-ConditionValue $S
    $op = if ($S.At -lt $S.Tokens.Count -and $S.Tokens[$S.At] -in '=', '<>', '~=') { $S.Tokens[$S.At++] }
    if (-not $op) { return $(if ($left.Integer) { $null -ne $left.Number -and $left.Number -ne 0 } else { $left.Text -ne '' }) }
    $right = Read-ConditionValue $S
    if ($left.Integer -or $right.Integer) {
        $same = $null -ne $left.Number -and $null -ne $right.Number -and $left.Number -eq $right.Number
    } else {
        $same = if ($op -eq '~=') { $left.Text -ieq $right.Text } else { $left.Text -ceq $right.Text }
    }
    if ($op -eq '<>') { -not $same } else { $same }
}

# A value: a property's (an integer too where it holds one), a literal
# string, or an integer.
function Read-ConditionValue {
    param($S)
    if ($S.At -ge $S.Tokens.Count) { throw 'not stood in: a condition that ends where a value is due' }
    $t = $S.Tokens[$S.At++]
    $number = 0
    if ($t -match '^-?\d+$') { return @{ Text = $t; Number = [int] $t; Integer = $true } }
    if ($t.StartsWith('"')) { return @{ Text = $t.Trim('"'); Number = $null; Integer = $false } }
    if ($t -in 'NOT', 'AND', 'OR', '=', '<>', '~=', '(', ')') { throw "not stood in: $t where a value is due" }
    $text = "$($S.Property[$t])"
    @{ Text = $text; Number = $(if ([int]::TryParse($text, [ref] $number)) { $number } else { $null }); Integer = $false }
}

# ---- Windows Installer: running a package

# A package's InstallExecuteSequence, in order: each action whose
# condition holds, on a run that is a first install, a maintenance run
# (a repair when REINSTALL is given) or a removal. RemoveExistingProducts
# removes the older builds (each with REMOVE=ALL and UPGRADINGPRODUCTCODE
# set) inside this transaction once InstallInitialize began it, and in a
# transaction of their own, committed at once, before that. The faults:
# RemoveFirst, this package's RemoveExistingProducts before
# InstallInitialize, as the packages before 1.4.0 had it;
# UpgradeWithoutUpgradingCode, the older build's removal without
# UPGRADINGPRODUCTCODE, as Wine runs it (an msiexec of its own);
# FailFirst, the failing copy's action (its one exe action) right after
# InstallInitialize, before anything of the task's.
function Invoke-InstallerSequence {
    param($Package, [string] $Run, [hashtable] $Property, $Tx, [string] $Source)
    $rows = @($Package.Sequence | ForEach-Object {
            $at = [double] $_.Sequence
            if ($_.Action -eq 'RemoveExistingProducts' -and $Machine.Faults.RemoveFirst) { $at = 1410 }
            $ca = $Package.CustomActions.($_.Action)
            if ($ca -and ($ca.Type -band 0x3F) -eq 34 -and $Machine.Faults.FailFirst) { $at = 1500.5 }
            [pscustomobject]@{ Action = $_.Action; Sequence = $at; Condition = $_.Condition }
        } | Sort-Object Sequence)
    foreach ($row in $rows) {
        $name = $row.Action
        if (-not (Test-InstallerCondition $row.Condition $Property)) { $Tx.Said.Add("MSI (s): Skipping action: $name (condition is false)"); continue }
        $Tx.Said.Add("MSI (s): Doing action: $name")
        $status = 0
        switch ($name) {
            'InstallInitialize' { $Tx.InScript = $true }
            'RemoveExistingProducts' { if ($Run -eq 'first') { $status = Remove-OlderProduct $Package $Tx } }
            'RemoveFiles' { if ($Run -eq 'remove') { Set-PackageFile $Package $true $Tx } }
            'InstallFiles' { if ($Run -eq 'first' -or ($Run -eq 'maintenance' -and $Property['REINSTALL'])) { Set-PackageFile $Package $false $Tx } }
            'RegisterProduct' {
                if ($Run -eq 'first') { Set-ProductRegistration $Package $false $Source $Tx }
                elseif ($Run -eq 'remove') { Set-ProductRegistration $Package $true $null $Tx }
            }
            'InstallFinalize' { }
            default { $status = Invoke-CustomAction $Package $name $Property $Tx }
        }
        if ($status) { return $status }
    }
    0
}

# RemoveExistingProducts: each older build under the UpgradeCode (its
# Upgrade table: up to its own version, that one included, a re-spin)
# removed by its own cached package.
function Remove-OlderProduct {
    param($Package, $Tx)
    foreach ($o in @(Get-Related $Package.UpgradeCode | Where-Object { $_.Code -ne $Package.ProductCode -and [version] $_.Version -le [version] $Package.ProductVersion })) {
        $given = @{ REMOVE = 'ALL' }
        if (-not $Machine.Faults.UpgradeWithoutUpgradingCode) { $given.UPGRADINGPRODUCTCODE = $Package.ProductCode }
        $Tx.Said.Add("MSI (s): Removing the older product $($o.Code), $($o.Version)")
        $into = if ($Tx.InScript) { $Tx } else { New-InstallerTransaction $Tx.Said }
        $status = Invoke-InstallerSequence $o.Package 'remove' (New-InstallerProperty $given) $into $null
        if ($status) {
            if (-not $Tx.InScript) { Invoke-Rollback $into }
            return $global:InstallFailure
        }
        if (-not $Tx.InScript) { Complete-InstallerTransaction $into }
    }
    0
}

# One custom action of the package's: a property set from formatted text
# (Type 51, immediate), or a deferred one (in the script, not
# impersonated: a function of the task's DLL, Type 1, or an exe from a
# folder, Type 34) run now, kept for the rollback script (a rollback
# action) or kept for the end (a commit action); with rollback disabled
# neither of those two is kept. A deferred action's failure fails the
# installation, unless its return is ignored (0x40).
function Invoke-CustomAction {
    param($Package, [string] $Name, [hashtable] $Property, $Tx)
    $ca = $Package.CustomActions.$Name
    if (-not $ca) { throw "not stood in: the action $Name" }
    $type = [int] $ca.Type
    if (-not ($type -band 0x400)) {
        if (($type -band 0x3F) -ne 51) { throw "not stood in: the immediate custom action $Name (type $type)" }
        $value = Format-InstallerText $ca.Target $Property
        $Property[$ca.Source] = $value
        $Tx.Said.Add("MSI (s): PROPERTY CHANGE: Adding $($ca.Source) property. Its value is '$value'.")
        return 0
    }
    if (-not ($type -band 0x800)) { throw "not stood in: the impersonated deferred action $Name" }
    # A DLL's function reads its data from the property named as it; an
    # exe's command line is formatted as the script is written.
    $op = @{ Kind = 'CustomAction'; Name = $Name; Type = $type; Source = $ca.Source
             Target = if (($type -band 0x3F) -eq 34) { Format-InstallerText $ca.Target $Property } else { $ca.Target }
             Data = "$($Property[$Name])" }
    if ($type -band 0x300) {
        if (-not $Property['RollbackDisabled']) { if ($type -band 0x100) { $Tx.Rollback.Add($op) } else { $Tx.Commit.Add($op) } }
        return 0
    }
    $status = Invoke-CustomActionOp $op $Tx
    if ($status -and -not ($type -band 0x40)) {
        $Tx.Said.Add("MSI (s): CustomAction $Name returned actual error code $status (note this may not be 100% accurate if translation happened inside sandbox)")
        return $global:InstallFailure
    }
    0
}

# A deferred action run, as the script reaches it: its line in the log,
# as Windows Installer writes it, then the action; its status.
function Invoke-CustomActionOp {
    param($Op, $Tx)
    $Tx.Said.Add("MSI (s): Executing op: CustomActionSchedule(Action=$($Op.Name),ActionType=$($Op.Type),Source=$($Op.Source),Target=$($Op.Target),CustomActionData=$($Op.Data))")
    switch ($Op.Type -band 0x3F) {
        1 { return Invoke-TaskActionDll $Op.Target $Op.Data $Tx.Said }
        34 {
            # An exe's output goes nowhere; its exit status is the action's.
            $words = Split-CommandLine $Op.Target
            if ($words[0] -ne 'C:\Windows\system32\cmd.exe') { throw "not stood in: an exe action that runs $($words[0])" }
            $before = $global:LASTEXITCODE
            $argv = @($words | Select-Object -Skip 1)
            cmd.exe @argv | Out-Null
            $status = $global:LASTEXITCODE
            $global:LASTEXITCODE = $before
            return $status
        }
        default { throw "not stood in: a custom action of type $($Op.Type)" }
    }
}

# ---- Windows Installer: the task's DLL

# vnc-restart-task.dll (packaging/task_action.cpp) as the package's
# actions call it: its four functions, each with its CustomActionData
# (fields split at '|'), the task's file in Task Scheduler's store
# (STORE, C:\Windows\system32\Tasks\<name>) standing for whether the task
# is there, the saved copy a file beside the exe, and every line the DLL
# writes into the install log, in its words. The faults:
# RollbackDeletesTask, a rollback that deletes whatever task is there
# instead of putting the saved one back; RollbackFromDefinition, one that
# registers the package's definition instead of the saved copy.
function Invoke-TaskActionDll {
    param([string] $Entry, [string] $Data, $Said)
    $form = @{ ReplaceTask = 'STORE|SAVED|NOROLLBACK|COMMAND'; DeleteTask = 'STORE|SAVED|NOROLLBACK|COMMAND'
               RestoreTask = 'STORE|SAVED|CREATE|DELETE'; ForgetTask = 'SAVED' }[$Entry]
    if (-not $form) { throw "not stood in: the DLL's function $Entry" }
    $f = $Data.Split('|')
    if ($f.Count -ne $form.Split('|').Count) { Write-TaskActionLine $Said "the action's data is not $form"; return $global:InstallFailure }
    switch ($Entry) {
        'RestoreTask' {
            $saved = ConvertTo-HostPath $f[1]
            if (-not (Test-Path -LiteralPath $saved -PathType Leaf)) { Write-TaskActionLine $Said 'nothing was saved, so the task is left as it is'; return 0 }
            $restored = $true
            if ([IO.FileInfo]::new($saved).Length -ne 0 -and -not $Machine.Faults.RollbackDeletesTask) {
                Write-TaskActionLine $Said 'putting back the task as it was'
                $create = if ($Machine.Faults.RollbackFromDefinition) { $f[2].Replace($f[1], "$($global:InstallDir)vnc-restart-task.xml") } else { $f[2] }
                $restored = Invoke-TaskCommand $create $Said
            } elseif (Test-StoredTask $f[0]) {
                Write-TaskActionLine $Said 'there was no task before: deleting the one made since'
                $restored = Invoke-TaskCommand $f[3] $Said
            } else {
                Write-TaskActionLine $Said 'there was no task before, and there is none'
            }
            if (-not $restored) { Write-TaskActionLine $Said "the task could not be put back as it was; what it was is kept in $($f[1])"; return $global:InstallFailure }
            Microsoft.PowerShell.Management\Remove-Item -LiteralPath $saved -Force
            return 0
        }
        'ForgetTask' {
            $saved = ConvertTo-HostPath $f[0]
            Microsoft.PowerShell.Management\Remove-Item -LiteralPath $saved -Force -ErrorAction SilentlyContinue
            # After a removal the copy was all that kept the folder.
            Remove-EmptyFolder (Split-Path -Parent $saved)
            return 0
        }
    }
    # ReplaceTask and DeleteTask: the task as it is kept first, unless
    # rollback is disabled; with no task there, DeleteTask runs nothing.
    $deleting = $Entry -eq 'DeleteTask'
    $had = Test-StoredTask $f[0]
    if ($f[2] -eq '1') { Write-TaskActionLine $Said 'rollback is disabled, so the task as it is now is not saved' }
    else { $had = Save-StoredTask $f[0] $f[1] $Said }
    if ($deleting -and -not $had) { Write-TaskActionLine $Said 'no task is registered under this name: nothing to delete'; return 0 }
    if (Invoke-TaskCommand $f[3] $Said) { return 0 }
    Write-TaskActionLine $Said $(if ($deleting) { 'schtasks did not delete the task, so the removal fails and is rolled back' }
                                 else { 'schtasks did not register the task, so the install fails and is rolled back' })
    $global:InstallFailure
}

# A line of the DLL's in the install log. The fault QuietRegistration:
# none, as an exe action leaves its exit code alone there.
function Write-TaskActionLine {
    param($Said, [string] $Text)
    if (-not $Machine.Faults.QuietRegistration) { $Said.Add("vnc-restart task: $Text") }
}

function Get-StoredTaskName {
    param([string] $Store)
    if ($Store -notmatch '^C:\\Windows\\system32\\Tasks\\([^\\]+)$') { throw "not stood in: a task's file at $Store" }
    $Matches[1].ToLowerInvariant()
}

function Test-StoredTask {
    param([string] $Store)
    $Machine.Tasks.ContainsKey((Get-StoredTaskName $Store))
}

# The task as Task Scheduler keeps it, into SAVED as UTF-16 with its
# mark; an empty SAVED where there is none. Whether there was one.
function Save-StoredTask {
    param([string] $Store, [string] $Saved, $Said)
    $path = ConvertTo-HostPath $Saved
    Microsoft.PowerShell.Management\Remove-Item -LiteralPath $path -Force -ErrorAction SilentlyContinue
    $folder = Split-Path -Parent $path
    if (-not (Test-Path -LiteralPath $folder)) { Microsoft.PowerShell.Management\New-Item -ItemType Directory -Path $folder | Out-Null }
    $task = $Machine.Tasks[(Get-StoredTaskName $Store)]
    if ($task) {
        [IO.File]::WriteAllText($path, $task.Xml, [Text.UnicodeEncoding]::new($false, $true))
        Write-TaskActionLine $Said "saved the task as it is now, into $Saved"
    } else {
        [IO.File]::WriteAllBytes($path, [byte[]] @())
        Write-TaskActionLine $Said "no task is registered now; saved that, into $Saved"
    }
    [bool] $task
}

# A command line the DLL runs (schtasks, by its full path), said as it
# says it: the line, then its status and all it printed. Whether it
# ended with 0.
function Invoke-TaskCommand {
    param([string] $Command, $Said)
    Write-TaskActionLine $Said "running $Command"
    $words = Split-CommandLine $Command
    if ($words[0] -ne 'C:\Windows\system32\schtasks.exe') { throw "not stood in: the task's actions running $($words[0])" }
    $ran = Invoke-Schtask @($words | Select-Object -Skip 1)
    $printed = @($ran.Lines) -join "`n"
    Write-TaskActionLine $Said ("it ended with $($ran.Exit)" + $(if ($printed) { "; it printed:`n$printed" } else { ', and printed nothing' }))
    $ran.Exit -eq 0
}

# ---- msiexec

# msiexec as Windows Installer runs this project's package: /i (a first
# install, a major upgrade over an older build, a maintenance run of the
# same product by its package or its ProductCode, a repair with
# REINSTALL), /x, /fa (which ignores the command line's properties);
# /qn, /norestart, /l*v LOG and PROPERTY=VALUE. Its sequence and custom
# actions are the package's (Invoke-InstallerSequence); a failure rolls
# the transaction back (the fault NoRollback: nothing rolled back, as
# Wine leaves a failed repair).
function Invoke-WindowsInstaller {
    param([string] $Line)
    $words = Split-CommandLine $Line
    $action = $null
    $target = $null
    $log = $null
    $quiet = $false
    $noRestart = $false
    $properties = New-PropertyTable
    for ($i = 0; $i -lt $words.Count; $i++) {
        $w = $words[$i]
        switch -Regex ($w) {
            '^/(i|x|fa)$' { $action = $w.Substring(1).ToLowerInvariant(); $target = $words[++$i]; continue }
            '^/qn$' { $quiet = $true; continue }
            '^/norestart$' { $noRestart = $true; continue }
            '^/l\*v$' { $log = $words[++$i]; continue }
            '^([A-Za-z_][A-Za-z0-9_.]*)=(.*)$' { $properties[$Matches[1]] = $Matches[2]; continue }
            default { throw "not stood in: msiexec $Line ($w)" }
        }
    }
    if (-not $action) { return 1639 }
    # With a user interface msiexec waits for someone to click; a runner
    # has no one.
    if (-not $quiet) { throw "msiexec $Line has no /qn: its dialog would wait on the runner for someone to click" }
    # Under /qn Windows Installer restarts the machine by itself whenever
    # an installation ends needing a restart (a file in use, a pending
    # rename); whether this one would on a runner no one here can tell, so
    # the worst case is taken: the machine restarts, and the job with it.
    if (-not $noRestart) { throw "msiexec $Line without /norestart: under /qn Windows Installer restarts the machine itself when a restart is needed, and the runner's job ends with it" }
    $said = [System.Collections.Generic.List[string]]::new()
    $said.Add("=== Verbose logging started: $((Get-MachineTime).ToString('MM/dd/yyyy  HH:mm:ss', [cultureinfo]::InvariantCulture))  Build type: SHIP UNICODE 5.00.10011.00  Calling process: C:\Windows\system32\msiexec.exe ===")
    $said.Add("MSI (c) (A4:B8): Command Line: $Line")
    $exit = Invoke-InstallerAction $action $target $properties $said
    $said.Add("MSI (s) (C0:D4): Windows Installer ended. Installation success or error status: $exit.")
    $said.Add('=== Verbose logging stopped ===')
    if ($log) { [IO.File]::WriteAllLines((Get-HostPath $log), $said, [Text.UnicodeEncoding]::new($false, $true)) }
    $exit
}

# What the command line asks of which package: the kind of run, its
# properties, the package (a product's cached one, or the one given),
# and its status.
function Invoke-InstallerAction {
    param([string] $Action, [string] $Target, [hashtable] $Properties, [System.Collections.Generic.List[string]] $Said)
    $product = $null
    $package = $null
    $source = $null
    if ($Target -match '^\{[0-9A-Fa-f-]{36}\}$') {
        $product = $Machine.Products[$Target.ToUpperInvariant()]
    } else {
        $source = Get-HostPath $Target
        $package = Read-Package $source
        if ($package -is [int]) { $Said.Add("MSI (c): Note: 1: 2203 2: $Target 3: -2147287038"); return $package }
        $product = $Machine.Products[$package.ProductCode]
    }
    if (-not $product -and ($Action -ne 'i' -or -not $package)) {
        $Said.Add("MSI (c): Product: $Target -- This action is only valid for products that are currently installed.")
        return 1605
    }
    switch ($Action) {
        'x' { $run = 'remove'; $given = $Properties.Clone(); $given['REMOVE'] = 'ALL'; $package = $product.Package }
        # /f takes its mode from its letters, and no property.
        'fa' { $run = 'maintenance'; $given = @{ REINSTALL = 'ALL'; REINSTALLMODE = 'a' }; $package = $product.Package }
        'i' {
            $given = $Properties
            if (-not $product) {
                $run = 'first'
                if (@(Get-Related $package.UpgradeCode | Where-Object { [version] $_.Version -gt [version] $package.ProductVersion })) {
                    # The package's LaunchCondition: no downgrade.
                    $Said.Add("MSI (s): Product: $($package.ProductName) -- A newer version of $($package.ProductName) is already installed.")
                    return $global:InstallFailure
                }
            } else {
                $run = if ($given['REMOVE'] -eq 'ALL') { 'remove' } else { 'maintenance' }
                $recache = "$($given['REINSTALLMODE'])" -match 'v'
                if ($package -and $package.PackageCode -ne $product.Package.PackageCode -and -not $recache) {
                    # Another package of the same product: only a re-cache
                    # (REINSTALLMODE's v) takes it.
                    $Said.Add("MSI (s): Product: $($package.ProductName) -- Another version of this product is already installed.")
                    return 1638
                }
                if ($recache -and -not $package) {
                    $package = Read-Package $product.Source
                    if ($package -is [int]) { $Said.Add("MSI (s): The installation source for this product is not available: $($product.Source)"); return 1612 }
                }
                if (-not $package) { $package = $product.Package }
            }
        }
    }
    $Said.Add("MSI (c): ******* Product: $Target")
    $tx = New-InstallerTransaction $Said
    $status = Invoke-InstallerSequence $package $run (New-InstallerProperty $given) $tx $source
    $what = @{ first = 'Installation'; maintenance = 'Configuration'; remove = 'Removal' }[$run]
    if ($status) {
        $Said.Add('MSI (s): Action ended: InstallFinalize. Return value 3.')
        if (-not $Machine.Faults.NoRollback) { Invoke-Rollback $tx }
        $Said.Add("MSI (s): Product: $($package.ProductName) -- $what failed.")
        return $global:InstallFailure
    }
    Complete-InstallerTransaction $tx
    $Said.Add("MSI (s): Product: $($package.ProductName) -- $what completed successfully.")
    0
}

if (-not ('StandInStringList' -as [type])) {
    # Windows Installer's StringList: Count, Item(i), and enumerated (a
    # function's output, @(...), foreach) as its strings.
    Add-Type -TypeDefinition @'
public sealed class StandInStringList : System.Collections.IEnumerable {
    private readonly string[] items;
    public StandInStringList(string[] items) { this.items = items; }
    public int Count { get { return items.Length; } }
    public string Item(int index) { return items[index]; }
    public System.Collections.IEnumerator GetEnumerator() { return items.GetEnumerator(); }
}
'@
}

# Windows Installer's automation object (learn.microsoft.com: Installer
# object, RelatedProducts, ProductInfo, StringList); anything else is made
# as usual.
function global:New-Object {
    [CmdletBinding(DefaultParameterSetName = 'Net')]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Net')] [string] $TypeName,
        [Parameter(Position = 1, ParameterSetName = 'Net')] [Alias('Args')] [object[]] $ArgumentList,
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Com')] [string] $ComObject,
        [Parameter(ParameterSetName = 'Com')] [switch] $Strict,
        [System.Collections.IDictionary] $Property
    )
    if ($PSCmdlet.ParameterSetName -eq 'Net') { return Microsoft.PowerShell.Utility\New-Object @PSBoundParameters }
    if ($ComObject -ne 'WindowsInstaller.Installer') { throw "not stood in: New-Object -ComObject $ComObject" }
    $installer = [pscustomobject]@{ Machine = $Machine.Root }
    $installer | Add-Member -MemberType ScriptMethod -Name RelatedProducts -Value {
        param([string] $UpgradeCode)
        , [StandInStringList]::new([string[]] @(Get-Related $UpgradeCode | ForEach-Object { $_.Code }))
    }
    $installer | Add-Member -MemberType ScriptMethod -Name ProductInfo -Value {
        param([string] $Product, [string] $Attribute)
        $p = $Machine.Products[$Product]
        # The COM error Windows Installer raises for a product it does not
        # know, or an attribute it has not.
        if (-not $p -or $Attribute -notin 'VersionString', 'ProductName') { throw 'ProductInfo,Product,Attribute' }
        if ($Attribute -eq 'VersionString') { $p.Version } else { $p.Name }
    }
    $installer
}

# Start-Process, for msiexec: its exit status on the object -PassThru
# gives, once -Wait has waited for it.
function global:Start-Process {
    [CmdletBinding(DefaultParameterSetName = 'Default')]
    param(
        [Parameter(Mandatory, Position = 0)] [Alias('PSPath')] [string] $FilePath,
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
        [System.Diagnostics.ProcessWindowStyle] $WindowStyle,
        [switch] $Wait,
        [Parameter(ParameterSetName = 'Default')] [switch] $UseNewEnvironment
    )
    if ($FilePath -notmatch '^msiexec(\.exe)?$') { throw "not stood in: Start-Process $FilePath" }
    $line = $ArgumentList -join ' '
    if (-not $Wait) {
        # Still running when the caller goes on; done a while later.
        Add-Due 30 'Install' @{ Line = $line }
        if ($PassThru) { [pscustomobject]@{ ProcessName = 'msiexec'; HasExited = $false; ExitCode = $null } }
        return
    }
    $code = Invoke-WindowsInstaller $line
    if ($PassThru) { [pscustomobject]@{ ProcessName = 'msiexec'; HasExited = $true; ExitCode = $code } }
}

# ---- Task Scheduler

$global:TaskNamespace = 'http://schemas.microsoft.com/windows/2004/02/mit/task'
$global:TaskBoolean = 'true|false'
$global:TaskDuration = '-?P(?!$)(\d+Y)?(\d+M)?(\d+W)?(\d+D)?(T(?=\d)(\d+H)?(\d+M)?(\d+(\.\d+)?S)?)?'
$global:TaskDateTime = '\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})?'
# Each element's children, or the pattern its value matches: the Task
# Scheduler schema as learn.microsoft.com documents it ("Task Scheduler
# Schema Elements"), as tests/deploy/test_task.py reads the definition.
$global:TaskSchema = @{
    Task = 'RegistrationInfo', 'Triggers', 'Settings', 'Data', 'Principals', 'Actions'
    RegistrationInfo = 'URI', 'SecurityDescriptor', 'Source', 'Date', 'Author', 'Version', 'Description', 'Documentation'
    Triggers = 'BootTrigger', 'RegistrationTrigger', 'IdleTrigger', 'TimeTrigger', 'EventTrigger', 'LogonTrigger', 'SessionStateChangeTrigger', 'CalendarTrigger'
    CalendarTrigger = 'Enabled', 'StartBoundary', 'EndBoundary', 'Repetition', 'ExecutionTimeLimit', 'RandomDelay', 'ScheduleByDay', 'ScheduleByWeek', 'ScheduleByMonth', 'ScheduleByMonthDayOfWeek'
    ScheduleByDay = @('DaysInterval')
    Principals = @('Principal')
    Principal = 'UserId', 'LogonType', 'GroupId', 'DisplayName', 'RunLevel', 'ProcessTokenSidType', 'RequiredPrivileges'
    Settings = 'AllowStartOnDemand', 'RestartOnFailure', 'MultipleInstancesPolicy', 'DisallowStartIfOnBatteries', 'StopIfGoingOnBatteries',
               'AllowHardTerminate', 'StartWhenAvailable', 'NetworkProfileName', 'RunOnlyIfNetworkAvailable', 'WakeToRun', 'Enabled', 'Hidden',
               'DeleteExpiredTaskAfter', 'IdleSettings', 'NetworkSettings', 'ExecutionTimeLimit', 'Priority', 'RunOnlyIfIdle',
               'UseUnifiedSchedulingEngine', 'DisallowStartOnRemoteAppSession'
    Actions = 'Exec', 'ComHandler', 'SendEmail', 'ShowMessage'
    Exec = 'Command', 'Arguments', 'WorkingDirectory'
}
$global:TaskValue = @{
    Description = '(?s).*'; Author = '(?s).*'; Version = '.*'; Date = $TaskDateTime; URI = '.*'; Source = '.*'; Documentation = '(?s).*'
    StartBoundary = $TaskDateTime; EndBoundary = $TaskDateTime; RandomDelay = $TaskDuration; DaysInterval = '[1-9]\d*'
    UserId = '\S.*'; GroupId = '\S.*'; DisplayName = '.*'; LogonType = 'S4U|Password|InteractiveToken|InteractiveTokenOrPassword|ServiceAccount'
    RunLevel = 'LeastPrivilege|HighestAvailable'
    AllowStartOnDemand = $TaskBoolean; DisallowStartIfOnBatteries = $TaskBoolean; StopIfGoingOnBatteries = $TaskBoolean
    AllowHardTerminate = $TaskBoolean; StartWhenAvailable = $TaskBoolean; RunOnlyIfNetworkAvailable = $TaskBoolean; WakeToRun = $TaskBoolean
    Enabled = $TaskBoolean; Hidden = $TaskBoolean; RunOnlyIfIdle = $TaskBoolean
    ExecutionTimeLimit = $TaskDuration; DeleteExpiredTaskAfter = $TaskDuration; Priority = '10|[0-9]'
    MultipleInstancesPolicy = 'Parallel|Queue|IgnoreNew|StopExisting'
    Command = '\S.*'; Arguments = '.*'; WorkingDirectory = '\S.*'
}

# Whether Task Scheduler takes a definition: $null, or what schtasks
# prints for its refusal, in schtasks' words: "ERROR: The task XML ..."
# and the place "(line,column):Element:value".
function Test-TaskDefinition {
    param([string] $Text)
    # Both schtasks /XML and Register-ScheduledTask -Xml hand Task
    # Scheduler the text as UTF-16; a declaration naming another encoding
    # cannot be switched to.
    if ($Text -match '^\s*<\?xml[^>]*encoding\s*=\s*["'']([^"'']+)' -and $Matches[1] -notmatch '^(utf-16|unicode)$') {
        return "ERROR: The task XML is malformed.`n(1,$($Matches[0].Length + 1))::ERROR: unable to switch the encoding"
    }
    try {
        $doc = [System.Xml.Linq.XDocument]::Parse($Text, [System.Xml.Linq.LoadOptions]::SetLineInfo)
    } catch [System.Xml.XmlException] {
        return "ERROR: The task XML is malformed.`n($($_.Exception.LineNumber),$($_.Exception.LinePosition))::ERROR: incorrect document syntax"
    }
    $where = { param($node) $info = [System.Xml.IXmlLineInfo] $node; "($($info.LineNumber),$($info.LinePosition))" }
    if ($doc.Root.Name.NamespaceName -ne $global:TaskNamespace) {
        return "ERROR: The task XML contains an element or attribute from an unexpected namespace.`n$(& $where $doc.Root):$($doc.Root.Name.LocalName):$($doc.Root.Name.NamespaceName)"
    }
    $stack = [System.Collections.Stack]::new()
    $stack.Push($doc.Root)
    while ($stack.Count) {
        $node = $stack.Pop()
        $name = $node.Name.LocalName
        $children = $global:TaskSchema[$name]
        if ($children) {
            foreach ($child in $node.Elements()) {
                if ($child.Name.NamespaceName -ne $global:TaskNamespace -or $child.Name.LocalName -notin $children) {
                    return "ERROR: The task XML contains an unexpected node.`n$(& $where $child):$($child.Name.LocalName):"
                }
                $stack.Push($child)
            }
        } elseif ($global:TaskValue.ContainsKey($name)) {
            $value = $node.Value.Trim()
            if ($node.HasElements -or $value -notmatch "^($($global:TaskValue[$name]))$") {
                return "ERROR: The task XML contains a value which is incorrectly formatted or out of range.`n$(& $where $node):$($name):$value"
            }
        }
    }
    if (-not $doc.Root.Element([System.Xml.Linq.XName]::Get('Actions', $global:TaskNamespace))) {
        return "ERROR: The task XML is missing a required element or attribute.`n$(& $where $doc.Root):Actions:"
    }
    $null
}

# A task as Task Scheduler stores it, and gives it back to
# Export-ScheduledTask: the definition, its URI added, declared UTF-16.
# (What the real export adds or drops beside that is the Windows job's to
# show: its Task step compares the exports of each recipe's task.)
function ConvertTo-StoredTask {
    param([string] $Name, [string] $Text)
    $doc = [System.Xml.Linq.XDocument]::Parse($Text)
    $xname = { param($local) [System.Xml.Linq.XName]::Get($local, $global:TaskNamespace) }
    $info = $doc.Root.Element((& $xname 'RegistrationInfo'))
    if (-not $info) { $info = [System.Xml.Linq.XElement]::new((& $xname 'RegistrationInfo')); $doc.Root.AddFirst($info) }
    $uri = $info.Element((& $xname 'URI'))
    if ($uri) { $uri.Value = "\$Name" } else { $info.Add([System.Xml.Linq.XElement]::new((& $xname 'URI'), "\$Name")) }
    "<?xml version=`"1.0`" encoding=`"UTF-16`"?>`r`n" + $doc.Root.ToString()
}

# Registers a task: $null, or the refusal in schtasks' words.
function Register-Task {
    param([string] $Name, [string] $Text, [bool] $Replace)
    $why = Test-TaskDefinition $Text
    if ($why) { return $why }
    $old = $Machine.Tasks[$Name.ToLowerInvariant()]
    if ($old -and -not $Replace) { return 'ERROR: Cannot create a file when that file already exists.' }
    $Machine.Tasks[$Name.ToLowerInvariant()] = @{ Name = $Name; Xml = ConvertTo-StoredTask $Name $Text; LastRunTime = $null
                                                  LastTaskResult = [uint32] 267011; Running = $false }
    $null
}

# schtasks.exe (learn.microsoft.com, schtasks create and delete): its
# lines and its exit status.
function Invoke-Schtask {
    param([string[]] $Argument)
    $a = @($Argument)
    $verb = "$($a[0])".ToLowerInvariant()
    $options = @{}
    for ($i = 1; $i -lt $a.Count; $i++) {
        switch -Regex ($a[$i]) {
            '^/f$' { $options.F = $true; continue }
            '^/(tn|xml)$' { $option = $a[$i].Substring(1).ToUpperInvariant(); $options[$option] = $a[++$i]; continue }
            default { return @{ Exit = 1; Lines = @("ERROR: Invalid argument/option - '$($a[$i])'.", 'Type "SCHTASKS /?" for usage.'); Error = $true } }
        }
    }
    switch ($verb) {
        '/create' {
            if (-not $options.TN -or -not $options.XML) { throw "not stood in: schtasks $($a -join ' ')" }
            $file = ConvertTo-HostPath $options.XML (Get-Location).ProviderPath
            if (-not (Test-Path -LiteralPath $file -PathType Leaf)) { return @{ Exit = 1; Lines = @('ERROR: The system cannot find the file specified.'); Error = $true } }
            $why = Register-Task $options.TN ([IO.File]::ReadAllText($file)) ([bool] $options.F)
            if ($why) { return @{ Exit = 1; Lines = @($why -split "`n"); Error = $true } }
            @{ Exit = 0; Lines = @("SUCCESS: The scheduled task `"$($options.TN)`" has successfully been created.") }
        }
        '/delete' {
            # Without /F it asks, and waits for an answer.
            if (-not $options.F) { throw "not stood in: schtasks /Delete without /F asks for confirmation" }
            if (-not $Machine.Tasks.ContainsKey("$($options.TN)".ToLowerInvariant())) { return @{ Exit = 1; Lines = @('ERROR: The system cannot find the file specified.'); Error = $true } }
            $Machine.Tasks.Remove("$($options.TN)".ToLowerInvariant())
            @{ Exit = 0; Lines = @("SUCCESS: The scheduled task `"$($options.TN)`" was successfully deleted.") }
        }
        default { throw "not stood in: schtasks $($a -join ' ')" }
    }
}

# schtasks.exe: its SUCCESS: line on standard output, its ERROR: lines
# on standard error, 0 or 1.
function global:schtasks.exe {
    $ran = Invoke-Schtask $args
    if ($ran.Error) { Write-Stderr $ran.Lines } else { $ran.Lines }
    $global:LASTEXITCODE = $ran.Exit
}

function Write-TaskNotFound {
    param($Cmdlet, [string] $TaskName)
    $record = [System.Management.Automation.ErrorRecord]::new(
        [System.Exception]::new("No MSFT_ScheduledTask objects found with property 'TaskName' equal to '$TaskName'.  Verify the value of the property and retry."),
        'CmdletizationQuery_NotFound_TaskName,Get-ScheduledTask', 'ObjectNotFound', $TaskName)
    $Cmdlet.WriteError($record)
}

function Get-TaskRecord {
    param([string] $Name)
    Update-Machine
    $Machine.Tasks["$Name".ToLowerInvariant()]
}

# The task a cmdlet is given, by name or as an object; one that is not
# there is the cmdlet's error.
function Find-Task {
    param($Cmdlet, [string] $TaskName, $InputObject)
    if ($InputObject) { $TaskName = $InputObject.TaskName }
    $task = Get-TaskRecord $TaskName
    if (-not $task) { Write-TaskNotFound $Cmdlet $TaskName }
    $task
}

# The ScheduledTasks module's cmdlets (Windows PowerShell 5.1): a task's
# MSFT_ScheduledTask, its info, its definition; a task that is not there
# is the CDXML cmdlet's non-terminating "No MSFT_ScheduledTask objects
# found" error.
function global:Get-ScheduledTask {
    [CmdletBinding(DefaultParameterSetName = 'TaskPath')]
    param(
        [Parameter(Position = 0, ParameterSetName = 'TaskPath')] [string[]] $TaskName,
        [Parameter(Position = 1, ParameterSetName = 'TaskPath')] [string[]] $TaskPath,
        [object[]] $CimSession, [int] $ThrottleLimit, [switch] $AsJob
    )
    if (-not $TaskName) { throw 'not stood in: Get-ScheduledTask without -TaskName' }
    foreach ($name in $TaskName) {
        $task = Get-TaskRecord $name
        if (-not $task) { Write-TaskNotFound $PSCmdlet $name; continue }
        [pscustomobject]@{ TaskName = $task.Name; TaskPath = '\'; State = if ($task.Running) { 'Running' } else { 'Ready' } }
    }
}

function global:Get-ScheduledTaskInfo {
    [CmdletBinding(DefaultParameterSetName = 'TaskName')]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'TaskName')] [string] $TaskName,
        [Parameter(Position = 1, ParameterSetName = 'TaskName')] [string] $TaskPath,
        [Parameter(Mandatory, ValueFromPipeline, ParameterSetName = 'InputObject')] [object] $InputObject,
        [object[]] $CimSession, [int] $ThrottleLimit, [switch] $AsJob
    )
    $task = Find-Task $PSCmdlet $TaskName $InputObject
    if (-not $task) { return }
    # A task that has not run: 267011 (SCHED_S_TASK_HAS_NOT_RUN), and a
    # last run time of 30 November 1999.
    [pscustomobject]@{
        TaskName = $task.Name; TaskPath = '\'
        LastRunTime = if ($task.LastRunTime) { $task.LastRunTime.ToLocalTime() } else { [datetime] '1999-11-30' }
        LastTaskResult = [uint32] $task.LastTaskResult
        NextRunTime = (Get-MachineTime).Date.AddDays(1).AddHours(4); NumberOfMissedRuns = [uint32] 0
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
    $task = Find-Task $PSCmdlet $TaskName $InputObject
    if (-not $task) { return }
    $task.Xml
}

# The task's action run as Task Scheduler runs it, as SYSTEM (whose
# %ProgramFiles% is the 64-bit folder): a program that is not there ends
# the run at once with 0x80070002; vnc-restart.exe does what it does
# (sc query uvnc_service; if running, stop, 2 s, start; otherwise start;
# 1060 when there is no such service), the service answering in its own
# time.
function global:Start-ScheduledTask {
    [CmdletBinding(DefaultParameterSetName = 'TaskName')]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'TaskName')] [string] $TaskName,
        [Parameter(Position = 1, ParameterSetName = 'TaskName')] [string] $TaskPath,
        [Parameter(Mandatory, ValueFromPipeline, ParameterSetName = 'InputObject')] [object] $InputObject,
        [object[]] $CimSession, [int] $ThrottleLimit, [switch] $AsJob
    )
    $task = Find-Task $PSCmdlet $TaskName $InputObject
    if (-not $task) { return }
    # MultipleInstancesPolicy IgnoreNew: a second start while one runs.
    if ($task.Running) { return }
    $command = ([xml] $task.Xml).Task.Actions.Exec.Command
    $program = ConvertTo-HostPath ($command -ireplace '%ProgramFiles%', 'C:\Program Files')
    $task.Running = $true
    $task.LastRunTime = $Machine.Now
    $task.LastTaskResult = [uint32] 267009
    if (-not (Test-Path -LiteralPath $program -PathType Leaf)) { Add-Due 0 'TaskEnd' @{ Name = $task.Name.ToLowerInvariant(); Result = 2147942402 }; return }
    if ((Split-Path -Leaf $program) -ne 'vnc-restart.exe') { throw "not stood in: a task that runs $command" }
    $service = $Machine.Services['uvnc_service']
    if (-not $service) { Add-Due 0.1 'TaskEnd' @{ Name = $task.Name.ToLowerInvariant(); Result = 1060 }; return }
    $start = 0.1
    # The fault RestartLeavesService: a program that ends with 0 and
    # restarts nothing.
    if (-not $Machine.Faults.RestartLeavesService) {
        if ($service.Status -eq 'Running') {
            Add-Due 0.1 'ServiceState' @{ Name = 'uvnc_service'; State = 'StopPending' }
            Add-Due 0.3 'ServiceState' @{ Name = 'uvnc_service'; State = 'Stopped' }
            $start = 2.3
        }
        Add-Due $start 'ServiceState' @{ Name = 'uvnc_service'; State = 'StartPending' }
        Add-Due ($start + 0.4) 'ServiceState' @{ Name = 'uvnc_service'; State = 'Running' }
    }
    Add-Due ($start + 0.2) 'TaskEnd' @{ Name = $task.Name.ToLowerInvariant(); Result = 0 }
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
    if ($PSCmdlet.ParameterSetName -eq 'Principal') { $Xml = ConvertTo-TaskDefinition $Action $Trigger $Principal $Settings $Description }
    elseif ($PSCmdlet.ParameterSetName -ne 'Xml') { throw "not stood in: Register-ScheduledTask by $($PSCmdlet.ParameterSetName)" }
    $why = Register-Task $TaskName $Xml ([bool] $Force)
    if ($why) {
        # The cmdlet's error carries Task Scheduler's words without
        # schtasks' "ERROR: ".
        $record = [System.Management.Automation.ErrorRecord]::new([System.Exception]::new(($why -replace '^ERROR: ', '')),
            'HRESULT 0x80041318,Register-ScheduledTask', 'NotSpecified', $TaskName)
        return $PSCmdlet.WriteError($record)
    }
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
    foreach ($name in $TaskName) {
        # As the cmdlet does: it asks, and a session that cannot ask fails.
        if (-not $PSCmdlet.ShouldProcess($name, 'Unregister')) { continue }
        if (-not (Get-TaskRecord $name)) { Write-TaskNotFound $PSCmdlet $name; continue }
        $Machine.Tasks.Remove($name.ToLowerInvariant())
    }
}

# The task objects of the ScheduledTasks module's New-* cmdlets, for the
# recipe of 1.2.0, which built its task in code; Register-ScheduledTask
# stores them as the task definition Task Scheduler would write.
function global:New-ScheduledTaskAction {
    [CmdletBinding()]
    param(
        [Parameter(Mandatory, Position = 0)] [string] $Execute, [Parameter(Position = 1)] [string] $Argument,
        [Parameter(Position = 2)] [string] $WorkingDirectory, [string] $Id,
        [object[]] $CimSession, [int] $ThrottleLimit, [switch] $AsJob
    )
    [pscustomobject]@{ Execute = $Execute; Arguments = $Argument; WorkingDirectory = $WorkingDirectory }
}

function global:New-ScheduledTaskTrigger {
    [CmdletBinding()]
    param(
        [Parameter(Mandatory, ParameterSetName = 'Daily')] [switch] $Daily,
        [Parameter(Mandatory, ParameterSetName = 'Once')] [switch] $Once,
        [Parameter(Mandatory, ParameterSetName = 'Daily')] [Parameter(Mandatory, ParameterSetName = 'Once')] [datetime] $At,
        [Parameter(ParameterSetName = 'Daily')] [uint32] $DaysInterval = 1,
        [timespan] $RandomDelay,
        [object[]] $CimSession, [int] $ThrottleLimit, [switch] $AsJob
    )
    if (-not $Daily) { throw 'not stood in: New-ScheduledTaskTrigger other than -Daily' }
    # Its start boundary: the day it was made, at that local time, with
    # that day's UTC offset ("Synchronize across time zones" ticked).
    $today = (Get-MachineTime).Date.Add($At.TimeOfDay)
    $offset = [System.TimeZoneInfo]::Local.GetUtcOffset($today)
    [pscustomobject]@{ StartBoundary = $today.ToString('yyyy-MM-ddTHH:mm:ss') + ('{0}{1:hh\:mm}' -f $(if ($offset -lt [timespan]::Zero) { '-' } else { '+' }), $offset)
                       DaysInterval = $DaysInterval }
}

function global:New-ScheduledTaskPrincipal {
    [CmdletBinding(DefaultParameterSetName = 'User')]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'User')] [string] $UserId,
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Group')] [string] $GroupId,
        [Parameter(ParameterSetName = 'User')] [ValidateSet('None', 'Password', 'S4U', 'Interactive', 'Group', 'ServiceAccount', 'InteractiveOrPassword')] [string] $LogonType,
        [ValidateSet('Limited', 'Highest')] [string] $RunLevel, [string] $Id, [string] $ProcessTokenSidType, [string[]] $RequiredPrivilege,
        [object[]] $CimSession, [int] $ThrottleLimit, [switch] $AsJob
    )
    $sid = if ($UserId -in 'SYSTEM', 'NT AUTHORITY\SYSTEM', 'S-1-5-18') { 'S-1-5-18' } else { $UserId }
    [pscustomobject]@{ UserId = $sid; RunLevel = if ($RunLevel -eq 'Highest') { 'HighestAvailable' } else { 'LeastPrivilege' } }
}

function global:New-ScheduledTaskSettingsSet {
    [CmdletBinding()]
    param(
        [switch] $AllowStartIfOnBatteries, [switch] $DontStopIfGoingOnBatteries, [timespan] $ExecutionTimeLimit,
        [ValidateSet('Parallel', 'Queue', 'IgnoreNew')] [string] $MultipleInstances, [switch] $StartWhenAvailable, [switch] $Hidden,
        [switch] $WakeToRun, [int] $Priority, [int] $RestartCount, [timespan] $RestartInterval, [switch] $RunOnlyIfIdle,
        [switch] $RunOnlyIfNetworkAvailable, [switch] $Disable, [switch] $DisallowDemandStart, [switch] $DisallowHardTerminate,
        [switch] $DontStopOnIdleEnd, [timespan] $IdleDuration, [timespan] $IdleWaitTimeout, [timespan] $DeleteExpiredTaskAfter,
        [string] $Compatibility, [object[]] $CimSession, [int] $ThrottleLimit, [switch] $AsJob
    )
    [pscustomobject]@{
        DisallowStartIfOnBatteries = -not $AllowStartIfOnBatteries; StopIfGoingOnBatteries = -not $DontStopIfGoingOnBatteries
        ExecutionTimeLimit = if ($PSBoundParameters.ContainsKey('ExecutionTimeLimit')) { [System.Xml.XmlConvert]::ToString($ExecutionTimeLimit) } else { 'PT72H' }
        MultipleInstancesPolicy = if ($MultipleInstances) { $MultipleInstances } else { 'IgnoreNew' }
        StartWhenAvailable = [bool] $StartWhenAvailable; Hidden = [bool] $Hidden; WakeToRun = [bool] $WakeToRun; Enabled = -not $Disable
    }
}

function ConvertTo-TaskDefinition {
    param($Action, $Trigger, $Principal, $Settings, [string] $Description)
    $low = { param($b) "$b".ToLowerInvariant() }
    $s = $Settings
    @"
<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="$global:TaskNamespace">
  <RegistrationInfo><Description>$Description</Description></RegistrationInfo>
  <Triggers><CalendarTrigger><StartBoundary>$($Trigger[0].StartBoundary)</StartBoundary><Enabled>true</Enabled><ScheduleByDay><DaysInterval>$($Trigger[0].DaysInterval)</DaysInterval></ScheduleByDay></CalendarTrigger></Triggers>
  <Principals><Principal id="Author"><UserId>$($Principal.UserId)</UserId><RunLevel>$($Principal.RunLevel)</RunLevel></Principal></Principals>
  <Settings><MultipleInstancesPolicy>$($s.MultipleInstancesPolicy)</MultipleInstancesPolicy><DisallowStartIfOnBatteries>$(& $low $s.DisallowStartIfOnBatteries)</DisallowStartIfOnBatteries><StopIfGoingOnBatteries>$(& $low $s.StopIfGoingOnBatteries)</StopIfGoingOnBatteries><AllowHardTerminate>true</AllowHardTerminate><StartWhenAvailable>$(& $low $s.StartWhenAvailable)</StartWhenAvailable><AllowStartOnDemand>true</AllowStartOnDemand><Enabled>$(& $low $s.Enabled)</Enabled><Hidden>$(& $low $s.Hidden)</Hidden><WakeToRun>$(& $low $s.WakeToRun)</WakeToRun><ExecutionTimeLimit>$($s.ExecutionTimeLimit)</ExecutionTimeLimit><Priority>7</Priority></Settings>
  <Actions Context="Author"><Exec><Command>$($Action[0].Execute)</Command></Exec></Actions>
</Task>
"@
}

# ---- services

# uvnc_service's state changes; the test service (fixture_service.exe)
# appends "start <seconds>" and "stop <seconds>" to the log its one
# argument names, as tests/fixtures/fixture_service.cpp does.
function Set-ServiceState {
    param([string] $Name, [string] $State)
    $service = $Machine.Services[$Name.ToLowerInvariant()]
    if (-not $service) { return }
    $was = $service.Status
    $service.Status = $State
    $words = Split-CommandLine $service.BinPath
    $note = $null
    if ($State -eq 'Running' -and $was -ne 'Running') {
        $service.ProcessId = $Machine.NextPid
        $service.Started = $Machine.Now
        $Machine.NextPid += 124
        $note = 'start'
    } elseif ($State -eq 'Stopped') {
        if ($was -ne 'Stopped') { $note = 'stop' }
        $service.ProcessId = 0
    }
    if ($note -and $words.Count -gt 1 -and (Split-Path -Leaf $words[0]) -eq 'fixture_service.exe') {
        $seconds = ($Machine.Now - [datetime]::new(1601, 1, 1, 0, 0, 0, [DateTimeKind]::Utc)).TotalSeconds
        [IO.File]::AppendAllText((ConvertTo-HostPath $words[1]), ('{0} {1:F7}' -f $note, $seconds) + "`n")
    }
}

# sc create: "[SC] CreateService SUCCESS", or FAILED 1073 for a name
# taken, as sc prints them.
function global:sc.exe {
    $a = @($args)
    # sc's own syntax: "option= value" as two arguments.
    if ($a[0] -ne 'create' -or $a.Count -lt 4) { throw "not stood in: sc $($a -join ' ')" }
    $name = $a[1]
    $options = @{}
    for ($i = 2; $i -lt $a.Count; $i += 2) { $options[$a[$i].ToLowerInvariant()] = $a[$i + 1] }
    if ($Machine.Services.ContainsKey($name.ToLowerInvariant())) {
        '[SC] CreateService FAILED 1073:', '', 'The specified service already exists.', ''
        $global:LASTEXITCODE = 1073
        return
    }
    $mode = @{ 'demand' = 'Manual'; 'auto' = 'Auto'; 'disabled' = 'Disabled' }[$options['start=']]
    if (-not $options['binpath='] -or -not $mode) { throw "not stood in: sc $($a -join ' ')" }
    $Machine.Services[$name.ToLowerInvariant()] = @{ Name = $name; BinPath = $options['binpath=']; StartMode = $mode; Status = 'Stopped'; ProcessId = 0 }
    '[SC] CreateService SUCCESS'
    $global:LASTEXITCODE = 0
}

function Get-ServiceRecord {
    param($Cmdlet, [string] $Name)
    Update-Machine
    $service = $Machine.Services["$Name".ToLowerInvariant()]
    if (-not $service) {
        $record = [System.Management.Automation.ErrorRecord]::new(
            [System.Exception]::new("Cannot find any service with service name '$Name'."), 'NoServiceFoundForGivenName,Microsoft.PowerShell.Commands.GetServiceCommand', 'ObjectNotFound', $Name)
        $Cmdlet.WriteError($record)
    }
    $service
}

# The service cmdlets: Status by ServiceControllerStatus's names, the
# cmdlets' own errors for a service that is not there or cannot start.
function global:Get-Service {
    [CmdletBinding(DefaultParameterSetName = 'Default')]
    param(
        [Parameter(Position = 0, ParameterSetName = 'Default', ValueFromPipeline, ValueFromPipelineByPropertyName)] [Alias('ServiceName')] [string[]] $Name,
        [Parameter(Mandatory, ParameterSetName = 'DisplayName')] [string[]] $DisplayName,
        [Parameter(ParameterSetName = 'InputObject', ValueFromPipeline)] [object[]] $InputObject,
        [Parameter(ValueFromPipelineByPropertyName)] [Alias('Cn')] [string[]] $ComputerName,
        [Alias('DS')] [switch] $DependentServices, [Alias('SDO', 'ServicesDependedOn')] [switch] $RequiredServices,
        [string[]] $Include, [string[]] $Exclude
    )
    foreach ($n in $Name) {
        $service = Get-ServiceRecord $PSCmdlet $n
        if (-not $service) { continue }
        $object = [pscustomobject]@{ Name = $service.Name; ServiceName = $service.Name; DisplayName = $service.Name; Status = $service.Status }
        # ServiceController.Refresh(): the state read again.
        $object | Add-Member -MemberType ScriptMethod -Name Refresh -Value {
            Update-Machine
            $this.Status = $Machine.Services[$this.Name.ToLowerInvariant()].Status
        }
        $object
    }
}

function global:Start-Service {
    [CmdletBinding(DefaultParameterSetName = 'InputObject', SupportsShouldProcess)]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'InputObject', ValueFromPipeline)] [object[]] $InputObject,
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Default', ValueFromPipeline, ValueFromPipelineByPropertyName)] [Alias('ServiceName')] [string[]] $Name,
        [Parameter(Mandatory, ParameterSetName = 'DisplayName')] [string[]] $DisplayName,
        [switch] $PassThru, [string[]] $Include, [string[]] $Exclude
    )
    foreach ($n in $Name) {
        $service = Get-ServiceRecord $PSCmdlet $n
        if (-not $service -or $service.Status -eq 'Running') { continue }
        $exe = ConvertTo-HostPath (Split-CommandLine $service.BinPath)[0]
        if (-not (Test-Path -LiteralPath $exe -PathType Leaf)) {
            $record = [System.Management.Automation.ErrorRecord]::new(
                [System.InvalidOperationException]::new("Service '$n ($n)' cannot be started due to the following error: Cannot start service $n on computer '.'."),
                'CouldNotStartService,Microsoft.PowerShell.Commands.StartServiceCommand', 'OpenError', $n)
            $PSCmdlet.WriteError($record)
            continue
        }
        # Start-Service waits until the service runs.
        Set-ServiceState $n 'Running'
    }
}

function global:Stop-Service {
    [CmdletBinding(DefaultParameterSetName = 'InputObject', SupportsShouldProcess)]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'InputObject', ValueFromPipeline)] [object[]] $InputObject,
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Default', ValueFromPipeline, ValueFromPipelineByPropertyName)] [Alias('ServiceName')] [string[]] $Name,
        [Parameter(Mandatory, ParameterSetName = 'DisplayName')] [string[]] $DisplayName,
        [switch] $Force, [switch] $NoWait, [switch] $PassThru, [string[]] $Include, [string[]] $Exclude
    )
    foreach ($n in $Name) {
        $service = Get-ServiceRecord $PSCmdlet $n
        if ($service) { Set-ServiceState $n 'Stopped' }
    }
}

# Win32_Service, for the one service the job asks about; Win32_Process
# for the process a service runs as, its CreationDate (which CIM hands
# back as a DateTime in the machine's local time).
function global:Get-CimInstance {
    [CmdletBinding(DefaultParameterSetName = 'ClassNameComputerSet')]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'ClassNameComputerSet')] [string] $ClassName,
        [Parameter(ParameterSetName = 'ClassNameComputerSet')] [string] $Filter,
        [Parameter(ParameterSetName = 'ClassNameComputerSet')] [string] $Namespace,
        [string[]] $Property, [Parameter(ParameterSetName = 'ClassNameComputerSet')] [string[]] $ComputerName,
        [uint32] $OperationTimeoutSec, [switch] $Shallow, [switch] $KeyOnly
    )
    if ($ClassName -eq 'Win32_Process' -and $Filter -match '^ProcessId=(\d+)$') {
        Update-Machine
        $id = [uint32] $Matches[1]
        $service = @($Machine.Services.Values | Where-Object { $_.ProcessId -and [uint32] $_.ProcessId -eq $id })[0]
        if (-not $service) { return }
        return [pscustomobject]@{ ProcessId = $id; Name = Split-Path -Leaf (Split-CommandLine $service.BinPath)[0]
                                  CreationDate = $service.Started.ToLocalTime() }
    }
    if ($ClassName -ne 'Win32_Service' -or $Filter -notmatch "^Name='([^']+)'$") { throw "not stood in: Get-CimInstance $ClassName -Filter $Filter" }
    Update-Machine
    $service = $Machine.Services[$Matches[1].ToLowerInvariant()]
    if (-not $service) { return }
    $state = @{ Running = 'Running'; Stopped = 'Stopped'; StartPending = 'Start Pending'; StopPending = 'Stop Pending' }[$service.Status]
    [pscustomobject]@{ Name = $service.Name; PathName = $service.BinPath; ProcessId = [uint32] $service.ProcessId
                       State = $state; StartMode = $service.StartMode }
}

# ---- cmd.exe

# cmd.exe /d /c LINE, as Windows PowerShell 5.1 hands it the line (see
# Join-NativeArgument) and as cmd takes the quotes off it (cmd /?: the
# quotes are kept only when there are exactly two around a name with a
# blank in it that is a program; otherwise the first and the last go).
# Then the few lines the job and the package give it: start /wait
# msiexec, a batch file (install.cmd), schtasks, exit N (the failing
# copy's action); msiexec alone, which cmd does not wait for (a GUI
# program); anything else is no command.
function global:cmd.exe {
    $a = @($args)
    if ($a[0] -ne '/d' -or $a[1] -ne '/c') { throw "not stood in: cmd $($a -join ' ')" }
    $line = Join-NativeArgument $a[2..($a.Count - 1)]
    if ($line.StartsWith('"')) {
        $quotes = ($line.ToCharArray() | Where-Object { $_ -eq [char] '"' }).Count
        $inner = $line.Substring(1, [math]::Max(0, $line.LastIndexOf('"') - 1))
        $keep = $quotes -eq 2 -and $inner -notmatch '[&<>()@^|]' -and $inner -match '\s' -and (Test-Path -LiteralPath (Get-HostPath $inner) -PathType Leaf)
        if (-not $keep) { $last = $line.LastIndexOf('"'); $line = $line.Substring(1, $last - 1) + $line.Substring($last + 1) }
    }
    if ($line -match '[&|<>]') { throw "not stood in: cmd /c $line" }
    $first = if ($line -match '^\s*"([^"]*)"\s*(.*)$' -or $line -match '^\s*(\S+)\s*(.*)$') { $Matches[1], $Matches[2] }
    $command, $rest = $first
    $exit = 0
    switch -Regex ($command) {
        '^start$' { $exit = Invoke-Start $rest; break }
        '\.(cmd|bat)$' { $exit = Invoke-InstallCmd $command $rest; break }
        # cmd's own exit: its number is cmd's status.
        '^exit$' {
            if ($rest -notmatch '^\s*(-?\d+)?\s*$') { throw "not stood in: cmd /c exit $rest" }
            $exit = if ($Matches[1]) { [int] $Matches[1] } else { 0 }
            break
        }
        '^schtasks(\.exe)?$' {
            $ran = Invoke-Schtask (Split-CommandLine $rest)
            if ($ran.Error) { Write-Stderr $ran.Lines } else { $ran.Lines }
            $exit = $ran.Exit
            break
        }
        '^msiexec(\.exe)?$' { Add-Due 30 'Install' @{ Line = $rest }; break }
        default {
            Write-Stderr "'$command' is not recognized as an internal or external command,", 'operable program or batch file.'
            $exit = 9009
        }
    }
    $global:LASTEXITCODE = [int] $exit
}

# start [/wait] ["title"] program arguments: a first quoted word is the
# window's title, not the program. /wait waits and hands back the
# program's exit status; without it cmd goes on at once.
function Invoke-Start {
    param([string] $Rest)
    $wait = $false
    while ($Rest -match '^\s*/(\w+)\s*(.*)$') {
        if ($Matches[1] -ieq 'wait') { $wait = $true } else { throw "not stood in: start /$($Matches[1])" }
        $Rest = $Matches[2]
    }
    if ($Rest -match '^\s*"[^"]*"\s*(.*)$') { $Rest = $Matches[1] }
    if ($Rest -notmatch '^\s*msiexec(\.exe)?\s+(.*)$') { throw "not stood in: start $Rest" }
    if (-not $wait) { Add-Due 30 'Install' @{ Line = $Matches[2] }; return 0 }
    Invoke-WindowsInstaller $Matches[2]
}

# deploy/install.cmd, run by cmd as its own header says it behaves: the
# one vnc-restart-*-win64.msi beside it installed by its own msiexec line
# (read from the file, its variables as cmd expands them: %msi% the MSI's
# path as the folder was named when started, a UNC path staying one;
# %windir%), ending with msiexec's status; 2 when there is no MSI, 3 when
# there is more than one. (The batch file itself runs under Wine's cmd in
# docs_command_lines.)
function Invoke-InstallCmd {
    param([string] $Given, [string] $Rest)
    $file = Get-HostPath $Given
    if (-not (Test-Path -LiteralPath $file -PathType Leaf)) {
        Write-Stderr "'$Given' is not recognized as an internal or external command,", 'operable program or batch file.'
        return 9009
    }
    if ((Split-Path -Leaf $file) -ne 'install.cmd') { throw "not stood in: the batch file $Given" }
    $lines = @(Get-Content -LiteralPath $file | Where-Object { $_ -match '^\s*msiexec\s' })
    if ($lines.Count -ne 1) { throw "install.cmd has $($lines.Count) msiexec lines; this stand-in reads one" }
    $here = $Given.Substring(0, $Given.LastIndexOfAny([char[]] '\/') + 1)
    $found = @(Get-ChildItem -LiteralPath (Split-Path -Parent $file) -Filter 'vnc-restart-*-win64.msi' | Sort-Object Name)
    if (-not $found) { Write-Stderr 'install.cmd: no vnc-restart-*-win64.msi beside this file'; return 2 }
    if ($found.Count -gt 1) {
        Write-Stderr "install.cmd: $($found.Count) MSIs beside this file, where one must be; remove all but the one to install:"
        Write-Stderr @($found.Name)
        return 3
    }
    $expanded = [regex]::Replace($lines[0].Trim(), '%(\w+)%', {
            param($m)
            if ($m.Groups[1].Value -ieq 'msi') { "$here$($found[0].Name)" } else { [Environment]::GetEnvironmentVariable($m.Groups[1].Value) }
        })
    Invoke-WindowsInstaller ($expanded -replace '^msiexec\s+', '')
}

# ---- powershell.exe, execution policy, signatures

# Whether a script file may run under the process's execution policy
# (PSAuthorizationManager: AllSigned wants a valid signature by a trusted
# publisher; a valid one by another publisher means a prompt, which on a
# runner no one answers; RemoteSigned and Unrestricted let local files
# by): $null, or why not, in PowerShell's words.
function Test-ScriptPolicy {
    param([string] $Path)
    $policy = Get-MachinePolicy
    if (-not $policy) { $policy = if ($global:Process.Policy) { $global:Process.Policy } else { 'RemoteSigned' } }
    $extension = [IO.Path]::GetExtension($Path)
    if ($extension -notin '.ps1', '.ps1xml', '.psm1', '.psd1') { return $null }
    switch ($policy) {
        'Restricted' { return "File $Path cannot be loaded because running scripts is disabled on this system." }
        'AllSigned' {
            $signature = Get-Signature $Path
            if ("$($signature.Status)" -eq 'NotSigned') {
                return "File $Path cannot be loaded. The file $Path is not digitally signed. You cannot run this script on the current system."
            }
            if ("$($signature.Status)" -ne 'Valid') { return "File $Path cannot be loaded. $($signature.StatusMessage)" }
            if (-not (Test-TrustedPublisher $signature.SignerCertificate)) {
                return "File $Path cannot be loaded because you opted not to run this software now (published by $($signature.SignerCertificate.Subject), not a trusted publisher, and no one to answer the prompt)."
            }
        }
    }
    $null
}

function Get-StoreCertificate {
    param([string] $Store)
    @($Machine.Stores["LocalMachine\$Store"]) + @($Machine.Stores["CurrentUser\$Store"]) | Where-Object { $_ }
}

function Test-TrustedPublisher {
    param($Certificate)
    [bool] @(Get-StoreCertificate 'TrustedPublisher' | Where-Object { $_.Thumbprint -eq $Certificate.Thumbprint })
}

# A script's Authenticode signature: the block at its end (# SIG # ...
# in a .ps1, <!-- SIG # ... --> in a .ps1xml), verified by osslsigncode
# (its hash and its chain) against the machine's trusted roots, as
# WinVerifyTrust verifies it against the Root store.
function Get-Signature {
    param([string] $Path)
    $file = Get-HostPath $Path
    $text = [IO.File]::ReadAllText($file)
    $block = [regex]::Match($text, '(?s)(# SIG # Begin signature block|<!-- SIG # Begin signature block -->)\r?\n(.*?)(# SIG # End signature block|<!-- SIG # End signature block -->)')
    $result = @{ Path = $Path; SignerCertificate = $null; SignatureType = 'Authenticode'; IsOSBinary = $false }
    if (-not $block.Success) {
        $result.Status = [System.Management.Automation.SignatureStatus]::NotSigned
        $result.StatusMessage = "The file $Path is not digitally signed. You cannot run this script on the current system."
        return [pscustomobject] $result
    }
    $base64 = -join @($block.Groups[2].Value -split '\r?\n' | ForEach-Object { ($_ -replace '^(# |<!-- )', '') -replace ' -->$', '' })
    $cms = [System.Security.Cryptography.Pkcs.SignedCms]::new()
    $cms.Decode([Convert]::FromBase64String($base64))
    $result.SignerCertificate = $cms.SignerInfos[0].Certificate
    $roots = Join-Path $Machine.Root 'roots.pem'
    [IO.File]::WriteAllText($roots, (-join @(Get-StoreCertificate 'Root' | ForEach-Object {
                    "-----BEGIN CERTIFICATE-----`n$([Convert]::ToBase64String($_.RawData, 'InsertLineBreaks'))`n-----END CERTIFICATE-----`n" })))
    $said = (& osslsigncode verify -CAfile $roots -in $file 2>&1 | Out-String)
    $ok = $LASTEXITCODE -eq 0
    $result.Status = if ($ok) { [System.Management.Automation.SignatureStatus]::Valid }
        elseif ($said -match 'MISMATCH') { [System.Management.Automation.SignatureStatus]::HashMismatch }
        else { [System.Management.Automation.SignatureStatus]::UnknownError }
    $result.StatusMessage = if ($ok) { 'Signature verified.' }
        elseif ($said -match 'MISMATCH') { 'The contents of file might have been changed by an unauthorized user or process, because the hash of the file does not match the hash stored in the digital signature. The script cannot run on the specified system.' }
        else { 'A certificate chain processed, but terminated in a root certificate which is not trusted by the trust provider.' }
    [pscustomobject] $result
}

# Get-AuthenticodeSignature's Signature: Status (Valid, NotSigned,
# HashMismatch, UnknownError), StatusMessage, SignerCertificate.
function global:Get-AuthenticodeSignature {
    [CmdletBinding(DefaultParameterSetName = 'ByPath')]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'ByPath', ValueFromPipelineByPropertyName)] [string[]] $FilePath,
        [Parameter(Mandatory, ParameterSetName = 'ByLiteralPath', ValueFromPipelineByPropertyName)] [Alias('PSPath')] [string[]] $LiteralPath,
        [Parameter(Mandatory, ParameterSetName = 'ByContent')] [string[]] $SourcePathOrExtension,
        [Parameter(Mandatory, ParameterSetName = 'ByContent')] [byte[]] $Content
    )
    if ($PSCmdlet.ParameterSetName -eq 'ByContent') { throw 'not stood in: Get-AuthenticodeSignature -Content' }
    foreach ($p in @($FilePath) + @($LiteralPath) | Where-Object { $_ }) { Get-Signature $p }
}

# Import-Certificate (PKI) into Cert:\LocalMachine\<store>: the
# certificate, now in the machine's store.
function global:Import-Certificate {
    [CmdletBinding(SupportsShouldProcess)]
    param(
        [Parameter(Mandatory, Position = 0, ValueFromPipeline, ValueFromPipelineByPropertyName)] [string] $FilePath,
        [string] $CertStoreLocation
    )
    if ($CertStoreLocation -notmatch '^Cert:\\(LocalMachine|CurrentUser)\\(\w+)$') { throw "not stood in: -CertStoreLocation $CertStoreLocation" }
    $store = "$($Matches[1])\$($Matches[2])"
    $certificate = [System.Security.Cryptography.X509Certificates.X509Certificate2]::new((Get-HostPath $FilePath))
    if (-not $Machine.Stores[$store]) { $Machine.Stores[$store] = [System.Collections.ArrayList]::new() }
    if (-not @($Machine.Stores[$store] | Where-Object { $_.Thumbprint -eq $certificate.Thumbprint })) { [void] $Machine.Stores[$store].Add($certificate) }
    $certificate
}

# Get-ExecutionPolicy: the policy in force, or -List, every scope in
# order of precedence; LocalMachine is Windows Server's default,
# RemoteSigned.
function global:Get-ExecutionPolicy {
    [CmdletBinding()]
    [OutputType([string], [psobject])]
    param(
        [Parameter(Position = 0)] [ValidateSet('Process', 'CurrentUser', 'LocalMachine', 'UserPolicy', 'MachinePolicy')] [string] $Scope,
        [switch] $List
    )
    $scopes = [ordered]@{ MachinePolicy = Get-MachinePolicy; UserPolicy = $null; Process = $global:Process.Policy; CurrentUser = $null
                          LocalMachine = 'RemoteSigned' }
    if ($List) {
        foreach ($s in $scopes.Keys) {
            [pscustomobject]@{ Scope = $s; ExecutionPolicy = if ($scopes[$s]) { $scopes[$s] } else { 'Undefined' } }
        }
        return
    }
    if ($Scope) { if ($scopes[$Scope]) { $scopes[$Scope] } else { 'Undefined' }; return }
    @($scopes.Values | Where-Object { $_ })[0]
}

# Update-FormatData checks a format file's signature as it does a
# script's (AllSigned covers .ps1xml).
function global:Update-FormatData {
    [CmdletBinding(DefaultParameterSetName = 'FileSet', SupportsShouldProcess)]
    param(
        [Parameter(Position = 0, ParameterSetName = 'FileSet', ValueFromPipeline, ValueFromPipelineByPropertyName)] [Alias('PSPath', 'Path')] [string[]] $AppendPath,
        [Parameter(ParameterSetName = 'FileSet')] [string[]] $PrependPath
    )
    foreach ($p in @($AppendPath) + @($PrependPath) | Where-Object { $_ }) {
        $why = Test-ScriptPolicy $p
        if ($why) { throw [System.Management.Automation.PSSecurityException]::new($why) }
    }
    Microsoft.PowerShell.Utility\Update-FormatData @PSBoundParameters
}

# powershell.exe -NoProfile -NonInteractive -ExecutionPolicy P -File
# SCRIPT ARGS, or -Command TEXT: a new process of the machine in the
# caller's folder. -File runs the script with its arguments bound as
# powershell.exe binds them (-Name value by name), and ends with its exit
# status, or 1 when it ends with an error; -Command ends with 1 when it
# failed. Its output is printed as text, its errors to standard error.
# An execution policy set by Group Policy outranks -ExecutionPolicy.
function global:powershell.exe {
    $a = @($args)
    $policy = $null
    $text = $null
    $file = $null
    for ($i = 0; $i -lt $a.Count; $i++) {
        switch -Regex ($a[$i]) {
            '^-(NoProfile|NonInteractive|NoLogo)$' { continue }
            '^-ExecutionPolicy$' { $policy = $a[++$i]; continue }
            '^-File$' {
                $file = $a[++$i]
                $bound = foreach ($w in $a[($i + 1)..($a.Count)] | Where-Object { $null -ne $_ }) {
                    if ($w -match '^-[A-Za-z]\w*$') { $w } else { "'$($w -replace "'", "''")'" }
                }
                $text = "& '$($file -replace "'", "''")' $($bound -join ' ')"
                $i = $a.Count
                continue
            }
            '^-Command$' { $text = ($a[($i + 1)..($a.Count)] | Where-Object { $null -ne $_ }) -join ' '; $i = $a.Count; continue }
            default { throw "not stood in: powershell.exe $($a -join ' ')" }
        }
    }
    $process = New-MachineProcess -Location (Get-Location).ProviderPath -Kind 'powershell' -ExecutionPolicy $policy
    try {
        $r = Invoke-InMachineProcess $process "`$global:LASTEXITCODE = `$null; $text | Out-String -Stream -Width 120"
    } finally {
        $process.Dispose()
    }
    $r.Output | ForEach-Object { "$_" }
    foreach ($e in $r.Errors) { Write-Stderr "$e" }
    if ($r.Failure) { Write-Stderr $r.Failure.Message }
    $global:LASTEXITCODE = if ($r.Failure) { 1 } elseif ($file -and $null -ne $r.ExitCode) { [int] $r.ExitCode }
        elseif (-not $file -and $r.Errors) { 1 } else { 0 }
}

# ---- modules: PowerShellGet, PSScriptAnalyzer, loading

# PackageManagement's NuGet provider, which PowerShellGet needs.
function global:Install-PackageProvider {
    [CmdletBinding(SupportsShouldProcess)]
    param(
        [Parameter(Mandatory, Position = 0, ValueFromPipelineByPropertyName)] [string[]] $Name,
        [string] $RequiredVersion, [string] $MinimumVersion, [string] $MaximumVersion, [pscredential] $Credential,
        [ValidateSet('CurrentUser', 'AllUsers')] [string] $Scope, [string[]] $Source, [uri] $Proxy, [pscredential] $ProxyCredential,
        [switch] $AllVersions, [switch] $Force, [switch] $ForceBootstrap
    )
    foreach ($n in $Name) {
        if ($n -ne 'NuGet') { throw "not stood in: the package provider $n" }
        $Machine.Providers.NuGet = [version] '2.8.5.208'
        [pscustomobject]@{ Name = 'nuget'; Version = $Machine.Providers.NuGet }
    }
}

# Install-Module as PowerShellGet 1.0.0.1, inbox in Windows Server 2022,
# declares it (no -AllowPrerelease, -AcceptLicense, -PassThru).
function global:Install-Module {
    [CmdletBinding(DefaultParameterSetName = 'NameParameterSet', SupportsShouldProcess, ConfirmImpact = 'Medium')]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'NameParameterSet', ValueFromPipelineByPropertyName)] [string[]] $Name,
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'InputObject', ValueFromPipeline, ValueFromPipelineByPropertyName)] [psobject[]] $InputObject,
        [Parameter(ParameterSetName = 'NameParameterSet', ValueFromPipelineByPropertyName)] [version] $MinimumVersion,
        [Parameter(ParameterSetName = 'NameParameterSet', ValueFromPipelineByPropertyName)] [version] $MaximumVersion,
        [Parameter(ParameterSetName = 'NameParameterSet', ValueFromPipelineByPropertyName)] [version] $RequiredVersion,
        [Parameter(ParameterSetName = 'NameParameterSet')] [string[]] $Repository,
        [pscredential] $Credential, [ValidateSet('CurrentUser', 'AllUsers')] [string] $Scope, [uri] $Proxy, [pscredential] $ProxyCredential,
        [switch] $AllowClobber, [switch] $SkipPublisherCheck, [switch] $Force
    )
    # Without the NuGet provider PowerShellGet asks to install it, and
    # with no one to answer it fails.
    if (-not $Machine.Providers.NuGet -or $Machine.Providers.NuGet -lt [version] '2.8.5.201') {
        throw 'NuGet provider is required to continue: PowerShellGet requires NuGet provider version ''2.8.5.201'' or newer to interact with NuGet-based repositories (it asks, and no one answers).'
    }
    foreach ($n in $Name) {
        $offer = @($Machine.Gallery | Where-Object { $_.Name -eq $n -and (-not $RequiredVersion -or $_.Version -eq $RequiredVersion) })
        if (-not $offer) { throw "No match was found for the specified search criteria and module name '$n'." }
        $there = @($Machine.Modules | Where-Object { $_.Name -eq $n })
        # The inbox Pester is signed by Microsoft; the Gallery's is not,
        # and PowerShellGet refuses a module whose publisher changed
        # unless told to skip that check.
        if ($there | Where-Object { $_.Publisher -ne $offer[0].Publisher } | Where-Object { -not $SkipPublisherCheck }) {
            throw "PackageManagement\Install-Package : The version '$($offer[0].Version)' of the module '$n' being installed is not catalog signed. Ensure that the version '$($offer[0].Version)' of the module '$n' has the catalog file '$n.cat' and signed with the same publisher as the previously-installed module '$n' with version '$($there[0].Version)'. If however, you want to install the module '$n' with version '$($offer[0].Version)' and skip the publisher check, use -SkipPublisherCheck."
        }
        $folder = if ($Scope -eq 'CurrentUser') { 'C:\Users\runneradmin\Documents\WindowsPowerShell\Modules' } else { 'C:\Program Files\WindowsPowerShell\Modules' }
        $path = if ($offer[0].Path) { $offer[0].Path } else { "$folder\$n\$($offer[0].Version)\$n.psd1" }
        [void] $Machine.Modules.Add(@{ Name = $n; Version = $offer[0].Version; Publisher = $offer[0].Publisher; Path = $path })
    }
}

# Get-Module -ListAvailable for the modules PowerShellGet installs here
# (and the inbox Pester); everything else the real cmdlet's.
function global:Get-Module {
    [CmdletBinding(DefaultParameterSetName = 'Loaded')]
    param(
        [Parameter(Position = 0, ValueFromPipeline)] [string[]] $Name,
        [Parameter(ParameterSetName = 'Loaded')] [Parameter(ParameterSetName = 'Available')] [Microsoft.PowerShell.Commands.ModuleSpecification[]] $FullyQualifiedName,
        [Parameter(ParameterSetName = 'Loaded')] [Parameter(ParameterSetName = 'Available')] [switch] $All,
        [Parameter(Mandatory, ParameterSetName = 'Available')] [switch] $ListAvailable,
        [Parameter(ParameterSetName = 'Available')] [switch] $Refresh
    )
    $ours = @($Name | Where-Object { $_ -in @($Machine.Modules.Name) + @($Machine.Gallery.Name) })
    if (-not $ListAvailable -or -not $ours) { return Microsoft.PowerShell.Core\Get-Module @PSBoundParameters }
    foreach ($m in $Machine.Modules | Where-Object { $_.Name -in $Name }) {
        [pscustomobject]@{ Name = $m.Name; Version = $m.Version; Path = $m.Path; ModuleBase = Split-Path -Parent $m.Path; ModuleType = 'Script' }
    }
}

# Import-Module: a module of the machine (ScheduledTasks, PKI, what
# PowerShellGet installed) loaded by name, at the version asked; any
# other, and a path, by the real cmdlet.
function global:Import-Module {
    [CmdletBinding(DefaultParameterSetName = 'Name')]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Name', ValueFromPipeline)] [string[]] $Name,
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'FullyQualifiedName', ValueFromPipeline)] [Microsoft.PowerShell.Commands.ModuleSpecification[]] $FullyQualifiedName,
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Assembly', ValueFromPipeline)] [System.Reflection.Assembly[]] $Assembly,
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'ModuleInfo', ValueFromPipeline)] [psmoduleinfo[]] $ModuleInfo,
        [switch] $Global, [string] $Prefix, [string[]] $Function, [string[]] $Cmdlet, [string[]] $Variable, [string[]] $Alias,
        [switch] $Force, [switch] $PassThru, [switch] $AsCustomObject,
        [Parameter(ParameterSetName = 'Name')] [Alias('Version')] [version] $MinimumVersion,
        [Parameter(ParameterSetName = 'Name')] [string] $MaximumVersion,
        [Parameter(ParameterSetName = 'Name')] [version] $RequiredVersion,
        [Alias('Args')] [object[]] $ArgumentList, [switch] $DisableNameChecking, [Alias('NoOverwrite')] [switch] $NoClobber,
        [ValidateSet('Local', 'Global')] [string] $Scope
    )
    $real = @()
    foreach ($n in $Name) {
        $why = Add-ModuleLoad ((Split-Path -Leaf $n) -replace '\.psd1$', '') 'Import-Module'
        if ($why) { throw $why }
        $standIn = @($Machine.Modules | Where-Object { $_.Name -eq $n -and $_.Name -ne 'Pester' })
        if ($standIn -and $RequiredVersion -and -not @($standIn | Where-Object { $_.Version -eq $RequiredVersion })) {
            throw "The specified module '$n' with version '$RequiredVersion' was not loaded because no valid module file was found in any module directory."
        }
        if ($n -notin 'ScheduledTasks', 'PKI', 'CimCmdlets' -and -not $standIn) { $real += $n }
    }
    if ($Name -and -not $real) { return }
    if ($real) { $PSBoundParameters.Name = $real }
    Microsoft.PowerShell.Core\Import-Module @PSBoundParameters
}

# PSScriptAnalyzer: each path analysed must be there; what it finds is
# the machine's scenario's (nothing by default: the real analyser runs by
# hand here and in the Windows job).
function global:Invoke-ScriptAnalyzer {
    [CmdletBinding(DefaultParameterSetName = 'Path_SuppressedOnly')]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Path_SuppressedOnly', ValueFromPipeline, ValueFromPipelineByPropertyName)]
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Path_IncludeSuppressed', ValueFromPipeline, ValueFromPipelineByPropertyName)] [Alias('PSPath')] [string] $Path,
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'ScriptDefinition_SuppressedOnly')]
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'ScriptDefinition_IncludeSuppressed')] [string] $ScriptDefinition,
        [Alias('CustomizedRulePath')] [string[]] $CustomRulePath, [switch] $RecurseCustomRulePath, [switch] $IncludeDefaultRules,
        [string[]] $ExcludeRule, [string[]] $IncludeRule, [ValidateSet('Warning', 'Error', 'Information', 'ParseError')] [string[]] $Severity,
        [Parameter(ParameterSetName = 'Path_SuppressedOnly')] [Parameter(ParameterSetName = 'Path_IncludeSuppressed')] [switch] $Recurse,
        [Parameter(ParameterSetName = 'Path_SuppressedOnly')] [Parameter(ParameterSetName = 'ScriptDefinition_SuppressedOnly')] [switch] $SuppressedOnly,
        [Parameter(Mandatory, ParameterSetName = 'Path_IncludeSuppressed')] [Parameter(Mandatory, ParameterSetName = 'ScriptDefinition_IncludeSuppressed')] [switch] $IncludeSuppressed,
        [Parameter(ParameterSetName = 'Path_SuppressedOnly')] [Parameter(ParameterSetName = 'Path_IncludeSuppressed')] [switch] $Fix,
        [switch] $EnableExit, [object] $Settings, [switch] $SaveDscDependency, [switch] $ReportSummary
    )
    if (-not @($Machine.Modules | Where-Object { $_.Name -eq 'PSScriptAnalyzer' })) {
        throw "The term 'Invoke-ScriptAnalyzer' is not recognized as the name of a cmdlet, function, script file, or operable program."
    }
    if (-not (Test-Path -LiteralPath (Get-HostPath $Path))) { throw "Cannot find path '$Path' because it does not exist." }
    $analysed = (Get-HostPath $Path).TrimEnd('/')
    foreach ($f in $Machine.Findings | Where-Object { $analysed.EndsWith($_.Under) }) {
        [pscustomobject]@{ RuleName = $f.RuleName; Severity = 'Warning'; ScriptName = $f.ScriptName; Line = $f.Line; Message = $f.Message }
    }
}

function global:Expand-Archive {
    [CmdletBinding(DefaultParameterSetName = 'Path', SupportsShouldProcess)]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Path', ValueFromPipeline, ValueFromPipelineByPropertyName)] [string] $Path,
        [Parameter(Mandatory, ParameterSetName = 'LiteralPath', ValueFromPipelineByPropertyName)] [Alias('PSPath')] [string] $LiteralPath,
        [Parameter(Position = 1)] [string] $DestinationPath,
        [switch] $Force
    )
    Microsoft.PowerShell.Archive\Expand-Archive @PSBoundParameters
}

# ---- remoting: local sessions, WinRM set up by Enable-PSRemoting

function global:Enable-PSRemoting {
    [CmdletBinding(SupportsShouldProcess, ConfirmImpact = 'Medium')]
    [OutputType([string])]
    param([switch] $Force, [switch] $SkipNetworkProfileCheck)
    $Machine.Remoting = $true
    'WinRM has been updated to receive requests.'
}

function global:New-PSSession {
    [CmdletBinding(DefaultParameterSetName = 'ComputerName')]
    param(
        [Parameter(Position = 0, ValueFromPipeline, ValueFromPipelineByPropertyName, ParameterSetName = 'ComputerName')] [Alias('Cn')] [string[]] $ComputerName,
        [pscredential] $Credential, [string[]] $Name, [switch] $EnableNetworkAccess,
        [string] $ConfigurationName, [int] $Port, [switch] $UseSSL, [string] $ApplicationName,
        [int] $ThrottleLimit, [object] $SessionOption, [System.Management.Automation.Runspaces.AuthenticationMechanism] $Authentication, [string] $CertificateThumbprint
    )
    foreach ($computer in $ComputerName) {
        $local = $computer -in 'localhost', '127.0.0.1', '.', $env:COMPUTERNAME
        if (-not $local -or -not $Machine.Remoting) {
            $why = if ($local) { 'The client cannot connect to the destination specified in the request. Verify that the service on the destination is running and is accepting requests.' }
                   else { 'WinRM cannot process the request because the computer cannot be found.' }
            $record = [System.Management.Automation.ErrorRecord]::new(
                [System.Management.Automation.Remoting.PSRemotingTransportException]::new("Connecting to remote server $computer failed with the following error message : $why For more information, see the about_Remote_Troubleshooting Help topic."),
                'CannotConnect,PSSessionOpenFailed', 'OpenError', $computer)
            $PSCmdlet.WriteError($record)
            continue
        }
        $process = New-MachineProcess -Location 'C:\Users\runneradmin\Documents' -Kind 'session'
        [pscustomobject]@{ ComputerName = $computer; Id = $Machine.ProcessCount
                           State = 'Opened'; ConfigurationName = 'Microsoft.PowerShell'; Availability = 'Available'; Process = $process }
    }
}

function global:Remove-PSSession {
    [CmdletBinding(DefaultParameterSetName = 'Session', SupportsShouldProcess)]
    param(
        [Parameter(Mandatory, Position = 0, ValueFromPipeline, ParameterSetName = 'Session')] [object[]] $Session,
        [Parameter(Mandatory, ParameterSetName = 'Id')] [int[]] $Id,
        [Parameter(Mandatory, ParameterSetName = 'Name')] [string[]] $Name,
        [Parameter(Mandatory, ParameterSetName = 'ComputerName')] [Alias('Cn')] [string[]] $ComputerName
    )
    foreach ($s in $Session) { $s.Process.Dispose() }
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
    if ($PSCmdlet.ParameterSetName -eq 'InProcess') { return & $ScriptBlock @ArgumentList }
    # -FilePath: the local script's text, sent as a script block, which
    # no execution policy there checks.
    $text = if ($FilePath) { Get-Content -Raw -LiteralPath $FilePath } else { $ScriptBlock.ToString() }
    foreach ($s in $Session) {
        $r = Invoke-InMachineProcess $s.Process $text @($ArgumentList)
        foreach ($e in @($r.Errors) + @(if ($r.Failure) { $r.Failure.ErrorRecord })) {
            if (-not $e) { continue }
            # As remoting gives it: the machine the error came from.
            $origin = [System.Management.Automation.Remoting.OriginInfo]::new($s.ComputerName, [guid]::NewGuid())
            $PSCmdlet.WriteError([System.Management.Automation.Runspaces.RemotingErrorRecord]::new($e, $origin))
        }
        foreach ($o in $r.Output) {
            if ($null -eq $o) { continue }
            $o = [psobject]::new($o)
            $o | Add-Member -NotePropertyName PSComputerName -NotePropertyValue $s.ComputerName -Force -PassThru
        }
    }
}

function global:Copy-Item {
    [CmdletBinding(DefaultParameterSetName = 'Path', SupportsShouldProcess)]
    param(
        [Parameter(Mandatory, Position = 0, ParameterSetName = 'Path', ValueFromPipeline, ValueFromPipelineByPropertyName)] [string[]] $Path,
        [Parameter(Mandatory, ParameterSetName = 'LiteralPath', ValueFromPipelineByPropertyName)] [Alias('PSPath')] [string[]] $LiteralPath,
        [Parameter(Position = 1, ValueFromPipelineByPropertyName)] [string] $Destination,
        [switch] $Container, [switch] $Force, [string] $Filter, [string[]] $Include, [string[]] $Exclude,
        [switch] $Recurse, [switch] $PassThru, [Parameter(ValueFromPipelineByPropertyName)] [pscredential] $Credential,
        [object] $FromSession, [object] $ToSession
    )
    # The session's machine is this one: the copy lands in its folder.
    [void] $PSBoundParameters.Remove('ToSession')
    [void] $PSBoundParameters.Remove('FromSession')
    Microsoft.PowerShell.Management\Copy-Item @PSBoundParameters
}
