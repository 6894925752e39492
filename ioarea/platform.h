// The seam between QuilloU and the operating system. platform_win32.cpp and
// platform_posix.cpp implement the same functions; CMake compiles one of them,
// with platform.cpp, which holds what both share.
#ifndef QUILLOU_IOAREA_PLATFORM_H_
#define QUILLOU_IOAREA_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ioarea/io_area.h"

// Why OpenSection gave no handle.
enum class SectionErrorKind : std::uint8_t {
  NotThere,     // no object under the name
  Denied,       // the object refuses the right asked for
  NotASection,  // something else is under the name (POSIX: a symbolic link)
  Other,        // see Code
};

struct SectionError {
  SectionErrorKind Kind = SectionErrorKind::Other;
  std::uint32_t Code = 0;  // the system's error code (errno, GetLastError())
};

// What DescribeSection found out. Empty: the system has no such fact.
struct SectionFacts {
  std::optional<bool> RegularFile;
  std::optional<std::uint64_t> Names;  // link count
  std::optional<std::uint64_t> Owner;  // the owner's user id
  std::optional<bool> OwnedByCaller;   // owner is the caller's effective user
  std::optional<bool> OwnedByRoot;
  std::optional<bool> CallerIsRoot;
  std::optional<std::uint64_t> Size;  // bytes
};

// CheckAttachment's answer about an attached object.
enum class Attachment : std::uint8_t {
  Current,  // its name still names it
  Removed,  // its name was removed, or now names another object
  Unknown,  // the system cannot tell while it is held: attach anew to see
};

// Result of a console call: 0 for success, otherwise the system's error code
// (Windows: GetLastError(), or 101 for a write that took fewer bytes than it
// was given; POSIX: errno, ENOSPC for such a short write).
using ConsoleStatus = std::uint32_t;

// Every call QuilloU makes that depends on the operating system or the user's
// locale goes through this table, so tests can swap an entry to record
// calls, make the Nth one fail, or stand in for another locale.
struct OsCalls {
  // The shared-memory entries are the system's raw calls, nothing more: which
  // names are tried with which right, and which objects may be attached at
  // all, is decided once, above them, by the attach policy (ioarea/attach.h).
  // What a right means on each system is the back end's alone:
  //   Windows: Read = FILE_MAP_READ, Write = FILE_MAP_WRITE, All =
  //     FILE_MAP_ALL_ACCESS, for OpenFileMappingA and MapViewOfFile alike.
  //   POSIX: Read opens O_RDONLY and maps PROT_READ; Write and All open
  //     O_RDWR and map PROT_READ | PROT_WRITE (POSIX has no right beyond
  //     reading and writing; what makes All more is the policy's owner rule).

  // Opens the section `name` with right `mode` (never None). Windows:
  // OpenFileMappingA. POSIX: shm_open of "/" + name with O_NOFOLLOW (a
  // symbolic link is not followed), O_NONBLOCK (a FIFO does not hold the open
  // until somebody writes to it), O_NOCTTY and O_CLOEXEC; the descriptor is
  // then moved above the standard streams. Returns zero, with `error` filled
  // in, when it cannot be opened.
  SectionHandle (*OpenSection)(AccessMode mode, const char* name,
                               SectionError& error);
  // What the system knows about an open section (POSIX: fstat). False when
  // it cannot tell; Windows knows none of the facts and leaves them empty.
  bool (*DescribeSection)(SectionHandle handle, SectionFacts& facts);
  // MapViewOfFile / mmap of the first `length` bytes with right `mode`.
  // Returns null when the view cannot be mapped. POSIX maps past the end of
  // a short object without complaint; the policy checks the size first.
  void* (*MapSection)(SectionHandle handle, AccessMode mode,
                      std::size_t length);
  bool (*UnmapSection)(void* view, std::size_t length);
  bool (*CloseSection)(SectionHandle handle);
  // Whether `name` still names the object held through `handle`. POSIX: the
  // held object still has a name (an unlinked one keeps working for whoever
  // has it open, so its link count is the only sign of a manager that
  // removed it) and the name's object is that one (device and inode).
  // Windows keeps a section and its name alive while any handle to it is
  // open, ours included, so it answers Unknown.
  Attachment (*CheckAttachment)(SectionHandle handle, const char* name);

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

// The folder in which the system shows the section NAME as the file
// SectionFolder + NAME, for people and scripts that look at it there:
// POSIX "/dev/shm/" (where shm_open keeps its objects); null on Windows,
// whose sections are no files.
extern const char* const SectionFolder;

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
