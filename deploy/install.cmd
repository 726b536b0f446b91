@echo off
rem Installs vnc-restart from the one MSI beside this file, which registers
rem the nightly task itself: the install
rem command of an Intune Win32 app or a Configuration Manager application
rem (which run it as SYSTEM), a Group Policy startup script, or by hand
rem from an elevated prompt. It may be started from a share
rem (\\server\share\install.cmd, as a startup script from SYSVOL is) or
rem a local folder, and needs no PowerShell, so no execution policy can
rem stop it half way. A batch file waits for msiexec, where a prompt would
rem not.
rem
rem Ends with msiexec's status: 0, 3010 for a restart pending, or its
rem failure as it is (1603, 1618, ...); 2 when there is no
rem vnc-restart-*-win64.msi beside it, 3 when there is more than one. Windows Installer's log goes to
rem %windir%\Temp\vnc-restart-install.log.
setlocal
rem The script's own folder, as it was started: a UNC path stays one. A
rem drive that pushd maps for a UNC path is gone again after popd, so
rem nothing below names it.
set "here=%~dp0"
set "msi="
set "found=0"
rem A pattern with no path needs no quotes, however the folder is named.
pushd "%here%"
for %%m in (vnc-restart-*-win64.msi) do (
  set /a found+=1
  set "msi=%here%%%~nxm"
)
popd
if %found%==0 (
  echo install.cmd: no vnc-restart-*-win64.msi beside this file 1>&2
  exit /b 2
)
if not %found%==1 (
  echo install.cmd: %found% MSIs beside this file, where one must be; remove all but the one to install: 1>&2
  dir /b "%here%vnc-restart-*-win64.msi" 1>&2
  exit /b 3
)
msiexec /i "%msi%" /qn /norestart /l*v "%windir%\Temp\vnc-restart-install.log"
exit /b %errorlevel%
