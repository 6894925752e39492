// The seam between QuilloU and the operating system. platform_win32.cpp and
// platform_posix.cpp implement the same functions; CMake compiles one of them.
#ifndef QUILLOU_IOAREA_PLATFORM_H_
#define QUILLOU_IOAREA_PLATFORM_H_

#include <cstddef>
#include <cstdint>

#include "ioarea/io_area.h"

// Result of a console call: 0 for success, otherwise the system's error code
// (Windows: GetLastError(), or 101 for a write that took fewer bytes than it
// was given; POSIX: errno, ENOSPC for such a short write).
using ConsoleStatus = std::uint32_t;

// Every OS call whose failure QuilloU must survive goes through this table, so
// tests can swap an entry to record calls or make the Nth one fail.
struct OsCalls {
  // OpenFileMappingA, or shm_open plus the ownership check on POSIX.
  // Returns zero when the section cannot be opened with that access.
  SectionHandle (*OpenSection)(std::uint32_t desired_access, const char* name);
  // MapViewOfFile at offset 0, or fstat plus mmap on POSIX. Returns null when
  // the view cannot be mapped (also when the section is shorter than length).
  void* (*MapSection)(SectionHandle handle, std::uint32_t desired_access,
                      std::size_t length);
  bool (*UnmapSection)(void* view, std::size_t length);
  bool (*CloseSection)(SectionHandle handle);

  // Reads up to `size` bytes of standard input. `got` is 0 only at the end of
  // input.
  ConsoleStatus (*ReadInput)(char* buffer, std::size_t size, std::size_t& got);
  // Writes all of `bytes` to standard output / standard error.
  ConsoleStatus (*WriteOutput)(const char* bytes, std::size_t size);
  ConsoleStatus (*WriteErrorOutput)(const char* bytes, std::size_t size);

  void (*SleepMilliseconds)(std::uint32_t milliseconds);

  // The guarded copies out of / into the view, as CopyFromView / CopyToView
  // below make them; those two always call through here.
  bool (*ReadView)(void* destination, const void* view_source, std::size_t size);
  bool (*WriteView)(void* view_destination, const void* source, std::size_t size);
};

extern const OsCalls DefaultOsCalls;
extern OsCalls Os;

// At start: takes the locale from the environment and installs (once, however
// often it is called) the handler that turns a fault inside CopyFromView /
// CopyToView into a result.
void InitPlatform();

// Copy `size` bytes out of / into shared memory that another process owns.
// Every byte is read or written at the moment of the call. A fault on the
// memory being copied (a page the owner has shrunk away or protected) is
// caught and returns false; some bytes may have been copied. Any fault that is
// not on that memory, or that happens outside these calls, is left to the
// system.
bool CopyFromView(void* destination, const void* view_source, std::size_t size);
bool CopyToView(void* view_destination, const void* source, std::size_t size);

// Lower-cases in place with the user's locale (Windows CharLowerBuffA, POSIX
// tolower under LC_CTYPE). ASCII A-Z always become a-z, whatever the locale.
void LowerCaseBytes(char* bytes, std::size_t size);

// The locale's decimal separator if it is a single byte, else '.'.
char ReadDecimalSeparator();

// True when standard output is a console or terminal.
bool OutputIsConsole();

// File name of the running program, without directory. Writes at most
// size - 1 bytes and a zero byte.
void ModuleFileName(char* buffer, std::size_t size);

// The address the program was loaded at.
std::uintptr_t ModuleBase();

// The message for a failed console call, as the failure report shows it:
// "Datei nicht gefunden", "Zu wenig Speicherplatz", "E/A-Fehler 32", ...
// Written in the report's encoding, at most size - 1 bytes and a zero byte.
void ConsoleErrorMessage(ConsoleStatus status, char* buffer, std::size_t size);

// Converts the failure report to what standard error expects: the OEM code
// page on Windows; on POSIX it is already UTF-8 and is copied as it is.
// Returns the converted length; `output` holds at least `size` bytes.
std::size_t ConvertFailureReport(const char* report, std::size_t size,
                                 char* output);

#ifndef _WIN32
// Names of locales that are the C locale as far as QuilloU is concerned (same
// tolower for every byte, decimal point "."): InitPlatform does not load
// them, the process being in the C locale already.
inline constexpr const char* CLocaleNames[] = {"C", "POSIX", "C.UTF-8", "C.utf8"};

// True when `name` is one of CLocaleNames, exactly.
bool NamesTheCLocale(const char* name);
#endif

#endif  // QUILLOU_IOAREA_PLATFORM_H_
