# What tests/release/windows_release.sh hands the Windows deploy job, in
# its shape, for the machine of MachineCommands.ps1: unsigned/ and
# signed/ (each the release's zip, its folder holding vnc-restart.exe,
# THIRD-PARTY-NOTICES.txt and this tree's deploy/, and the MSI beside
# it; signed/'s PowerShell files signed by osslsigncode with a throwaway
# certificate), signer.cer, fixture_service.exe, earlier/<version>/ (the
# package of each release whose MSI left the task to the recipes, with
# the files those recipes registered it from, out of the history, as
# tests/release/earlier.py reads them) and refused/ (the next version,
# the same exe, a task definition Task Scheduler refuses).
#
# A package here holds what Windows Installer reads from this project's
# MSI: its identity (ProductCode, ProductVersion, UpgradeCode from
# packaging/identity.json), its files, and its task actions' command
# lines as packaging/msi.py writes them. The MSI itself, its tables and
# their conditions, run under Wine's msiexec in release_msi.
[Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSUseShouldProcessForStateChangingFunctions', '', Justification = 'Builds a folder of the test run')]
param()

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
            -Task (Get-Content -Raw -LiteralPath (Join-Path (Join-Path $stage 'deploy') 'vnc-restart-task.xml')) -OwnsTask $true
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
            -Exe $exe.unsigned -Task $null -OwnsTask $false
    }

    # The next version, whose definition Task Scheduler refuses (a day
    # interval of 0, out of its range).
    $next = [version] $Version
    $next = "$($next.Major).$($next.Minor).$($next.Build + 1)"
    $refused = Join-Path $Into 'refused'
    New-Item -ItemType Directory -Force -Path $refused | Out-Null
    $definition = (Get-Content -Raw -LiteralPath (Join-Path (Join-Path $Top 'deploy') 'vnc-restart-task.xml')) -replace '<DaysInterval>1</DaysInterval>', '<DaysInterval>0</DaysInterval>'
    Write-Package -Path (Join-Path $refused "vnc-restart-$next-win64.msi") -Identity $identity -Version $next -Kind 'refused' `
        -Exe $exe.unsigned -Task $definition -OwnsTask $true
    Microsoft.PowerShell.Management\Remove-Item -Recurse -Force -LiteralPath $work
}

function Write-Package {
    param([string] $Path, $Identity, [string] $Version, [string] $Kind, [byte[]] $Exe, [string] $Task, [bool] $OwnsTask)
    # Each build its own ProductCode, as the package derives one from
    # what it holds.
    $md5 = [Security.Cryptography.MD5]::Create().ComputeHash([Text.Encoding]::UTF8.GetBytes("$Kind $Version"))
    $files = [ordered]@{ 'vnc-restart.exe' = [Convert]::ToBase64String($Exe)
                         'THIRD-PARTY-NOTICES.txt' = [Convert]::ToBase64String([Text.Encoding]::ASCII.GetBytes("the notices`n")) }
    if ($Task) { $files['vnc-restart-task.xml'] = [Convert]::ToBase64String([Text.Encoding]::ASCII.GetBytes($Task)) }
    $package = [ordered]@{
        Kind = 'vnc-restart package'; ProductName = 'vnc-restart'; ProductVersion = $Version
        ProductCode = "{$(([guid] [byte[]] $md5).ToString().ToUpperInvariant())}"; UpgradeCode = $Identity.upgrade_code
        Files = $files
        RegisterTask = if ($OwnsTask) { "schtasks.exe /Create /F /TN `"$($Identity.task_name)`" /XML `"[INSTALLDIR]vnc-restart-task.xml`"" } else { $null }
        DeleteTask = if ($OwnsTask) { "schtasks.exe /Delete /TN `"$($Identity.task_name)`" /F" } else { $null }
    }
    Set-Content -LiteralPath $Path -Value ($package | ConvertTo-Json -Depth 4) -Encoding ascii
}
