// quillostat's own needs from the operating system, beside ioarea/platform.h:
// the manager's code page, a clock for time-outs, the stop request that ends
// --watch, the senders' lock, the write to a console that takes UTF-16, and
// whether the user's terminal reads UTF-8. (Whether an attached object is
// still the one its name names is ioarea's: Os.CheckAttachment.)
// stat_platform_posix.cpp and stat_platform_win32.cpp implement the same
// table; tests swap its entries.
#ifndef QUILLOU_QUILLOSTAT_STAT_PLATFORM_H_
#define QUILLOU_QUILLOSTAT_STAT_PLATFORM_H_

#include <cstddef>
#include <cstdint>

#include "ioarea/platform.h"
#include "quillostat/format.h"

// TryLockSenders' result.
enum class SenderLock : std::uint8_t {
  Taken,        // held until UnlockSenders
  Busy,         // another sender holds it; try again later
  Unavailable,  // the lock cannot be had at all (the reason is in the text)
};

// WriteOutputUnlessStopped's status once a stop was asked before all bytes
// were written. Not a system error code.
inline constexpr ConsoleStatus WriteStopped = 0xFFFFFFFEu;

// The longest text TryLockSenders gives for Unavailable, with its zero byte.
constexpr std::size_t SenderLockReasonMax = 160;

// LookUpUser's result.
enum class UserLookup : std::uint8_t {
  Found,    // `user` holds the user's id
  Unknown,  // no user of that name
  Failed,   // the user database could not be read (the reason is in the text)
};

// The longest text LookUpUser gives for Failed, with its zero byte.
constexpr std::size_t UserLookupReasonMax = 128;

struct StatOsCalls {
  // The manager's ANSI code page to code points: the system's ANSI code page
  // on Windows, Windows-1252 elsewhere.
  AnsiDecoder DecodeAnsi;
  // A millisecond clock that never goes back; it wraps, so only differences
  // mean anything.
  std::uint32_t (*Milliseconds)();
  // From now on SIGINT/SIGTERM (Windows: Ctrl+C, Ctrl+Break, closing the
  // console) ask for a stop instead of ending the process. POSIX: one the
  // parent left ignored stays ignored; one it left blocked is unblocked.
  void (*CatchStopRequests)();
  // Waits `milliseconds`; returns early, with true, once a stop was asked,
  // however close to the call the request comes.
  bool (*WaitUnlessStopped)(std::uint32_t milliseconds);
  // True when a failed write of standard output means its reader has gone
  // (a closed pipe).
  bool (*IsClosedOutput)(ConsoleStatus status);
  // Writes all of `bytes` to standard output as Os.WriteOutput does, but
  // gives up with WriteStopped within about a second of a stop request,
  // however long the reader leaves the output blocked.
  ConsoleStatus (*WriteOutputUnlessStopped)(const char* bytes,
                                            std::size_t size);
  // The lock that serialises --send among one user's quillostat processes,
  // tried once without waiting. For Unavailable, `reason` (at least
  // SenderLockReasonMax bytes) says why, as one line without its end.
  SenderLock (*TryLockSenders)(char* reason);
  // Releases what TryLockSenders took (nothing after Busy or Unavailable).
  void (*UnlockSenders)();
  // Writes all of `count` UTF-16 units to the console that standard output is
  // (Windows: WriteConsoleW). Used only when Os.OutputIsConsole() says it is
  // one. Null where a terminal takes the UTF-8 bytes as they are (POSIX).
  ConsoleStatus (*WriteConsoleUnits)(const char16_t* units, std::size_t count);
  // Whether a terminal of the user's reads UTF-8. POSIX: the character set
  // of the locale that setlocale(LC_CTYPE, "") would choose (LC_ALL,
  // LC_CTYPE, LANG) is UTF-8, as its name says or else as its data says
  // (an unknown name without a codeset counts as C). The program's own
  // locale stays as it is. Windows: false; a console that
  // is standard output takes UTF-16 (WriteConsoleUnits) and is never asked
  // about, and one that gets bytes (standard error) reads them in its code
  // page, which may turn bytes past ASCII into C1 controls (1252: 0x81,
  // 0x8D, 0x8F, 0x90, 0x9D).
  bool (*TerminalTakesUtf8)();
  // The user id of the user named `name` (exactly; a number is a name here
  // too). POSIX: the first line of /etc/passwd with that name, read directly
  // rather than through getpwnam(), whose name service modules a statically
  // linked program cannot load. For Failed, `reason` (at least
  // UserLookupReasonMax bytes) says why, as one line without its end. Null
  // where objects have no owner a caller could trust (Windows).
  UserLookup (*LookUpUser)(const char* name, std::uint64_t& user, char* reason);
};

extern const StatOsCalls DefaultStatOsCalls;
extern StatOsCalls StatOs;

#endif  // QUILLOU_QUILLOSTAT_STAT_PLATFORM_H_
