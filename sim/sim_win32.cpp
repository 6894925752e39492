// quillosim's Windows back end: a section backed by the paging file, made
// with a security descriptor whose DACL grants the user every right and then
// given one whose DACL grants exactly the chosen access to one trustee: the
// user running quillosim (owner only) or Everyone. The section goes away with
// its last handle, so stopping needs no clean-up beyond closing ours.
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
#include "ioarea/platform_backend.h"
#include "sim/sim_platform.h"

namespace sim {
namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_stdin_ended{false};
std::atomic<bool> g_stdin_failed{false};
std::atomic<DWORD> g_stdin_error{0};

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

// A security descriptor whose DACL grants `access`'s rights to its one
// trustee (the user for Owner, Everyone otherwise). It points into the
// buffers, which must outlive it.
struct Descriptor {
  std::vector<DWORD> UserBuffer;
  std::vector<DWORD> AclBuffer;
  SECURITY_DESCRIPTOR Security;
};

bool BuildDescriptor(OthersAccess access, Descriptor& descriptor,
                     std::string& error) {
  // The trustee: the user for Owner, else Everyone (S-1-1-0).
  PSID user = nullptr;
  PSID everyone = nullptr;
  if (access == OthersAccess::Owner) {
    if (!CurrentUserSid(descriptor.UserBuffer, user, error)) return false;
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
  descriptor.AclBuffer.assign((acl_size + sizeof(DWORD) - 1) / sizeof(DWORD),
                              0);
  PACL acl = reinterpret_cast<PACL>(descriptor.AclBuffer.data());
  bool built = false;
  if (!InitializeAcl(acl, static_cast<DWORD>(acl_size), ACL_REVISION)) {
    error = DescribeLast("InitializeAcl");
  } else if (rights != 0 &&
             !AddAccessAllowedAce(acl, ACL_REVISION, rights, trustee)) {
    error = DescribeLast(user != nullptr ? "AddAccessAllowedAce(user)"
                                         : "AddAccessAllowedAce(Everyone)");
  } else if (!InitializeSecurityDescriptor(&descriptor.Security,
                                           SECURITY_DESCRIPTOR_REVISION)) {
    error = DescribeLast("InitializeSecurityDescriptor");
  } else if (!SetSecurityDescriptorDacl(&descriptor.Security, TRUE, acl,
                                        FALSE)) {
    // With no ACE in it, the DACL grants nothing to anybody (a null DACL
    // would grant everything).
    error = DescribeLast("SetSecurityDescriptorDacl");
  } else {
    built = true;
  }
  if (everyone != nullptr) FreeSid(everyone);
  return built;
}

bool CatchSignals(std::string& error) {
  if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    error = DescribeLast("SetConsoleCtrlHandler");
    return false;
  }
  return true;
}

bool StopRequested() { return g_stop.load(); }

SectionHandle CreateOwnerLock(const char* name, CreateResult& result,
                              std::string& error) {
  // It needs no privilege, even under Global\.
  SetLastError(ERROR_SUCCESS);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
  const DWORD code = GetLastError();
  if (mutex != nullptr && code != ERROR_ALREADY_EXISTS) {
    result = CreateResult::Made;
    return backend::SectionOfHandle(mutex);
  }
  if (mutex != nullptr) {
    CloseHandle(mutex);
    result = CreateResult::Existing;
  } else {
    result = code == ERROR_ACCESS_DENIED ? CreateResult::Denied
                                         : CreateResult::Failed;
  }
  error = Describe(std::string("CreateMutexA(") + name + ")", code);
  return 0;
}

bool MayCreateGlobalObjects() {
  return PrivilegeEnabled("SeCreateGlobalPrivilege");
}

SectionHandle CreateSection(const char* name, std::uint64_t size,
                            CreateResult& result, std::string& error) {
  result = CreateResult::Failed;
  Descriptor descriptor;
  if (!BuildDescriptor(OthersAccess::Owner, descriptor, error)) return 0;
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = &descriptor.Security;
  attributes.bInheritHandle = FALSE;
  SetLastError(ERROR_SUCCESS);
  HANDLE section =
      CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE,
                         static_cast<DWORD>(size >> 32),
                         static_cast<DWORD>(size & 0xFFFFFFFFu), name);
  const DWORD code = GetLastError();
  if (section == nullptr) {
    if (code == ERROR_ACCESS_DENIED) result = CreateResult::Denied;
    error = Describe(std::string("CreateFileMappingA(") + name + ", " +
                         std::to_string(size) + " bytes)",
                     code);
    return 0;
  }
  result = code == ERROR_ALREADY_EXISTS ? CreateResult::Existing
                                        : CreateResult::Made;
  return backend::SectionOfHandle(section);
}

bool SetSectionAccess(SectionHandle handle, OthersAccess access,
                      std::string& error) {
  Descriptor descriptor;
  if (!BuildDescriptor(access, descriptor, error)) return false;
  if (!SetKernelObjectSecurity(
          static_cast<HANDLE>(backend::HandleOfSection(handle)),
          DACL_SECURITY_INFORMATION, &descriptor.Security)) {
    error = DescribeLast("SetKernelObjectSecurity(DACL)");
    return false;
  }
  return true;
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

std::FILE* OpenFile(const char* path, const char* mode) {
  return std::fopen(path, mode);
}

std::FILE* OpenOutput(const char* path, bool append) {
  return std::fopen(path, append ? "ab" : "wb");
}

std::uint64_t MonotonicMilliseconds() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  const auto ticks = static_cast<std::uint64_t>(counter.QuadPart);
  const auto per_second = static_cast<std::uint64_t>(frequency.QuadPart);
  return ticks / per_second * 1000u + ticks % per_second * 1000u / per_second;
}

ConsoleStatus LastError() { return GetLastError(); }

std::string DescribeFailure(const std::string& what, ConsoleStatus code) {
  return Describe(what, code);
}

}  // namespace

const SimOsCalls DefaultSimOsCalls = {
    .CreateSection = CreateSection,
    .SetSectionAccess = SetSectionAccess,
    .ResizeSection = nullptr,
    .RemoveSectionName = nullptr,
    .RemoveNameOnFault = nullptr,
    .CreateOwnerLock = CreateOwnerLock,
    .MayCreateGlobalObjects = MayCreateGlobalObjects,
    .CatchSignals = CatchSignals,
    .StopRequested = StopRequested,
    .TakeSizeRequest = nullptr,
    .StartStdinWatch = StartStdinWatch,
    .StdinEnded = StdinEnded,
    .OpenFile = OpenFile,
    .OpenOutput = OpenOutput,
    .DescribeFile = nullptr,
    .DescribePath = nullptr,
    .MakeBlocking = nullptr,
    .EmptyFile = nullptr,
    .MonotonicMilliseconds = MonotonicMilliseconds,
    .MapCall = "MapViewOfFile",
    .WriteCall = "WriteFile",
    .LastError = LastError,
    .DescribeFailure = DescribeFailure,
};

SimOsCalls SimOs = DefaultSimOsCalls;

}  // namespace sim
