@echo off
rem Installs vnc-restart from the MSI beside this file, then registers its
rem nightly task (Register-VncRestartTask.ps1, beside it too): the install
rem command of an Intune Win32 app or a Configuration Manager application,
rem which runs it as SYSTEM. A batch file waits for msiexec, where a prompt
rem would not. Ends with msiexec's status (0, or 3010 for a restart
rem pending), msiexec's failure as it is (1603, 1618, ...), or 1 when the
rem task could not be registered. Windows Installer's log goes to
rem %windir%\Temp\vnc-restart-install.log.
setlocal
set "msi="
rem From the script's own folder, whatever the current one: a pattern
rem with no path needs no quotes, however the folder is named.
pushd "%~dp0"
for %%m in (vnc-restart-*-win64.msi) do set "msi=%%~fm"
popd
if not defined msi (
  echo install.cmd: no vnc-restart-*-win64.msi beside this file 1>&2
  exit /b 2
)
msiexec /i "%msi%" /qn /norestart /l*v "%windir%\Temp\vnc-restart-install.log"
set "status=%errorlevel%"
if not "%status%"=="0" if not "%status%"=="3010" exit /b %status%
powershell.exe -NoProfile -ExecutionPolicy Bypass -File "%~dp0Register-VncRestartTask.ps1"
if errorlevel 1 exit /b 1
exit /b %status%
