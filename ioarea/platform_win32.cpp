// Windows back end: named file mappings, the standard handles, the ANSI
// locale functions, and a vectored exception handler for the view's fault
// guard.
#include "ioarea/platform.h"

#include <cstdio>
#include <cstring>

#include <windows.h>

// The image this code was linked into, provided by the linker.
extern "C" IMAGE_DOS_HEADER __ImageBase;

// The guarded copy is a few lines of assembly so the exception handler knows
// the one instruction that may fault and where to resume: a fault there
// resumes at the recovery label, which returns 0 instead of 1. No longjmp runs
// across the system's exception dispatcher.
//   int quillou_guarded_copy(void* destination, const void* source, size_t n)
extern "C" int QuillouGuardedCopy(volatile void* destination,
                                  const volatile void* source,
                                  std::size_t size) asm("quillou_guarded_copy");
extern "C" char QuillouGuardedCopyFault asm("quillou_guarded_copy_fault");
extern "C" char QuillouGuardedCopyRecover asm("quillou_guarded_copy_recover");

#if defined(__i386__)
asm(R"(
    .text
    .p2align 4
    .globl quillou_guarded_copy
quillou_guarded_copy:
    pushl %esi
    pushl %edi
    movl 12(%esp), %edi
    movl 16(%esp), %esi
    movl 20(%esp), %ecx
quillou_guarded_copy_fault:
    rep movsb
    movl $1, %eax
    popl %edi
    popl %esi
    ret
quillou_guarded_copy_recover:
    xorl %eax, %eax
    popl %edi
    popl %esi
    ret
)");
#elif defined(__x86_64__)
// Microsoft x64 calling convention: rcx, rdx, r8; rsi and rdi are preserved.
asm(R"(
    .text
    .p2align 4
    .globl quillou_guarded_copy
quillou_guarded_copy:
    pushq %rsi
    pushq %rdi
    movq %rcx, %rdi
    movq %rdx, %rsi
    movq %r8, %rcx
quillou_guarded_copy_fault:
    rep movsb
    movl $1, %eax
    popq %rdi
    popq %rsi
    ret
quillou_guarded_copy_recover:
    xorl %eax, %eax
    popq %rdi
    popq %rsi
    ret
)");
#else
#error "the guarded copy is written for x86 and x86-64"
#endif

namespace {

// USER32 is loaded on first use only: a console tool that never needs it
// starts without it, which under Wine halves the start-up time. It is needed
// to lower-case non-ASCII bytes and to convert a failure report.
template <typename Function>
Function User32Function(const char* name) {
  static const HMODULE user32 = LoadLibraryA("user32.dll");
  if (user32 == nullptr) return nullptr;
  // Through void(*)(): the one cast between function types GCC accepts.
  return reinterpret_cast<Function>(
      reinterpret_cast<void (*)()>(GetProcAddress(user32, name)));
}

SectionHandle OpenSection(std::uint32_t desired_access, const char* name) {
  HANDLE handle = OpenFileMappingA(desired_access, FALSE, name);
  return reinterpret_cast<SectionHandle>(handle);
}

void* MapSection(SectionHandle handle, std::uint32_t desired_access,
                 std::size_t length) {
  return MapViewOfFile(reinterpret_cast<HANDLE>(handle), desired_access, 0, 0,
                       length);
}

bool UnmapSection(void* view, std::size_t /*length*/) {
  return UnmapViewOfFile(view) != FALSE;
}

bool CloseSection(SectionHandle handle) {
  return CloseHandle(reinterpret_cast<HANDLE>(handle)) != FALSE;
}

ConsoleStatus ReadInput(char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  const DWORD wanted = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
  DWORD n = 0;
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, wanted, &n, nullptr)) {
    const DWORD error = GetLastError();
    // A pipe whose writer has gone is the end of input, not a failure.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    return error;
  }
  got = n;
  return 0;
}

ConsoleStatus WriteHandle(DWORD which, const char* bytes, std::size_t size) {
  if (size == 0) return 0;
  DWORD written = 0;
  if (!WriteFile(GetStdHandle(which), bytes, static_cast<DWORD>(size), &written,
                 nullptr))
    return GetLastError();
  return written < size ? 101 : 0;
}

ConsoleStatus WriteOutput(const char* bytes, std::size_t size) {
  return WriteHandle(STD_OUTPUT_HANDLE, bytes, size);
}

ConsoleStatus WriteErrorOutput(const char* bytes, std::size_t size) {
  return WriteHandle(STD_ERROR_HANDLE, bytes, size);
}

void SleepMilliseconds(std::uint32_t milliseconds) { Sleep(milliseconds); }

// --- Fault guard -----------------------------------------------------------
// One thread runs QuilloU, so the guard's state is plain globals.
volatile LONG guard_active = 0;
volatile ULONG_PTR watched_begin = 0;
volatile ULONG_PTR watched_end = 0;

LONG CALLBACK OnException(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION &&
      record->ExceptionCode != EXCEPTION_IN_PAGE_ERROR)
    return EXCEPTION_CONTINUE_SEARCH;
  if (guard_active == 0 || record->NumberParameters < 2)
    return EXCEPTION_CONTINUE_SEARCH;
  CONTEXT* context = pointers->ContextRecord;
#if defined(__i386__)
  auto& ip = context->Eip;
#else
  auto& ip = context->Rip;
#endif
  if (ip != reinterpret_cast<ULONG_PTR>(&QuillouGuardedCopyFault))
    return EXCEPTION_CONTINUE_SEARCH;
  const ULONG_PTR address = record->ExceptionInformation[1];
  if (address < watched_begin || address >= watched_end)
    return EXCEPTION_CONTINUE_SEARCH;
  ip = reinterpret_cast<ULONG_PTR>(&QuillouGuardedCopyRecover);
  return EXCEPTION_CONTINUE_EXECUTION;
}

bool GuardedCopy(volatile void* destination, const volatile void* source,
                 std::size_t size, const volatile void* watched) {
  watched_begin = reinterpret_cast<ULONG_PTR>(watched);
  watched_end = watched_begin + size;
  guard_active = 1;
  const bool copied = QuillouGuardedCopy(destination, source, size) != 0;
  guard_active = 0;
  return copied;
}

bool ReadView(void* destination, const void* view_source, std::size_t size) {
  return GuardedCopy(destination, view_source, size, view_source);
}

bool WriteView(void* view_destination, const void* source, std::size_t size) {
  return GuardedCopy(view_destination, source, size, view_destination);
}

}  // namespace

const OsCalls DefaultOsCalls = {
    OpenSection, MapSection,   UnmapSection,     CloseSection,
    ReadInput,   WriteOutput,  WriteErrorOutput, SleepMilliseconds,
    ReadView,    WriteView,
};

OsCalls Os = DefaultOsCalls;

void InitPlatform() {
  static bool handler_installed = false;
  if (handler_installed) return;
  handler_installed = true;
  AddVectoredExceptionHandler(1, OnException);
}

bool CopyFromView(void* destination, const void* view_source, std::size_t size) {
  return Os.ReadView(destination, view_source, size);
}

bool CopyToView(void* view_destination, const void* source, std::size_t size) {
  return Os.WriteView(view_destination, source, size);
}

void LowerCaseBytes(char* bytes, std::size_t size) {
  bool only_ascii = true;
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] >= 'A' && bytes[i] <= 'Z')
      bytes[i] = static_cast<char>(bytes[i] - 'A' + 'a');
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) only_ascii = false;
  }
  // ASCII has no other upper case letters; the rest is the code page's.
  if (only_ascii) return;
  using CharLowerBuffAFunction = DWORD(WINAPI*)(LPSTR, DWORD);
  const auto lower = User32Function<CharLowerBuffAFunction>("CharLowerBuffA");
  if (lower != nullptr) lower(bytes, static_cast<DWORD>(size));
}

char ReadDecimalSeparator() {
  char separator[8] = {};
  const int n = GetLocaleInfoA(GetThreadLocale(), LOCALE_SDECIMAL, separator,
                               sizeof(separator));
  // n counts the terminating zero: 2 means exactly one character.
  return n == 2 ? separator[0] : '.';
}

bool OutputIsConsole() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != FALSE;
}

void ModuleFileName(char* buffer, std::size_t size) {
  if (size == 0) return;
  char path[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  path[n <= MAX_PATH ? n : MAX_PATH] = '\0';
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/' || *p == ':') base = p + 1;
  }
  std::snprintf(buffer, size, "%s", base);
}

std::uintptr_t ModuleBase() {
  return reinterpret_cast<std::uintptr_t>(&__ImageBase);
}

void ConsoleErrorMessage(ConsoleStatus status, char* buffer, std::size_t size) {
  // Windows-1252, converted to OEM with the rest of the report.
  const char* text = nullptr;
  switch (status) {
    case 2:
      text = "Datei nicht gefunden";
      break;
    case 3:
      text = "Ung\xFCltiger Dateiname";
      break;
    case 4:
      text = "Zu viele ge\xF6""ffnete Dateien";
      break;
    case 5:
      text = "Dateizugriff verweigert";
      break;
    case 100:
      text = "Versuch hinter dem Dateiende zu lesen";
      break;
    case 101:
      text = "Zu wenig Speicherplatz";
      break;
    case 106:
      text = "Ung\xFCltige numerische Eingabe";
      break;
    default:
      break;
  }
  if (text != nullptr)
    std::snprintf(buffer, size, "%s", text);
  else
    std::snprintf(buffer, size, "E/A-Fehler %lu",
                  static_cast<unsigned long>(status));
}

std::size_t ConvertFailureReport(const char* report, std::size_t size,
                                 char* output) {
  std::memcpy(output, report, size);
  using CharToOemBuffAFunction = BOOL(WINAPI*)(LPCSTR, LPSTR, DWORD);
  const auto to_oem = User32Function<CharToOemBuffAFunction>("CharToOemBuffA");
  if (to_oem != nullptr) to_oem(output, output, static_cast<DWORD>(size));
  return size;
}
