// The seam between QuilloU and the operating system. platform_win32.cpp and
// platform_posix.cpp implement the same functions; CMake compiles one of them,
// with platform.cpp, which holds what both share.
#ifndef QUILLOU_IOAREA_PLATFORM_H_
#define QUILLOU_IOAREA_PLATFORM_H_

#include <cstddef>
#include <cstdint>

#include "ioarea/io_area.h"

// Result of a console call: 0 for success, otherwise the system's error code
// (Windows: GetLastError(), or 101 for a write that took fewer bytes than it
// was given; POSIX: errno, ENOSPC for such a short write).
using ConsoleStatus = std::uint32_t;

// Every call QuilloU makes that depends on the operating system or the user's
// locale goes through this table, so tests can swap an entry to record
// calls, make the Nth one fail, or stand in for another locale.
struct OsCalls {
  // OpenFileMappingA, or shm_open plus the ownership check on POSIX, where
  // only a regular file with a single name (link count 1) is taken, the open
  // never blocks whatever sits under the name, and the descriptor is never 0,
  // 1 or 2. Returns zero when the section cannot be opened with that access.
  SectionHandle (*OpenSection)(std::uint32_t desired_access, const char* name);
  // MapViewOfFile at offset 0, or fstat plus mmap on POSIX. Returns null when
  // the view cannot be mapped (also when the section is shorter than length).
  void* (*MapSection)(SectionHandle handle, std::uint32_t desired_access,
                      std::size_t length);
  bool (*UnmapSection)(void* view, std::size_t length);
  bool (*CloseSection)(SectionHandle handle);

  // Reads up to `size` bytes of standard input, as many as one system read
  // gives. Returns 0 with `got` bytes; `got` is 0 then only at the end of
  // input. Returns NothingRead (with `got` 0) for a read that gave nothing
  // without saying the input has ended; any other value is a failure. How
  // much to ask for, and what to make of NothingRead, is the caller's policy
  // (console/line_input.cpp). A stream left non-blocking is waited on, as
  // are the writes below.
  ConsoleStatus (*ReadInput)(char* buffer, std::size_t size, std::size_t& got);
  // Writes all of `bytes` to standard output / standard error.
  ConsoleStatus (*WriteOutput)(const char* bytes, std::size_t size);
  ConsoleStatus (*WriteErrorOutput)(const char* bytes, std::size_t size);

  void (*SleepMilliseconds)(std::uint32_t milliseconds);

  // True when standard input / standard output is a console (Windows) or a
  // terminal (POSIX).
  bool (*InputIsConsole)();
  bool (*OutputIsConsole)();

  // The guarded copies out of / into the view, as CopyFromView / CopyToView
  // below make them; those two always call through here.
  bool (*ReadView)(void* destination, const void* view_source,
                   std::size_t size);
  bool (*WriteView)(void* view_destination, const void* source,
                    std::size_t size);

  // Lower-cases in place with the user's locale (Windows CharLowerBuffA, POSIX
  // tolower under LC_CTYPE). ASCII A-Z always become a-z, whatever the
  // locale.
  void (*LowerCaseBytes)(char* bytes, std::size_t size);

  // The locale's decimal separator if it is a single byte, else '.'. Read
  // once at start; the statistics report is given the value.
  char (*ReadDecimalSeparator)();

  // File name of the running program, without directory, in UTF-8. Writes at
  // most size - 1 bytes and a zero byte.
  void (*ModuleFileName)(char* buffer, std::size_t size);

  // The address the program was loaded at.
  std::uintptr_t (*ModuleBase)();

  // The message for a failed console call, as the failure report shows it:
  // "Datei nicht gefunden", "Zu wenig Speicherplatz", "E/A-Fehler 32", ...
  // In UTF-8, at most size - 1 bytes and a zero byte.
  void (*ConsoleErrorMessage)(ConsoleStatus status, char* buffer,
                              std::size_t size);

  // Converts the failure report (UTF-8, as are ModuleFileName and
  // ConsoleErrorMessage) to what standard error expects: the OEM code page on
  // Windows, whatever the system's ANSI code page; on POSIX it stays UTF-8
  // and is copied as it is. Returns the converted length; `output` holds at
  // least `size` bytes (no code page needs more bytes for a character than
  // UTF-8).
  std::size_t (*ConvertFailureReport)(const char* report, std::size_t size,
                                      char* output);
};

// ReadInput's answer for a successful read of no bytes that is not the end of
// input. Only Windows gives it: from a pipe, when the writer wrote 0 bytes
// (a pipe's end is ERROR_BROKEN_PIPE); from a console, when Ctrl+C cut the
// read short, whose default handling ends the process from another thread a
// moment later (Windows 7 and earlier report ERROR_OPERATION_ABORTED then),
// or for Ctrl+Z typed at the start of a line. Not a system error code.
inline constexpr ConsoleStatus NothingRead = 0xFFFFFFFFu;

extern const OsCalls DefaultOsCalls;
extern OsCalls Os;

// At start: takes the locale from the environment and installs (once, however
// often it is called) the handler that turns a fault inside CopyFromView /
// CopyToView into a result. On POSIX it also unblocks SIGSEGV and SIGBUS, and
// ignores SIGPIPE and SIGXFSZ, so that a closed pipe or a write past the
// file-size limit is a failed write.
void InitPlatform();

// Copy `size` bytes out of / into shared memory that another process owns.
// Every byte is read or written at the moment of the call. A fault on the
// memory being copied (a page the owner has shrunk away or protected) is
// caught and returns false; some bytes may have been copied. Any fault that is
// not on that memory, or that happens outside these calls, is left to the
// system.
bool CopyFromView(void* destination, const void* view_source, std::size_t size);
bool CopyToView(void* view_destination, const void* source, std::size_t size);

#ifdef _WIN32
// After a read of 0 bytes from a pipe (a HANDLE): true when its writer has
// gone, so the input has ended. Windows reports that end as ERROR_BROKEN_PIPE
// from the read itself, but a pipe that Wine takes over from a Unix parent
// gives a 0-byte read instead, which read again would give for ever.
bool PipeWriterGone(void* pipe);
#else
// Moves a descriptor of ours above the standard streams. When 0, 1 or 2 was
// closed at start, open() hands out that number, and whatever reads standard
// input or writes standard output (typed commands, the console's output,
// quillosim's "ready") would then meet the object or file instead. Returns
// the new descriptor (close-on-exec), or -1 with `fd` closed and errno set
// when it cannot be moved.
int AboveStandardStreams(int fd);
#endif

#endif  // QUILLOU_IOAREA_PLATFORM_H_
