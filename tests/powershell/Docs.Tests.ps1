# The PowerShell an administrator reads: every .ps1 of deploy/ and every
# PowerShell block of the README and docs/ parsed by PowerShell's own
# parser; and the blocks that only stood-in commands serve (the
# Deploy-VncRestart.ps1 lines, the removal of every build) run as typed,
# against the stand-ins, and a scheduler's powershell.exe -File line for
# Deploy-VncRestart.ps1 with its arguments as -File gives them, text.
[Diagnostics.CodeAnalysis.SuppressMessageAttribute('PSAvoidGlobalVars', '', Justification = 'The scenario the stand-ins answer from is global, as they are: the scripts under test run in scopes of their own')]
param()
BeforeDiscovery {
    $top = Split-Path -Parent (Split-Path -Parent $PSScriptRoot)
    $pages = @(Join-Path $top 'README.md') + @(Get-ChildItem -LiteralPath (Join-Path $top 'docs') -Filter *.md | ForEach-Object FullName)
    $script:blocks = foreach ($page in $pages) {
        $text = Get-Content -Raw -LiteralPath $page
        foreach ($m in [regex]::Matches($text, '(?ms)^[ \t]*```powershell[^\n]*\n(.*?)\n[ \t]*```')) {
            $line = ($text.Substring(0, $m.Index) -split "`n").Count
            @{ Where = "$(Split-Path -Leaf $page):$line"; Code = $m.Groups[1].Value }
        }
    }
    $script:scripts = @(Get-ChildItem -LiteralPath (Join-Path $top 'deploy') -Filter *.ps1 | ForEach-Object { @{ Name = $_.Name; Path = $_.FullName } })
    $script:deployLines = @(foreach ($b in $blocks) {
            foreach ($l in ($b.Code -split "`r?`n")) {
                if ($l -match '^\.\\Deploy-VncRestart\.ps1 ') { @{ Where = $b.Where; Line = $l } }
            }
        })
    $script:removal = @($blocks | Where-Object { $_.Code -match 'WindowsInstaller\.Installer' })
    # A scheduler's line, in a block of any kind: what follows the script
    # is its arguments.
    $script:fileLines = foreach ($page in $pages) {
        $text = Get-Content -Raw -LiteralPath $page
        foreach ($m in [regex]::Matches($text, '(?m)^powershell(?:\.exe)? .*-File \S*Deploy-VncRestart\.ps1 (.*?)\s*$')) {
            @{ Where = Split-Path -Leaf $page; Line = $m.Value.Trim(); Arguments = $m.Groups[1].Value }
        }
    }
    # The PowerShell that the bat blocks hand to powershell -Command.
    $script:commands = foreach ($page in $pages) {
        $text = Get-Content -Raw -LiteralPath $page
        foreach ($m in [regex]::Matches($text, '(?m)^\s*powershell -NoProfile -Command "(.*)"\s*$')) {
            @{ Where = Split-Path -Leaf $page; Code = $m.Groups[1].Value }
        }
    }
}

BeforeAll {
    . (Join-Path $PSScriptRoot 'Standins.ps1')
    $script:top = Split-Path -Parent (Split-Path -Parent $PSScriptRoot)
    $script:upgrade = Get-UpgradeCode
    # Two machines, each with vnc-restart and its task, and the release's
    # deploy\ unpacked with the MSI and the list of those machines beside
    # it: the folder.
    function script:New-UnpackedRelease {
        Reset-Scenario -Sandbox (Join-Path $TestDrive ([guid]::NewGuid())) -UpgradeCode $upgrade
        $definition = Get-Content -Raw -LiteralPath (Join-Path (Join-Path $top 'deploy') 'vnc-restart-task.xml')
        foreach ($name in 'pc1', 'pc2') {
            New-Machine $name @{ Task = $definition; Products = @('{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}') } | Out-Null
        }
        $folder = Join-Path $global:Sandbox 'release'
        Copy-Item -Recurse -LiteralPath (Join-Path $top 'deploy') -Destination $folder
        # A list as it is often kept: a blank line at its end.
        Set-Content -LiteralPath (Join-Path $folder 'machines.txt') -Value 'pc1', 'pc2', ''
        Set-Content -LiteralPath (Join-Path $folder 'vnc-restart-1.3.0-win64.msi') -Value 'stands in for the MSI'
        $folder
    }

    function script:Parse([string] $code) {
        $tokens = $null
        $errors = $null
        [System.Management.Automation.Language.Parser]::ParseInput($code, [ref] $tokens, [ref] $errors) | Out-Null
        @($errors | ForEach-Object { "$($_.Extent.StartLineNumber): $($_.Message)" })
    }
}

Describe 'The PowerShell of deploy/ and the docs' {
    It '<Name> parses' -ForEach $scripts {
        Parse (Get-Content -Raw -LiteralPath $Path) | Should -BeNullOrEmpty
    }

    It 'the block at <Where> parses' -ForEach $blocks {
        Parse $Code | Should -BeNullOrEmpty
    }

    It '<Where>: <Line> runs as typed, in the unpacked release' -ForEach $deployLines {
        $folder = New-UnpackedRelease
        Push-Location $folder
        try {
            $global:LASTEXITCODE = 0
            $out = @(& ([scriptblock]::Create($Line)))
            # A line that exports the report: the file, read back as a
            # spreadsheet would, with no #TYPE line before the header.
            if ($Line -match '\| Export-Csv .* (\S+\.csv)$') {
                $csv = Join-Path $folder $Matches[1]
                (Get-Content -LiteralPath $csv -TotalCount 1) | Should -Match '^"ComputerName","Ok","Reason",'
                $out = @(Import-Csv -LiteralPath $csv | ForEach-Object { $_.Ok = $_.Ok -eq 'True'; $_ })
            }
        } finally {
            Pop-Location
        }
        $LASTEXITCODE | Should -Be 0
        @($out.ComputerName) | Should -Be 'pc1', 'pc2'
        @($out | Where-Object { -not $_.Ok }) | Should -BeNullOrEmpty
    }

    # powershell.exe -File binds each argument as text: a parameter by its
    # name, every value a string. The folder the line names is the
    # unpacked release's deploy\ here, the list beside it.
    It '<Where>: <Line> binds and runs, its arguments as -File gives them' -ForEach $fileLines {
        $folder = New-UnpackedRelease
        $given = foreach ($word in $Arguments -split '\s+') {
            if ($word -match '^-[A-Za-z]+$') { $word } else { "'" + ($word -replace '^C:\\vnc\\', "$folder$([IO.Path]::DirectorySeparatorChar)") + "'" }
        }
        $global:LASTEXITCODE = 0
        $out = @(& ([scriptblock]::Create("& '$(Join-Path $folder 'Deploy-VncRestart.ps1')' $($given -join ' ') 6>`$null")))
        $LASTEXITCODE | Should -Be 0
        @($out.ComputerName) | Should -Be 'pc1', 'pc2'
        @($out | Where-Object { -not $_.Ok }) | Should -BeNullOrEmpty
    }

    It 'the check after a run in <Where> waits while the service is <Pending>, then says <Says>' -ForEach @(
        foreach ($c in $commands) {
            @{ Where = $c.Where; Code = $c.Code; Pending = 'starting'; States = @('StartPending', 'StartPending', 'Running'); Says = 'uvnc_service is Running'; Seconds = 2 }
            @{ Where = $c.Where; Code = $c.Code; Pending = 'stopping for good'; States = @('StopPending', 'Stopped'); Says = 'uvnc_service is Stopped'; Seconds = 1 }
            @{ Where = $c.Where; Code = $c.Code; Pending = 'stuck'; States = @('StartPending'); Says = 'uvnc_service is StartPending'; Seconds = 30 }
        }) {
        Reset-Scenario -Sandbox (Join-Path $TestDrive ([guid]::NewGuid())) -UpgradeCode $upgrade
        New-Machine 'localhost' @{ Service = $States } | Out-Null
        $began = $global:Now
        $out = Use-Machine 'localhost' { & ([scriptblock]::Create($Code)) }
        $out | Should -Be $Says
        ($global:Now - $began).TotalSeconds | Should -Be $Seconds
    }

    It 'the removal at <Where> removes every build, each waited for, and prints its status' -ForEach $removal {
        Reset-Scenario -Sandbox (Join-Path $TestDrive ([guid]::NewGuid())) -UpgradeCode $upgrade
        $codes = '{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}', '{11111111-2222-3333-4444-555555555555}'
        New-Machine 'localhost' @{ Products = $codes; RemoveExit = @{ $codes[1] = 3010 } } | Out-Null
        $out = @(Use-Machine 'localhost' { & ([scriptblock]::Create($Code)) })
        (Get-Call 'RelatedProducts').Parameters.UpgradeCode | Should -Be $upgrade
        $removals = @(Get-Call 'Start-Process')
        @($removals | ForEach-Object { ($_.Parameters.ArgumentList -join ' ').Split(' ')[1] }) | Should -Be $codes
        $out | Should -Be 0, 3010
        $global:Machines['localhost'].Products | Should -BeNullOrEmpty
    }
}
