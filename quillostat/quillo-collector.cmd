@echo off
rem quillo-collector.cmd, QuilloU @PROJECT_VERSION@: publishes the connection
rem manager's state for the textfile collector of windows_exporter, as the
rem file quillo.prom. A scheduled task runs it every minute (README.txt,
rem "Prometheus (windows_exporter)", has the schtasks line).
rem
rem Usage: quillo-collector.cmd [FOLDER]
rem   FOLDER  the folder the textfile collector reads, as a full path; by
rem           default windows_exporter's own:
rem           %ProgramW6432%\windows_exporter\textfile_inputs, or
rem           %ProgramFiles%\... where ProgramW6432 is not set (32-bit
rem           Windows, and 64-bit Windows before 7)
rem
rem It runs quillostat.exe from this script's own folder with --prometheus
rem into quillo.prom.tmp in FOLDER (the collector reads only *.prom files),
rem then renames that over quillo.prom, so the collector never reads half a
rem file. What it publishes are quillostat's bytes: UTF-8 without a byte
rem order mark, LF line ends, the last line ended. Without a manager that is
rem "quillo_up 0", which replaces the last values.
rem
rem Exit codes (the scheduled task's "Last Run Result"):
rem   0   published: quillostat read the record (quillo_up 1), found no
rem       manager it may read (quillo_up 0; its exit code 2), or lost the
rem       record while reading it (quillo_up 0; its 4)
rem   10  there is no quillostat.exe beside this script
rem   11  FOLDER is not an existing folder, or no default folder is known
rem       (neither ProgramW6432 nor ProgramFiles is set)
rem   12  quillo.prom.tmp could not be written; or quillostat wrote nothing
rem       into it (quillo.prom is removed then); or it could not be renamed
rem       over quillo.prom, also after two more tries a second apart
rem       (windows_exporter may be reading it)
rem   other  quillostat failed in another way (1: a usage error or its output
rem       failed; a crash's code): that code, and quillo.prom is removed, so
rem       values from before the failure do not look current
rem quillo.prom.tmp never stays behind, unless the script itself is ended
rem while quillostat runs; the next run replaces it then.
setlocal EnableExtensions DisableDelayedExpansion
rem Taken first: %~dp0 is not to be trusted once the script has gone on.
set "quillostat=%~dp0quillostat.exe"

rem Paths (which may hold "&" or ")") stay out of ( ) blocks and in quotes
rem wherever cmd.exe parses a line.
set "folder=%~1"
if defined folder goto :folder_known
set "folder=%ProgramW6432%"
if not defined folder set "folder=%ProgramFiles%"
if not defined folder goto :no_default_folder
set "folder=%folder%\windows_exporter\textfile_inputs"
:folder_known
if "%folder:~-1%"=="\" set "folder=%folder:~0,-1%"
set "published=%folder%\quillo.prom"
set "temporary=%folder%\quillo.prom.tmp"

if not exist "%quillostat%" goto :no_quillostat
rem Whether a path is a folder, from its attributes ("d--------"): `if exist
rem PATH\` is true for a file too under some cmd.exe's.
for %%F in ("%folder%") do set "attributes=%%~aF-"
if not "%attributes:~0,1%"=="d" goto :no_folder
rem A folder named quillo.prom would take the file in instead of being
rem replaced by it.
for %%F in ("%published%") do set "attributes=%%~aF-"
if "%attributes:~0,1%"=="d" goto :cannot_publish

rem Only a temporary file this run wrote is published: a redirection that
rem fails runs nothing and leaves ERRORLEVEL as it was, so one that an ended
rem run left goes first. Each step is judged by the files it leaves and by
rem ERRORLEVEL, never by && or ||, which some cmd.exe's get wrong.
if exist "%temporary%" del /f /q "%temporary%"
if exist "%temporary%" goto :cannot_write
"%quillostat%" --prometheus >"%temporary%"
set "status=%ERRORLEVEL%"
if not exist "%temporary%" goto :cannot_write
if "%status%"=="0" goto :publish
if "%status%"=="2" goto :publish
if "%status%"=="4" goto :publish

del /f /q "%temporary%"
if exist "%published%" del /f /q "%published%"
>&2 echo quillo-collector: quillostat.exe failed with exit code %status%; "%published%" removed
exit /b %status%

:publish
rem Something was written, or this would publish an empty file.
for %%F in ("%temporary%") do if "%%~zF"=="0" goto :wrote_nothing
set tries=1
:rename
move /y "%temporary%" "%published%" >nul
if not exist "%temporary%" if exist "%published%" exit /b 0
if %tries% geq 3 goto :cannot_publish
set /a tries+=1
rem A second's pause that works on every Windows (XP has no timeout.exe).
ping -n 2 127.0.0.1 >nul
goto :rename

:no_default_folder
>&2 echo quillo-collector: neither ProgramW6432 nor ProgramFiles is set; give the folder
exit /b 11

:no_quillostat
>&2 echo quillo-collector: no quillostat.exe beside this script: "%quillostat%"
exit /b 10

:no_folder
>&2 echo quillo-collector: no such folder: "%folder%"
exit /b 11

:cannot_write
>&2 echo quillo-collector: cannot write "%temporary%"
exit /b 12

:wrote_nothing
del /f /q "%temporary%"
if exist "%published%" del /f /q "%published%"
>&2 echo quillo-collector: quillostat.exe wrote nothing; "%published%" removed
exit /b 12

:cannot_publish
if exist "%temporary%" del /f /q "%temporary%"
>&2 echo quillo-collector: cannot replace "%published%"
exit /b 12
