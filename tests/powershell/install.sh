#!/usr/bin/env bash
# PowerShell 7.6.9 (a .NET tool package) and Pester 5.7.1 from NuGet into
# WORK_DIR, pinned by version (tools.proj) and by the SHA-512 NuGet
# records for each package (below), and checked before anything runs
# them. Nothing goes into HOME. Needs the .NET SDK with its .NET 10
# runtime, which PowerShell 7.6 runs on: without it, this fails, saying
# so (scripts/check --without powershell leaves the suite out instead).
#
#   tests/powershell/install.sh WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mkdir -p "$1" && cd "$1" && pwd)

if ! command -v dotnet >/dev/null; then
  echo "the PowerShell suite needs the .NET SDK (dotnet), which is not installed: install it as the README says," \
       "or run scripts/check --without powershell" >&2
  exit 1
fi
if ! dotnet --list-runtimes 2>/dev/null | grep -q '^Microsoft.NETCore.App 10\.'; then
  echo "the PowerShell suite needs the .NET 10 runtime, which PowerShell 7.6 runs on; this SDK has:" >&2
  dotnet --list-runtimes >&2 || true
  exit 1
fi

# .NET takes its drives from the mount table; in a chroot whose root is
# not a mount point the table names no "/", and PowerShell then drops
# the first letter of every absolute path: it finds none of its own
# modules (Add-Member "not recognized"). A machine or container always
# has "/" mounted; bind the chroot onto itself (mount --bind DIR DIR).
if [[ -r /proc/self/mountinfo ]] && ! awk '$5 == "/" { found = 1 } END { exit !found }' /proc/self/mountinfo; then
  echo "PowerShell cannot run here: / is not a mount point in this process's mount table (a chroot not bound" \
       "onto itself), and PowerShell then finds none of its own modules" >&2
  exit 1
fi

source "$here/env.sh"
dotnet restore "$here/tools.proj" -p:BaseIntermediateOutputPath="$work/obj/" -v quiet --nologo >"$work/restore.log" 2>&1 ||
  { cat "$work/restore.log" >&2; exit 1; }

# NuGet's own record of each package's SHA-512 (of the .nupkg).
while read -r id version sha; do
  got=$(cat "$NUGET_PACKAGES/$id/$version/$id.$version.nupkg.sha512")
  if [[ $got != "$sha" ]]; then
    echo "$id $version is not the package pinned: its SHA-512 is $got" >&2
    exit 1
  fi
done <<'PINS'
powershell 7.6.9 O3wOubVPYI1WqraiDIKHouPFK4sb6HxLnmk0BPvW0ANLNGiBk40ASUrCDD36WiKyTcQp6CTq7312qI3vwffzJg==
pester 5.7.1 BBlkmq6gt4OyTtBul9a+erBAEBjX1Pko51UHQnV4STugkn1Gs/quiRJ+WIBACKd0cyoy9MzJv5+t5hxZqVZL1A==
PINS
echo "PowerShell 7.6.9 and Pester 5.7.1 in $NUGET_PACKAGES"
