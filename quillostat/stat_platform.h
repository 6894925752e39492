// quillostat's own needs from the operating system, beside ioarea/platform.h:
// the manager's code page, a clock for time-outs, the calendar's clock for a
// watch's time stamps, the stop request that ends --watch, the senders' lock,
// the write to a console that takes UTF-16, whether the user's terminal
// reads UTF-8, and --live's screen and keys. (Whether an attached object is
// still the one its name names is ioarea's: Os.CheckAttachment; files,
// published or read, are file_platform.h's.) stat_platform_posix.cpp and
// stat_platform_win32.cpp implement the same table; tests swap its entries.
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

// BeginLive's result.
enum class LiveStart : std::uint8_t {
  Started,       // the view has the screen until EndLive
  NoTerminal,    // standard output is no terminal or console
  DumbTerminal,  // POSIX: TERM unset, empty or "dumb": no cursor movement
  Failed,        // the console refused its own screen
};

// What ended LiveWait.
enum class LiveEvent : std::uint8_t {
  TimedOut,  // the time passed
  Quit,      // the user typed q
  Stop,      // a stop request (see BeginLive)
  Resized,   // the window changed its size
};

// The longest text TryLockSenders gives for Unavailable, with its zero byte.
constexpr std::size_t SenderLockReasonMax = 160;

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
  // The senders' lock of the IO area attached as `name` through `handle`
  // (with write access), tried once without waiting; it serialises --send
  // among every process that may write commands into that object, whatever
  // its user, so that no answer is ever printed by the wrong sender.
  // POSIX: an open-file-description write lock (F_OFD_SETLK) on the object
  // itself, which only a descriptor opened for writing can take; released
  // by UnlockSenders or with the descriptor. Windows: the mutex named after
  // the section in its namespace ("Global\\QUILLO_IO-senders"), which every
  // user may wait for and release but nobody else may change. For
  // Unavailable, `reason` (at least SenderLockReasonMax bytes) says why, and
  // for Busy who holds it, as one line without its end. On POSIX a process
  // the manager lets read the object can hold it up too, with a read lock;
  // Busy's reason says so.
  SenderLock (*TryLockSenders)(SectionHandle handle, const char* name,
                               char* reason);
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
  // The system's clock of the calendar: seconds since 1970-01-01T00:00:00Z
  // (negative before), leap seconds not counted. It may jump either way
  // when the clock is set; only watch entries' time stamps use it.
  std::int64_t (*UtcSeconds)();
  // Takes the terminal or console that standard output is for --live's
  // full-screen view, and makes SIGINT, SIGTERM and SIGHUP (Windows:
  // Ctrl+C, Ctrl+Break, closing the console) stop requests, each unless the
  // parent left it ignored. POSIX: refuses TERM unset, empty or "dumb";
  // then the alternate screen, the cursor hidden, and a standard input that
  // is a terminal read key by key without echo. Windows: a screen buffer of
  // its own made active, the cursor hidden in it, and a console standard
  // input read key by key. Nothing is changed unless Started.
  LiveStart (*BeginLive)();
  // Gives back what BeginLive took: the screen as it was, the cursor shown,
  // the input's mode restored. Safe to call when the terminal is gone.
  void (*EndLive)();
  // The window's size in character cells; false when it cannot be had.
  bool (*LiveSize)(std::size_t& columns, std::size_t& rows);
  // Waits up to `milliseconds` for the first of: the key q (or Q), a stop
  // request, a change of the window's size. Other keys are read and
  // ignored. A stop asked at any time since BeginLive is never missed.
  LiveEvent (*LiveWait)(std::uint32_t milliseconds);
  // Draws `size` bytes of UTF-8 (no control characters; at most as many
  // characters as the window has columns) from the left edge of row `row`
  // (0: the top of the window), without scrolling. Returns 0, the failed
  // write's status, or WriteStopped when a stop request cut a blocked write
  // short.
  ConsoleStatus (*DrawRow)(std::size_t row, const char* bytes,
                           std::size_t size);
};

extern const StatOsCalls DefaultStatOsCalls;
extern StatOsCalls StatOs;

#endif  // QUILLOU_QUILLOSTAT_STAT_PLATFORM_H_
