// quillostat's own needs from the operating system, beside ioarea/platform.h:
// the manager's code page, a clock for time-outs, the stop request that ends
// --watch, and the write to a console that takes UTF-16.
// stat_platform_posix.cpp and stat_platform_win32.cpp implement the same table;
// tests swap its entries.
#ifndef QUILLOU_QUILLOSTAT_STAT_PLATFORM_H_
#define QUILLOU_QUILLOSTAT_STAT_PLATFORM_H_

#include <cstddef>
#include <cstdint>

#include "ioarea/platform.h"
#include "quillostat/format.h"

struct StatOsCalls {
  // The manager's ANSI code page to code points: the system's ANSI code page
  // on Windows, Windows-1252 elsewhere.
  AnsiDecoder DecodeAnsi;
  // A millisecond clock that never goes back; it wraps, so only differences
  // mean anything.
  std::uint32_t (*Milliseconds)();
  // From now on SIGINT/SIGTERM (Windows: Ctrl+C, Ctrl+Break, closing the
  // console) ask for a stop instead of ending the process.
  void (*CatchStopRequests)();
  // Waits `milliseconds`; returns early, with true, once a stop was asked.
  bool (*WaitUnlessStopped)(std::uint32_t milliseconds);
  // True when a failed write of standard output means its reader has gone
  // (a closed pipe).
  bool (*IsClosedOutput)(ConsoleStatus status);
  // Writes all of `count` UTF-16 units to the console that standard output is
  // (Windows: WriteConsoleW). Used only when Os.OutputIsConsole() says it is
  // one. Null where a terminal takes the UTF-8 bytes as they are (POSIX).
  ConsoleStatus (*WriteConsoleUnits)(const char16_t* units, std::size_t count);
};

extern const StatOsCalls DefaultStatOsCalls;
extern StatOsCalls StatOs;

#endif  // QUILLOU_QUILLOSTAT_STAT_PLATFORM_H_
