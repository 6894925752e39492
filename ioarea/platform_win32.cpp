// Windows back end: named file mappings, the standard handles, the ANSI
// locale functions, and a vectored exception handler for the view's fault
// guard.
#include "ioarea/platform.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "ioarea/platform_backend.h"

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

const char* const SectionFolder = nullptr;

namespace {

// USER32 is loaded on first use only: a console tool that never needs it
// starts without it, which under Wine halves the start-up time. It is needed
// to lower-case non-ASCII bytes.
template <typename Function>
Function User32Function(const char* name) {
  static const HMODULE user32 = LoadLibraryA("user32.dll");
  if (user32 == nullptr) return nullptr;
  // Through void(*)(): the one cast between function types GCC accepts.
  return reinterpret_cast<Function>(
      reinterpret_cast<void (*)()>(GetProcAddress(user32, name)));
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != FALSE;
}

}  // namespace

std::uint32_t backend::DesiredAccess(AccessMode mode) {
  switch (mode) {
    case AccessMode::All:
      return FILE_MAP_ALL_ACCESS;
    case AccessMode::Write:
      return FILE_MAP_WRITE;
    default:
      return FILE_MAP_READ;
  }
}

SectionHandle backend::OpenSection(AccessMode mode, const char* name,
                                   SectionError& error) {
  HANDLE handle = OpenFileMappingA(DesiredAccess(mode), FALSE, name);
  if (handle == nullptr) {
    const DWORD code = GetLastError();
    error.Code = code;
    switch (code) {
      case ERROR_FILE_NOT_FOUND:
        error.Kind = SectionErrorKind::NotThere;
        break;
      case ERROR_ACCESS_DENIED:
        error.Kind = SectionErrorKind::Denied;
        break;
      case ERROR_INVALID_HANDLE:  // another kind of object has the name
        error.Kind = SectionErrorKind::NotASection;
        break;
      default:
        error.Kind = SectionErrorKind::Other;
        break;
    }
  }
  return backend::SectionOfHandle(handle);
}

// A section has no owner, link count or file type the policy could weigh,
// and its size is not known before a view is mapped.
bool backend::DescribeSection(SectionHandle /*handle*/,
                              SectionFacts& /*facts*/) {
  return true;
}

void* backend::MapSection(SectionHandle handle, AccessMode mode,
                          std::size_t length) {
  return MapViewOfFile(static_cast<HANDLE>(backend::HandleOfSection(handle)),
                       DesiredAccess(mode), 0, 0, length);
}

bool backend::UnmapSection(void* view, std::size_t /*length*/) {
  return UnmapViewOfFile(view) != FALSE;
}

bool backend::CloseSection(SectionHandle handle) {
  return CloseHandle(static_cast<HANDLE>(backend::HandleOfSection(handle))) !=
         FALSE;
}

// A section, and with it its name, lives as long as any handle to it, ours
// included: what the name names cannot be told while it is held.
Attachment backend::CheckAttachment(SectionHandle /*handle*/,
                                    const char* /*name*/) {
  return Attachment::Unknown;
}

// How much to ask for is the caller's choice: consoles before Windows 8 fail
// reads and writes of 64 KB with ERROR_NOT_ENOUGH_MEMORY, and the console
// layer asks them for 8 KiB at most.
ConsoleStatus backend::ReadInput(char* buffer, std::size_t size,
                                 std::size_t& got) {
  got = 0;
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  const DWORD wanted =
      size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
  DWORD n = 0;
  if (!ReadFile(input, buffer, wanted, &n, nullptr)) {
    const DWORD error = GetLastError();
    // A pipe whose writer has gone is the end of input, not a failure.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    // Windows 7 and earlier: a console read that Ctrl+C cut short.
    if (error == ERROR_OPERATION_ABORTED && IsConsole(input))
      return NothingRead;
    return error;
  }
  got = n;
  if (n > 0) return 0;
  // Nothing from a file (or the NUL device) is its end. From a pipe it is a
  // write of 0 bytes, and from a console Ctrl+C or Ctrl+Z: see NothingRead.
  const DWORD type = GetFileType(input);
  if (type == FILE_TYPE_PIPE) return PipeWriterGone(input) ? 0 : NothingRead;
  if (type == FILE_TYPE_CHAR && IsConsole(input)) return NothingRead;
  return 0;
}

namespace {

ConsoleStatus WriteHandle(DWORD which, const char* bytes, std::size_t size) {
  if (size == 0) return 0;
  DWORD written = 0;
  if (!WriteFile(GetStdHandle(which), bytes, static_cast<DWORD>(size), &written,
                 nullptr))
    return GetLastError();
  return written < size ? 101 : 0;
}

}  // namespace

ConsoleStatus backend::WriteOutput(const char* bytes, std::size_t size) {
  return WriteHandle(STD_OUTPUT_HANDLE, bytes, size);
}

ConsoleStatus backend::WriteErrorOutput(const char* bytes, std::size_t size) {
  return WriteHandle(STD_ERROR_HANDLE, bytes, size);
}

void backend::SleepMilliseconds(std::uint32_t milliseconds) {
  Sleep(milliseconds);
}

namespace {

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

}  // namespace

bool backend::GuardedCopy(void* destination, const void* source,
                          std::size_t size, const void* watched) {
  watched_begin = reinterpret_cast<ULONG_PTR>(watched);
  watched_end = watched_begin + size;
  guard_active = 1;
  const bool copied = QuillouGuardedCopy(destination, source, size) != 0;
  guard_active = 0;
  return copied;
}

bool backend::InputIsConsole() {
  return IsConsole(GetStdHandle(STD_INPUT_HANDLE));
}

bool backend::OutputIsConsole() {
  return IsConsole(GetStdHandle(STD_OUTPUT_HANDLE));
}

void InitPlatform() {
  static bool handler_installed = false;
  if (handler_installed) return;
  handler_installed = true;
  AddVectoredExceptionHandler(1, OnException);
}

void backend::LowerCaseBytes(char* bytes, std::size_t size) {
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

char backend::ReadDecimalSeparator() {
  char separator[8] = {};
  const int n = GetLocaleInfoA(GetThreadLocale(), LOCALE_SDECIMAL, separator,
                               sizeof(separator));
  // n counts the terminating zero: 2 means exactly one character.
  return n == 2 ? separator[0] : '.';
}

void backend::ModuleFileName(char* buffer, std::size_t size) {
  if (size == 0) return;
  buffer[0] = '\0';
  wchar_t path[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  path[n <= MAX_PATH ? n : MAX_PATH] = L'\0';
  const wchar_t* base = path;
  for (const wchar_t* p = path; *p != L'\0'; ++p) {
    if (*p == L'\\' || *p == L'/' || *p == L':') base = p + 1;
  }
  // Whole characters only: a name cut to fit keeps no half of one. (A limit
  // of 0 would ask WideCharToMultiByte for the size instead.)
  if (size == 1) return;
  const int limit =
      size - 1 > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size - 1);
  int length = static_cast<int>(std::wcslen(base));
  int written = 0;
  while (length > 0 &&
         (written = WideCharToMultiByte(CP_UTF8, 0, base, length, buffer, limit,
                                        nullptr, nullptr)) == 0)
    --length;
  buffer[written] = '\0';
}

std::uintptr_t backend::ModuleBase() {
  return reinterpret_cast<std::uintptr_t>(&__ImageBase);
}

void backend::ConsoleErrorMessage(ConsoleStatus status, char* buffer,
                                  std::size_t size) {
  // UTF-8, like the rest of the report until ConvertFailureReport.
  const char* text = nullptr;
  switch (status) {
    case 2:
      text = "Datei nicht gefunden";
      break;
    case 3:
      text = "Ung\u00fcltiger Dateiname";
      break;
    case 4:
      text = "Zu viele ge\u00f6ffnete Dateien";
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
      text = "Ung\u00fcltige numerische Eingabe";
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

std::size_t backend::ConvertUtf8ToCodePage(unsigned code_page, const char* text,
                                           std::size_t size, char* output) {
  if (size == 0 || size > 0x7FFFFFFF) return 0;
  // The report is at most a few hundred bytes: one UTF-16 unit per byte is
  // room enough, on the stack.
  wchar_t wide[1024];
  const int wide_size = static_cast<int>(size < 1024 ? size : 1024);
  const int units =
      MultiByteToWideChar(CP_UTF8, 0, text, wide_size, wide, 1024);
  if (units <= 0) return 0;
  // No WC_NO_BEST_FIT_CHARS: "Ungültig" on code page 866, which has no u
  // umlaut, is better read as "Ungultig" than as "Ung?ltig".
  const int n = WideCharToMultiByte(code_page, 0, wide, units, output,
                                    static_cast<int>(size), nullptr, nullptr);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t backend::ConvertFailureReport(const char* report, std::size_t size,
                                          char* output) {
  // The console shows standard error in the OEM code page. Converting from
  // UTF-16 makes that right on every system; CharToOemBuffA would take the
  // bytes for the system's ANSI code page, whatever they were written in.
  const std::size_t n = ConvertUtf8ToCodePage(CP_OEMCP, report, size, output);
  if (n > 0 || size == 0) return n;
  // A report in the wrong code page still beats none.
  std::memcpy(output, report, size);
  return size;
}
