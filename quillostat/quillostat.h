// quillostat: the IO area for scripts, status bars and monitoring.
#ifndef QUILLOU_QUILLOSTAT_QUILLOSTAT_H_
#define QUILLOU_QUILLOSTAT_QUILLOSTAT_H_

// Exit codes.
constexpr int ExitSuccess = 0;
constexpr int ExitUsage = 1;       // also: standard output failed
constexpr int ExitNoIoArea = 2;    // none, or not with the access needed
constexpr int ExitTimeOut = 3;     // no answer within --timeout
constexpr int ExitViewFailed = 4;  // the view failed under the tool

// Runs quillostat with its command line and returns the exit code. All OS
// calls go through Os and StatOs.
int RunQuillostat(int argc, const char* const* argv);

#endif  // QUILLOU_QUILLOSTAT_QUILLOSTAT_H_
