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
rem It only chooses what to publish and where: quillostat.exe, from this
rem script's own folder, publishes its --prometheus snapshot with --output
rem FOLDER\quillo.prom, which does all the work on the folder (a temporary
rem file of its own, written in full, renamed over quillo.prom; nothing else
rem there opened, followed or deleted), so FOLDER may be one that other users
rem can write. What it publishes are quillostat's bytes: UTF-8 without a
rem byte order mark, LF line ends, the last line ended. Without a manager
rem that is "quillo_up 0", which replaces the last values.
rem
rem Exit codes (the scheduled task's "Last Run Result"):
rem   0   published: quillostat read the record (quillo_up 1), or found no
rem       manager it may read or lost the record while reading it
rem       (quillo_up 0)
rem   1   quillo.prom could not be published (quillostat says why on
rem       standard error, and removes quillo.prom so that old values do not
rem       look current), or a usage error
rem   10  there is no quillostat.exe beside this script
rem   11  no FOLDER was given and no default folder is known (neither
rem       ProgramW6432 nor ProgramFiles is set)
rem   other  quillostat.exe could not be started, or crashed: that code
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

if not exist "%quillostat%" goto :no_quillostat
"%quillostat%" --prometheus --output "%folder%\quillo.prom"
exit /b %ERRORLEVEL%

:no_default_folder
>&2 echo quillo-collector: neither ProgramW6432 nor ProgramFiles is set; give the folder
exit /b 11

:no_quillostat
>&2 echo quillo-collector: no quillostat.exe beside this script: "%quillostat%"
exit /b 10
