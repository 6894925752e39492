// What each back end (platform_posix.cpp, platform_win32.cpp) defines for
// platform.cpp, which builds DefaultOsCalls from it, and the back ends' own
// helpers that their tests check. Only the back ends, platform.cpp and
// tests include this; everything else goes through platform.h.
#ifndef QUILLOU_IOAREA_PLATFORM_BACKEND_H_
#define QUILLOU_IOAREA_PLATFORM_BACKEND_H_

#include <cstddef>
#include <cstdint>

#include "ioarea/platform.h"

namespace backend {

// The entries of DefaultOsCalls, as OsCalls describes them.
SectionHandle OpenSection(AccessMode mode, const char* name,
                          SectionError& error);
bool DescribeSection(SectionHandle handle, SectionFacts& facts);
void* MapSection(SectionHandle handle, AccessMode mode, std::size_t length);
bool UnmapSection(void* view, std::size_t length);
bool CloseSection(SectionHandle handle);
Attachment CheckAttachment(SectionHandle handle, const char* name);
ConsoleStatus ReadInput(char* buffer, std::size_t size, std::size_t& got);
ConsoleStatus WriteOutput(const char* bytes, std::size_t size);
ConsoleStatus WriteErrorOutput(const char* bytes, std::size_t size);
void SleepMilliseconds(std::uint32_t milliseconds);
bool InputIsConsole();
bool OutputIsConsole();
void LowerCaseBytes(char* bytes, std::size_t size);
char ReadDecimalSeparator();
void ModuleFileName(char* buffer, std::size_t size);
std::uintptr_t ModuleBase();
void ConsoleErrorMessage(ConsoleStatus status, char* buffer, std::size_t size);
std::size_t ConvertFailureReport(const char* report, std::size_t size,
                                 char* output);

// The fault guard's copy: `size` bytes from `source` to `destination`, one
// of which is `watched`, the view's side. A fault on the `size` bytes from
// `watched` on ends the copy and returns false; InitPlatform must have run.
bool GuardedCopy(void* destination, const void* source, std::size_t size,
                 const void* watched);

// How a SectionHandle holds the system's handle, for the back ends that hand
// them to Os (quillosim's too): zero is no handle.
#ifdef _WIN32
inline SectionHandle SectionOfHandle(void* handle) {
  return reinterpret_cast<SectionHandle>(handle);
}
inline void* HandleOfSection(SectionHandle section) {
  return reinterpret_cast<void*>(section);
}
#else
inline SectionHandle SectionOfDescriptor(int fd) {
  return static_cast<SectionHandle>(fd) + 1;
}
inline int DescriptorOfSection(SectionHandle section) {
  return static_cast<int>(section - 1);
}
#endif

#ifdef _WIN32
// The desired-access mask OpenFileMappingA and MapViewOfFile get for `mode`.
std::uint32_t DesiredAccess(AccessMode mode);

// ConvertFailureReport's conversion into any code page (CP_OEMCP for the
// report): UTF-8 to UTF-16 to `code_page`, with the code page's best fit
// for characters it lacks. Returns the converted length, at most `size`.
std::size_t ConvertUtf8ToCodePage(unsigned code_page, const char* text,
                                  std::size_t size, char* output);
#else
// Names of locales that are the C locale as far as QuilloU is concerned (same
// tolower for every byte, decimal point "."): InitPlatform does not load
// them, the process being in the C locale already.
inline constexpr const char* CLocaleNames[] = {"C", "POSIX", "C.UTF-8",
                                               "C.utf8"};

// True when `name` is one of CLocaleNames, exactly.
bool NamesTheCLocale(const char* name);
#endif

}  // namespace backend

#endif  // QUILLOU_IOAREA_PLATFORM_BACKEND_H_
