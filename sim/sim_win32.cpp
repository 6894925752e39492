// quillosim's Windows back end: a section backed by the paging file, created
// with a security descriptor whose DACL grants exactly the chosen access to
// one trustee: the user running quillosim (owner only) or Everyone. The
// section goes away with its last handle, so stopping needs no clean-up
// beyond closing ours; while a client still holds it, the next quillosim
// takes it over (sim/left_over.h), which the mutex every quillosim holds for
// its whole life tells apart from a quillosim still running.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ioarea/platform.h"
#include "sim/left_over.h"
#include "sim/sim_platform.h"

namespace sim {
namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_stdin_ended{false};
std::atomic<bool> g_stdin_failed{false};
std::atomic<DWORD> g_stdin_error{0};

HANDLE g_section = nullptr;
unsigned char* g_bytes = nullptr;
// The mutex named OwnerMutexName(section name), held as long as the section.
HANDLE g_owner_mutex = nullptr;

// "CALL failed (error N: system text)".
std::string Describe(const std::string& what, DWORD code) {
  std::string text = what + " failed (error " + std::to_string(code);
  char* message = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPSTR>(&message), 0, nullptr);
  if (length > 0 && message != nullptr) {
    std::string system_text(message, length);
    while (!system_text.empty() &&
           (system_text.back() == '\n' || system_text.back() == '\r' ||
            system_text.back() == ' ' || system_text.back() == '.')) {
      system_text.pop_back();
    }
    text += ": " + system_text;
  }
  if (message != nullptr) LocalFree(message);
  return text + ")";
}

std::string DescribeLast(const std::string& what) {
  return Describe(what, GetLastError());
}

BOOL WINAPI OnConsoleControl(DWORD) {
  // Ctrl+C, Ctrl+Break, close, logoff, shutdown: all mean stop.
  g_stop.store(true);
  return TRUE;
}

DWORD WINAPI WatchStdin(LPVOID) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  char buffer[4096];
  // No standard input at all counts as input that has ended.
  while (input != nullptr && input != INVALID_HANDLE_VALUE) {
    DWORD got = 0;
    if (!ReadFile(input, buffer, sizeof buffer, &got, nullptr)) {
      const DWORD code = GetLastError();
      // A pipe whose writer closed it reports its end this way.
      if (code != ERROR_BROKEN_PIPE && code != ERROR_HANDLE_EOF) {
        g_stdin_error.store(code);
        g_stdin_failed.store(true);
      }
      break;
    }
    // From a pipe, nothing read is a writer's 0-byte write; its end is
    // ERROR_BROKEN_PIPE, above, except for a pipe that Wine takes over from a
    // Unix parent: that one ends with 0-byte reads, and the writer is gone.
    if (got == 0 &&
        (GetFileType(input) != FILE_TYPE_PIPE || PipeWriterGone(input)))
      break;
  }
  g_stdin_ended.store(true);
  return 0;
}

// True when this process's token holds `privilege` and has it enabled.
bool PrivilegeEnabled(const char* privilege) {
  LUID luid{};
  if (!LookupPrivilegeValueA(nullptr, privilege, &luid)) return false;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
  // DWORDs keep TOKEN_PRIVILEGES aligned.
  std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
  bool enabled = false;
  if (size > 0 &&
      GetTokenInformation(token, TokenPrivileges, buffer.data(),
                          static_cast<DWORD>(buffer.size() * sizeof(DWORD)),
                          &size)) {
    const auto* privileges =
        reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& entry = privileges->Privileges[i];
      if (entry.Luid.LowPart == luid.LowPart &&
          entry.Luid.HighPart == luid.HighPart)
        enabled = (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
  }
  CloseHandle(token);
  return enabled;
}

// The SID of the user this process runs as, which `buffer` holds.
bool CurrentUserSid(std::vector<DWORD>& buffer, PSID& sid, std::string& error) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    error = DescribeLast("OpenProcessToken");
    return false;
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // DWORDs keep TOKEN_USER aligned.
  buffer.assign(size / sizeof(DWORD) + 1, 0);
  const bool got =
      size > 0 && GetTokenInformation(
                      token, TokenUser, buffer.data(),
                      static_cast<DWORD>(buffer.size() * sizeof(DWORD)), &size);
  const DWORD code = GetLastError();
  CloseHandle(token);
  if (!got) {
    error = Describe("GetTokenInformation(TokenUser)", code);
    return false;
  }
  sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  return true;
}

// The rights the DACL grants its one trustee (the user for Owner, Everyone
// otherwise) for each access mode.
DWORD GrantedRights(OthersAccess access) {
  switch (access) {
    case OthersAccess::Owner:
    case OthersAccess::All:
      return FILE_MAP_ALL_ACCESS;
    case OthersAccess::Write:
      return FILE_MAP_WRITE;
    case OthersAccess::Read:
      return FILE_MAP_READ;
    case OthersAccess::None:
      break;
  }
  return 0;
}

// Watches the record for LeftOverQuietMs; false as soon as it changes beside
// the commands (sim/left_over.h).
bool StandsStill(const volatile unsigned char* view, std::size_t size) {
  std::vector<unsigned char> first(size);
  for (std::size_t i = 0; i < size; ++i) first[i] = view[i];
  const std::uint64_t start = MonotonicMilliseconds();
  do {
    Sleep(LeftOverLookMs);
    if (ChangedBesideCommands(first.data(), view, size)) return false;
  } while (MonotonicMilliseconds() - start < LeftOverQuietMs);
  return true;
}

// Takes over `section`, which CreateFileMappingA found existing with no
// quillosim holding its mutex: maps `size` bytes of it, waits for its record
// to stand still, and gives it `descriptor`'s DACL. On success `view` holds
// the mapping; on failure nothing is mapped (the section stays the caller's
// to close).
bool TakeOver(HANDLE section, const std::string& name, std::size_t size,
              SECURITY_DESCRIPTOR& descriptor, void*& view,
              std::string& error) {
  const std::string what = "the section " + name +
                           " exists, though no quillosim runs on it (it "
                           "holds " +
                           OwnerMutexName(name) + ")";
  view = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (view == nullptr) {
    // Smaller than asked for (made with a smaller --size, or by another
    // manager).
    error = what + ", and " +
            DescribeLast("MapViewOfFile(" + std::to_string(size) + " bytes)");
    return false;
  }
  if (!StandsStill(static_cast<const volatile unsigned char*>(view), size)) {
    error = what +
            ", and its record changes: another manager is running on it (a "
            "section left over by a stopped manager and held by a client "
            "stands still, and only such a one is taken over)";
  } else if (!SetKernelObjectSecurity(section, DACL_SECURITY_INFORMATION,
                                      &descriptor)) {
    error = what + ", and " + DescribeLast("SetKernelObjectSecurity(DACL)");
  } else {
    return true;
  }
  UnmapViewOfFile(view);
  view = nullptr;
  return false;
}

}  // namespace

bool InitPlatform(std::string& error) {
  if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    error = DescribeLast("SetConsoleCtrlHandler");
    return false;
  }
  return true;
}

bool StopRequested() { return g_stop.load(); }

SizeRequest TakeSizeRequest() { return SizeRequest::None; }

bool CreateObject(const std::string& name, std::size_t size,
                  OthersAccess access, Creation& how, std::string& error) {
  how = Creation::New;
  if (g_section != nullptr) {
    error = "CreateObject: an object is already held";
    return false;
  }

  // The trustee: the user for Owner, else Everyone (S-1-1-0).
  std::vector<DWORD> user_buffer;
  PSID user = nullptr;
  PSID everyone = nullptr;
  if (access == OthersAccess::Owner) {
    if (!CurrentUserSid(user_buffer, user, error)) return false;
  } else {
    SID_IDENTIFIER_AUTHORITY world_authority = SECURITY_WORLD_SID_AUTHORITY;
    if (!AllocateAndInitializeSid(&world_authority, 1, SECURITY_WORLD_RID, 0, 0,
                                  0, 0, 0, 0, 0, &everyone)) {
      error = DescribeLast("AllocateAndInitializeSid(Everyone)");
      return false;
    }
  }
  const PSID trustee = user != nullptr ? user : everyone;
  const DWORD rights = GrantedRights(access);
  // DWORDs keep the ACL aligned.
  const std::size_t acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) +
                               GetLengthSid(trustee) - sizeof(DWORD);
  std::vector<DWORD> acl_buffer((acl_size + sizeof(DWORD) - 1) / sizeof(DWORD));
  PACL acl = reinterpret_cast<PACL>(acl_buffer.data());
  SECURITY_DESCRIPTOR descriptor;
  bool built = false;
  if (!InitializeAcl(acl, static_cast<DWORD>(acl_size), ACL_REVISION)) {
    error = DescribeLast("InitializeAcl");
  } else if (rights != 0 &&
             !AddAccessAllowedAce(acl, ACL_REVISION, rights, trustee)) {
    error = DescribeLast(user != nullptr ? "AddAccessAllowedAce(user)"
                                         : "AddAccessAllowedAce(Everyone)");
  } else if (!InitializeSecurityDescriptor(&descriptor,
                                           SECURITY_DESCRIPTOR_REVISION)) {
    error = DescribeLast("InitializeSecurityDescriptor");
  } else if (!SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) {
    // With no ACE in it, the DACL grants nothing to anybody (a null DACL
    // would grant everything).
    error = DescribeLast("SetSecurityDescriptorDacl");
  } else {
    built = true;
  }
  if (everyone != nullptr) FreeSid(everyone);
  if (!built) return false;

  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = &descriptor;
  attributes.bInheritHandle = FALSE;

  // First the mutex: whoever creates it is the one quillosim on this name.
  // It needs no privilege, even under Global\.
  const std::string mutex_name = OwnerMutexName(name);
  SetLastError(ERROR_SUCCESS);
  HANDLE owner_mutex = CreateMutexA(nullptr, FALSE, mutex_name.c_str());
  DWORD code = GetLastError();
  if (owner_mutex == nullptr || code == ERROR_ALREADY_EXISTS) {
    if (owner_mutex != nullptr) CloseHandle(owner_mutex);
    if (owner_mutex != nullptr || code == ERROR_ACCESS_DENIED) {
      // Denied: it is another user's, and so is the quillosim holding it.
      error = "another quillosim is running on the section " + name +
              " (it holds " + mutex_name + ")";
    } else {
      error = Describe("CreateMutexA(" + mutex_name + ")", code);
    }
    return false;
  }

  const std::uint64_t size64 = size;
  const std::string call =
      "CreateFileMappingA(" + name + ", " + std::to_string(size64) + " bytes)";
  SetLastError(ERROR_SUCCESS);
  HANDLE section = CreateFileMappingA(
      INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE,
      static_cast<DWORD>(size64 >> 32),
      static_cast<DWORD>(size64 & 0xFFFFFFFFu), name.c_str());
  code = GetLastError();
  if (section == nullptr) {
    error = Describe(call, code);
    // Opening a Global\ name needs nothing, creating one this privilege,
    // which an unelevated user lacks: say so rather than just "denied".
    if (code == ERROR_ACCESS_DENIED && name.rfind("Global\\", 0) == 0 &&
        !PrivilegeEnabled("SeCreateGlobalPrivilege")) {
      error +=
          "; creating a section under Global\\ needs the privilege "
          "SeCreateGlobalPrivilege (\"Create global objects\"), which this "
          "process lacks: only administrators and services hold it. Run "
          "quillosim elevated (\"Run as administrator\"), or without "
          "--global (the name QUILLO_IO, in this session)";
    } else if (code == ERROR_ACCESS_DENIED) {
      error +=
          "; a section of this name that this user may not use with every "
          "right (another user's, another manager's, or one made with "
          "--access write, read or none) is not taken over: end the programs "
          "that hold it";
    }
    CloseHandle(owner_mutex);
    return false;
  }
  void* view = nullptr;
  if (code == ERROR_ALREADY_EXISTS) {
    if (!TakeOver(section, name, size, descriptor, view, error)) {
      CloseHandle(section);
      CloseHandle(owner_mutex);
      return false;
    }
    how = Creation::TakenOver;
  } else {
    view = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (view == nullptr) {
      error = DescribeLast("MapViewOfFile(" + name + ", " +
                           std::to_string(size64) + " bytes)");
      CloseHandle(section);
      CloseHandle(owner_mutex);
      return false;
    }
  }
  g_section = section;
  g_bytes = static_cast<unsigned char*>(view);
  g_owner_mutex = owner_mutex;
  return true;
}

unsigned char* ObjectBytes() { return g_bytes; }

void RemoveObject() {
  if (g_bytes != nullptr) {
    UnmapViewOfFile(g_bytes);
    g_bytes = nullptr;
  }
  if (g_section != nullptr) {
    CloseHandle(g_section);
    g_section = nullptr;
  }
  // Last: until the section is let go, no other quillosim may take it over.
  if (g_owner_mutex != nullptr) {
    CloseHandle(g_owner_mutex);
    g_owner_mutex = nullptr;
  }
}

bool ShrinkObject(std::string& error) {
  error = "shrinking the object is not supported on Windows";
  return false;
}

bool RestoreObjectSize(std::string& error) {
  error = "restoring the object's size is not supported on Windows";
  return false;
}

bool StartStdinWatch(std::string& error) {
  HANDLE thread = CreateThread(nullptr, 0, WatchStdin, nullptr, 0, nullptr);
  if (thread == nullptr) {
    error = DescribeLast("CreateThread(standard input watch)");
    return false;
  }
  CloseHandle(thread);  // it runs on; the process ends it at exit
  return true;
}

bool StdinEnded(std::string& error) {
  if (!g_stdin_ended.load()) return false;
  if (g_stdin_failed.load()) {
    error = Describe("ReadFile(standard input)", g_stdin_error.load());
  }
  return true;
}

bool WriteStandardOutput(const char* bytes, std::size_t size,
                         std::string& error) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  while (size > 0) {
    DWORD written = 0;
    const DWORD chunk = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
    if (!WriteFile(output, bytes, chunk, &written, nullptr)) {
      error = DescribeLast("WriteFile(standard output)");
      return false;
    }
    bytes += written;
    size -= written;
  }
  return true;
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

std::FILE* OpenOutputFile(const std::string& path, bool append,
                          std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), append ? "ab" : "wb");
  if (file == nullptr) {
    error = "cannot open '" + path + "': " + std::strerror(errno);
  }
  return file;
}

void SleepMilliseconds(std::uint32_t milliseconds) { Sleep(milliseconds); }

std::uint64_t MonotonicMilliseconds() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  const auto ticks = static_cast<std::uint64_t>(counter.QuadPart);
  const auto per_second = static_cast<std::uint64_t>(frequency.QuadPart);
  return ticks / per_second * 1000u + ticks % per_second * 1000u / per_second;
}

}  // namespace sim
