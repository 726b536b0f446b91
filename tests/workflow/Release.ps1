# What tests/release/windows_release.sh hands the Windows deploy job, in
# its shape, for the machine of MachineCommands.ps1: unsigned/ and
# signed/ (each the release's zip, its folder holding vnc-restart.exe,
# THIRD-PARTY-NOTICES.txt and this tree's deploy/, and the MSI beside
# it; signed/'s PowerShell files signed by osslsigncode with a throwaway
# certificate), signer.cer, fixture_service.exe, earlier/<version>/ (the
# package of each release whose MSI left the task to the recipes, with
# the files those recipes registered it from, out of the history, as
# tests/release/earlier.py reads them), refused/ (the next version, the
# same exe, a task definition Task Scheduler refuses), failing/ (the
# unsigned package, its ProductCode kept, with failing.py's action that
# fails when VNC_TEST_FAIL=1 is given) and next/ (the next version, the
# same exe, the shipped definition).
#
# A package here holds what Windows Installer reads from this project's
# MSI: its identity (ProductCode, PackageCode, ProductVersion,
# UpgradeCode from packaging/identity.json), its files, and the part of
# its InstallExecuteSequence and CustomAction tables that the stand-in
# msiexec acts on: the standard actions at the places wixl gives them,
# RemoveExistingProducts where each release put it, and the task's
# custom actions as packaging/msi.py itself lays them out (task_actions),
# with their types, data and conditions (read by Debian's python3, which
# has libmsi's bindings msi.py imports). The MSI itself, its tables and
# their conditions, run under Wine's msiexec in release_msi.
[Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSUseShouldProcessForStateChangingFunctions', '', Justification = 'Builds a folder of the test run')]
param()

# The standard actions the stand-in acts on, where wixl puts them in this
# package's InstallExecuteSequence (msiinfo export ... InstallExecuteSequence);
# RemoveExistingProducts right after InstallInitialize, where
# packaging/msi.py puts it, and at 1410, before it, in 1.2.0's and
# 1.3.0's packages.
$StandardSequence = [ordered]@{ InstallInitialize = 1500; RemoveExistingProducts = 1501; RemoveFiles = 3500; InstallFiles = 4000
                                RegisterProduct = 6100; InstallFinalize = 6600 }

function New-Release {
    param([string] $Top, [string] $Into, [string] $Version)
    $identity = Get-Content -Raw -LiteralPath (Join-Path (Join-Path $Top 'packaging') 'identity.json') | ConvertFrom-Json
    $work = Join-Path $Into 'work'
    New-Item -ItemType Directory -Force -Path $work | Out-Null

    # The throwaway signer, as windows_release.sh makes it.
    $key = Join-Path $work 'key.pem'
    $cert = Join-Path $work 'cert.pem'
    & openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=vnc-restart CI signer' -addext 'extendedKeyUsage=codeSigning' `
        -keyout $key -out $cert 2>$null
    if ($LASTEXITCODE) { throw "openssl req failed ($LASTEXITCODE)" }
    & openssl x509 -in $cert -outform der -out (Join-Path $Into 'signer.cer')
    if ($LASTEXITCODE) { throw "openssl x509 failed ($LASTEXITCODE)" }
    [IO.File]::WriteAllText((Join-Path $Into 'fixture_service.exe'), "MZ stands in for the test service`n")

    $from = Get-PackageAction -Top $Top -TaskName $identity.task_name
    $actions = $from.Task
    $exe = @{}
    foreach ($kind in 'unsigned', 'signed') {
        $name = "vnc-restart-$Version-win64"
        $stage = Join-Path (Join-Path $work $kind) $name
        New-Item -ItemType Directory -Force -Path $stage | Out-Null
        Copy-Item -Recurse -LiteralPath (Join-Path $Top 'deploy') -Destination $stage
        $exe[$kind] = [Text.Encoding]::ASCII.GetBytes("MZ stands in for vnc-restart.exe $Version, the $kind build`n")
        [IO.File]::WriteAllBytes((Join-Path $stage 'vnc-restart.exe'), $exe[$kind])
        [IO.File]::WriteAllText((Join-Path $stage 'THIRD-PARTY-NOTICES.txt'), "the notices`n")
        if ($kind -eq 'signed') {
            foreach ($f in Get-ChildItem -LiteralPath (Join-Path $stage 'deploy') | Where-Object { $_.Extension -in '.ps1', '.ps1xml' }) {
                & osslsigncode sign -certs $cert -key $key -h sha256 -n vnc-restart -in $f.FullName -out "$($f.FullName).signed" | Out-Null
                if ($LASTEXITCODE) { throw "osslsigncode failed ($LASTEXITCODE) for $($f.Name)" }
                Move-Item -Force -LiteralPath "$($f.FullName).signed" -Destination $f.FullName
            }
        }
        $out = Join-Path $Into $kind
        New-Item -ItemType Directory -Force -Path $out | Out-Null
        Compress-Archive -Path $stage -DestinationPath (Join-Path $out "$name.zip")
        Write-Package -Path (Join-Path $out "$name.msi") -Identity $identity -Version $Version -Kind $kind -Exe $exe[$kind] `
            -Task (Get-Content -Raw -LiteralPath (Join-Path (Join-Path $stage 'deploy') 'vnc-restart-task.xml')) -Actions $actions
    }

    # Earlier releases: their packages, which left the task to the
    # recipes, and those recipes' files.
    $earlier = Join-Path $Into 'earlier'
    $script = "import os, sys; sys.path.insert(0, sys.argv[1]); import earlier`n" +
              "for v in earlier.RELEASES:`n    os.makedirs(os.path.join(sys.argv[2], v), exist_ok=True)`n" +
              "    for p in earlier.RECIPES:`n        earlier.history_file(v, p, os.path.join(sys.argv[2], v))`n    print(v)"
    $versions = @(& python3 -c $script (Join-Path (Join-Path $Top 'tests') 'release') $earlier)
    if ($LASTEXITCODE -or -not $versions) { throw "the earlier releases' files could not be read from the history ($LASTEXITCODE)" }
    foreach ($v in $versions) {
        Write-Package -Path (Join-Path (Join-Path $earlier $v) "vnc-restart-$v-win64.msi") -Identity $identity -Version $v -Kind 'earlier' `
            -Exe $exe.unsigned -Task $null -Actions $null
    }

    $next = [version] $Version
    $next = "$($next.Major).$($next.Minor).$($next.Build + 1)"
    $definition = Get-Content -Raw -LiteralPath (Join-Path (Join-Path $Top 'deploy') 'vnc-restart-task.xml')
    # The next version, whose definition Task Scheduler refuses (a day
    # interval of 0, out of its range).
    $refused = Join-Path $Into 'refused'
    New-Item -ItemType Directory -Force -Path $refused | Out-Null
    Write-Package -Path (Join-Path $refused "vnc-restart-$next-win64.msi") -Identity $identity -Version $next -Kind 'refused' `
        -Exe $exe.unsigned -Task ($definition -replace '<DaysInterval>1</DaysInterval>', '<DaysInterval>0</DaysInterval>') -Actions $actions
    # The next version as it will ship: the same exe and definition.
    $shipping = Join-Path $Into 'next'
    New-Item -ItemType Directory -Force -Path $shipping | Out-Null
    Write-Package -Path (Join-Path $shipping "vnc-restart-$next-win64.msi") -Identity $identity -Version $next -Kind 'next' `
        -Exe $exe.unsigned -Task $definition -Actions $actions
    # The unsigned package with failing.py's action more: the same
    # ProductCode, a PackageCode of its own.
    $failing = Join-Path $Into 'failing'
    New-Item -ItemType Directory -Force -Path $failing | Out-Null
    Write-Package -Path (Join-Path $failing "vnc-restart-$Version-win64.msi") -Identity $identity -Version $Version -Kind 'failing' `
        -ProductOf 'unsigned' -Exe $exe.unsigned -Task $definition -Actions $actions -Failing $from.Failing
    Microsoft.PowerShell.Management\Remove-Item -Recurse -Force -LiteralPath $work
}

# The task's custom actions as packaging/msi.py lays them out (its
# task_actions: action, type, source, target, sequence, condition), and
# the action failing.py's failing copy adds, as it adds it: an exe run
# from the 64-bit system folder (Type 34), deferred and not impersonated,
# before InstallFinalize, when its property is 1.
function Get-PackageAction {
    param([string] $Top, [string] $TaskName)
    $script = "import json, sys; sys.path.insert(0, sys.argv[1]); sys.path.insert(0, sys.argv[2]); import msi, failing`n" +
              "print(json.dumps({'task': msi.task_actions(sys.argv[3]), 'armed': failing.ARMED, 'action': failing.FAILING_ACTION}))"
    $said = & /usr/bin/python3 -c $script (Join-Path $Top 'packaging') (Join-Path (Join-Path $Top 'tests') 'release') $TaskName
    if ($LASTEXITCODE -or -not $said) { throw "packaging/msi.py's task actions could not be read ($LASTEXITCODE)" }
    $read = $said | ConvertFrom-Json
    @{
        Task    = @($read.task | ForEach-Object { @{ Action = $_[0]; Type = [int] $_[1]; Source = $_[2]; Target = $_[3]; Sequence = [int] $_[4]; Condition = $_[5] } })
        Failing = @{ Action = $read.action; Type = 34 -bor 0x400 -bor 0x800; Source = 'System64Folder'; Target = '"[System64Folder]cmd.exe" /d /c exit 1603'
                     Sequence = $StandardSequence.InstallFinalize - 1; Condition = "$($read.armed) = 1" }
    }
}

function Write-Package {
    param([string] $Path, $Identity, [string] $Version, [string] $Kind, [string] $ProductOf = $Kind, [byte[]] $Exe, [string] $Task,
          [object[]] $Actions, [hashtable] $Failing)
    # Each build its own ProductCode, as the package derives one from
    # what it holds (the failing copy keeps the one of the package it
    # was copied from), and each package file its own PackageCode.
    $md5 = [Security.Cryptography.MD5]::Create()
    $code = { param($text) "{$(([guid] [byte[]] $md5.ComputeHash([Text.Encoding]::UTF8.GetBytes($text))).ToString().ToUpperInvariant())}" }
    $files = [ordered]@{ 'vnc-restart.exe' = [Convert]::ToBase64String($Exe)
                         'THIRD-PARTY-NOTICES.txt' = [Convert]::ToBase64String([Text.Encoding]::ASCII.GetBytes("the notices`n")) }
    if ($Task) { $files['vnc-restart-task.xml'] = [Convert]::ToBase64String([Text.Encoding]::ASCII.GetBytes($Task)) }
    $sequence = [System.Collections.Generic.List[object]]::new()
    $custom = [ordered]@{}
    foreach ($name in $StandardSequence.Keys) {
        $at = if ($name -eq 'RemoveExistingProducts' -and $Kind -eq 'earlier') { 1410 } else { $StandardSequence[$name] }
        $sequence.Add(@{ Action = $name; Sequence = $at; Condition = $null })
    }
    foreach ($a in @($Actions) + @($Failing) | Where-Object { $_ }) {
        $sequence.Add(@{ Action = $a.Action; Sequence = $a.Sequence; Condition = $a.Condition })
        $custom[$a.Action] = @{ Type = $a.Type; Source = $a.Source; Target = $a.Target }
    }
    $package = [ordered]@{
        Kind = 'vnc-restart package'; ProductName = 'vnc-restart'; ProductVersion = $Version
        ProductCode = & $code "$ProductOf $Version"; PackageCode = & $code "package $Kind $Version"; UpgradeCode = $Identity.upgrade_code
        Files = $files
        Sequence = @($sequence | Sort-Object { $_.Sequence })
        CustomActions = $custom
    }
    Set-Content -LiteralPath $Path -Value ($package | ConvertTo-Json -Depth 5) -Encoding ascii
}
