#!/usr/bin/env bash
# The PowerShell scripts in deploy/ run under PowerShell, with Pester,
# against the stand-ins of Standins.ps1; and every .ps1 and every
# PowerShell block of the docs parsed by PowerShell's own parser.
#
#   tests/pester/run.sh WORK_DIR
#
# PowerShell 7.6.9 (a .NET tool package) and Pester 5.7.1 come from NuGet
# into WORK_DIR, pinned by version (tools.proj) and by the SHA-512 NuGet
# records for each package (below), and are checked before they run.
# Nothing goes into HOME. Without the .NET SDK (a plain Debian), or
# without its .NET 10 runtime, which PowerShell 7.6 needs, it says so and
# ends with 0: that half is then left to the Windows CI job.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mkdir -p "$1" && cd "$1" && pwd)

if ! command -v dotnet >/dev/null; then
  echo "PowerShell checks skipped: no .NET SDK (dotnet) here to fetch PowerShell with"
  exit 0
fi
if ! dotnet --list-runtimes 2>/dev/null | grep -q '^Microsoft.NETCore.App 10\.'; then
  echo "PowerShell checks skipped: PowerShell 7.6 needs the .NET 10 runtime, which this SDK lacks"
  exit 0
fi

export NUGET_PACKAGES=$work/packages DOTNET_CLI_HOME=$work/home DOTNET_NOLOGO=1 \
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
  POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off \
  XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
dotnet restore "$here/tools.proj" -p:BaseIntermediateOutputPath="$work/obj/" -v quiet --nologo >"$work/restore.log" 2>&1 ||
  { cat "$work/restore.log"; exit 1; }

# NuGet's own record of each package's SHA-512 (of the .nupkg).
pinned() {  # pinned ID VERSION SHA512
  local got
  got=$(cat "$NUGET_PACKAGES/$1/$2/$1.$2.nupkg.sha512")
  if [[ $got != "$3" ]]; then
    echo "$1 $2 is not the package pinned: its SHA-512 is $got" >&2
    exit 1
  fi
}
pinned powershell 7.6.9 O3wOubVPYI1WqraiDIKHouPFK4sb6HxLnmk0BPvW0ANLNGiBk40ASUrCDD36WiKyTcQp6CTq7312qI3vwffzJg==
pinned pester 5.7.1 BBlkmq6gt4OyTtBul9a+erBAEBjX1Pko51UHQnV4STugkn1Gs/quiRJ+WIBACKd0cyoy9MzJv5+t5hxZqVZL1A==

pwsh=$NUGET_PACKAGES/powershell/7.6.9/tools/net10.0/any/unix/pwsh.dll
exec dotnet "$pwsh" -NoLogo -NoProfile -NonInteractive -File "$here/run.ps1" \
  -Pester "$NUGET_PACKAGES/pester/5.7.1/tools/Pester.psd1"
