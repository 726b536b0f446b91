# Every script that runs under Windows PowerShell 5.1 (deploy/ and the
# Windows deploy job's tests/workflow/windows_deploy.ps1) read by
# PowerShell's own parser for what 5.1 does and 7 does not: a native
# command whose standard error is redirected (2>, 2>&1, *>) turns each line
# it writes there into an error record, and while $ErrorActionPreference is
# 'Stop' the first one ends the script. A preference a script does not
# set is taken as 'Stop', as GitHub's shell: powershell prepends it. And
# the job's script ends with exit 0, since the runner appends
# "exit $LASTEXITCODE", the last native command's status, to each step.
BeforeDiscovery {
    $top = Split-Path -Parent (Split-Path -Parent $PSScriptRoot)
    $script:scripts = @(Get-ChildItem -LiteralPath (Join-Path $top 'deploy') -Filter *.ps1) +
        @(Get-Item -LiteralPath (Join-Path $top 'tests/workflow/windows_deploy.ps1')) |
        ForEach-Object { @{ Name = $_.Name; Path = $_.FullName } }
}

BeforeAll {
    $script:top = Split-Path -Parent (Split-Path -Parent $PSScriptRoot)

    # The preference in force where $node runs: the last assignment to
    # $ErrorActionPreference before it in its own script block, else in the
    # one around that, and so on; 'Stop' when none sets it.
    function script:Get-PreferenceAt($node) {
        $at = $node.Extent.StartOffset
        for ($block = $node.Parent; $block; $block = $block.Parent) {
            if ($block -isnot [System.Management.Automation.Language.ScriptBlockAst]) { continue }
            $set = @($block.FindAll({
                        param($n)
                        $n -is [System.Management.Automation.Language.AssignmentStatementAst] -and
                        $n.Left -is [System.Management.Automation.Language.VariableExpressionAst] -and
                        $n.Left.VariablePath.UserPath -eq 'ErrorActionPreference' -and
                        $n.Extent.StartOffset -lt $at
                    }, $true) | Where-Object {
                    # Its own, not a nested function's or script block's.
                    $owner = $_.Parent
                    while ($owner -isnot [System.Management.Automation.Language.ScriptBlockAst]) { $owner = $owner.Parent }
                    [object]::ReferenceEquals($owner, $block)
                })
            if ($set) { return ($set[-1].Right.Extent.Text -replace "^['`"]|['`"]$", '') }
        }
        'Stop'
    }

    # Each native command (not a Verb-Noun cmdlet or function) whose
    # standard error is redirected while 'Stop' is in force: "LINE: TEXT".
    function script:Find-StopRedirectedNative([string] $Code) {
        $tokens = $null
        $errors = $null
        $tree = [System.Management.Automation.Language.Parser]::ParseInput($Code, [ref] $tokens, [ref] $errors)
        $tree.FindAll({ param($n) $n -is [System.Management.Automation.Language.CommandAst] }, $true) | Where-Object {
            $name = $_.GetCommandName()
            $native = -not $name -or $name -notmatch '^[A-Za-z]+-[A-Za-z]+$'
            $stderr = @($_.Redirections | Where-Object { "$($_.FromStream)" -in 'Error', 'All' })
            $native -and $stderr -and (Get-PreferenceAt $_) -eq 'Stop'
        } | ForEach-Object { "$($_.Extent.StartLineNumber): $($_.Extent.Text)" }
    }
}

Describe 'native commands under Windows PowerShell 5.1' {
    It '<Name>: no native command has its standard error redirected while Stop is in force' -ForEach $scripts {
        Find-StopRedirectedNative (Get-Content -Raw -LiteralPath $Path) | Should -BeNullOrEmpty
    }

    It 'windows_deploy.ps1 ends each step with exit 0' {
        $tokens = $null
        $errors = $null
        $tree = [System.Management.Automation.Language.Parser]::ParseFile(
            (Join-Path $top 'tests/workflow/windows_deploy.ps1'), [ref] $tokens, [ref] $errors)
        $tree.EndBlock.Statements[-1].Extent.Text | Should -Be 'exit 0'
    }

    # The check itself, on the faults it is for and on what it must let by.
    It 'finds <Name>' -ForEach @(
        @{ Name = 'a schtasks /Delete with 2>$null under Stop'
           Code = "`$ErrorActionPreference = 'Stop'`n& schtasks.exe /Delete /TN x /F 2>`$null | Out-Null" }
        @{ Name = 'powershell.exe with 2>&1 under Stop'
           Code = "`$ErrorActionPreference = 'Stop'`n& powershell.exe -File x.ps1 2>&1 | Out-Host" }
        @{ Name = 'a native command in a function, Stop set around it'
           Code = "`$ErrorActionPreference = 'Stop'`nfunction f { sc.exe query x *> `$null }" }
        @{ Name = 'a redirected native command where nothing sets the preference (the runner''s Stop)'
           Code = "msiexec /x x 2>`$null" }
        @{ Name = 'a native command given by a variable'
           Code = "`$ErrorActionPreference = 'Stop'`n& `$exe /x 2>&1" }
    ) {
        Find-StopRedirectedNative $Code | Should -Not -BeNullOrEmpty
    }

    It 'lets by <Name>' -ForEach @(
        @{ Name = 'a redirection in a function that sets Continue first'
           Code = "`$ErrorActionPreference = 'Stop'`nfunction f { `$ErrorActionPreference = 'Continue'; & `$exe 2>&1 }" }
        @{ Name = 'a native command without redirection'
           Code = "`$ErrorActionPreference = 'Stop'`n& schtasks.exe /Query | Out-Null" }
        @{ Name = 'a cmdlet''s error stream redirected'
           Code = "`$ErrorActionPreference = 'Stop'`nGet-Item x 2>`$null" }
        @{ Name = 'a script that runs under Continue'
           Code = "`$ErrorActionPreference = 'Continue'`nschtasks.exe /Delete /TN x 2>`$null" }
    ) {
        Find-StopRedirectedNative $Code | Should -BeNullOrEmpty
    }
}
