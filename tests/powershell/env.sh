# What install.sh and run.sh share (sourced, with work set): every .NET and
# PowerShell file in work, none in HOME.
export NUGET_PACKAGES=$work/packages DOTNET_CLI_HOME=$work/home DOTNET_NOLOGO=1 \
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
  POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off \
  XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
pwsh_dll=$NUGET_PACKAGES/powershell/7.6.9/tools/net10.0/any/unix/pwsh.dll
pester_psd1=$NUGET_PACKAGES/pester/5.7.1/tools/Pester.psd1
