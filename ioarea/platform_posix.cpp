// POSIX back end: POSIX shared memory, file descriptors 0/1/2, the C locale
// functions, and SIGSEGV/SIGBUS for the view's fault guard.
#include "ioarea/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ioarea/platform_backend.h"

// Start of the program's own image, provided by the GNU linker.
extern "C" char __executable_start;

const char* const SectionFolder = "/dev/shm/";

namespace {

// A section name becomes the POSIX object "/" + name; "Global\QUILLO_IO"
// keeps its backslash.
std::string PosixObjectName(const char* name) {
  return std::string("/") + name;
}

SectionErrorKind KindOfOpenError(int error) {
  switch (error) {
    case ENOENT:
      return SectionErrorKind::NotThere;
    case EACCES:
    case EPERM:
      return SectionErrorKind::Denied;
    case ELOOP:   // O_NOFOLLOW met a symbolic link
    case EISDIR:  // a directory, opened for writing (glibc: EINVAL)
    case EINVAL:
    case ENXIO:  // a socket
      return SectionErrorKind::NotASection;
    default:
      return SectionErrorKind::Other;
  }
}

}  // namespace

SectionHandle backend::OpenSection(AccessMode mode, const char* name,
                                   SectionError& error) {
  const int flags = (mode == AccessMode::Read ? O_RDONLY : O_RDWR) |
                    O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
  int fd = shm_open(PosixObjectName(name).c_str(), flags, 0);
  if (fd >= 0) fd = AboveStandardStreams(fd);
  if (fd < 0) {
    error =
        SectionError{KindOfOpenError(errno), static_cast<std::uint32_t>(errno)};
    return 0;
  }
  return backend::SectionOfDescriptor(fd);
}

bool backend::DescribeSection(SectionHandle handle, SectionFacts& facts) {
  struct stat info {};
  if (fstat(backend::DescriptorOfSection(handle), &info) != 0) return false;
  const uid_t caller = geteuid();
  facts.RegularFile = S_ISREG(info.st_mode);
  facts.Names = static_cast<std::uint64_t>(info.st_nlink);
  facts.Owner = static_cast<std::uint64_t>(info.st_uid);
  facts.OwnedByCaller = info.st_uid == caller;
  facts.OwnedByRoot = info.st_uid == 0;
  facts.CallerIsRoot = caller == 0;
  facts.Size = info.st_size < 0 ? 0 : static_cast<std::uint64_t>(info.st_size);
  return true;
}

void* backend::MapSection(SectionHandle handle, AccessMode mode,
                          std::size_t length) {
  const int protection =
      mode == AccessMode::Read ? PROT_READ : PROT_READ | PROT_WRITE;
  void* view = mmap(nullptr, length, protection, MAP_SHARED,
                    backend::DescriptorOfSection(handle), 0);
  return view == MAP_FAILED ? nullptr : view;
}

bool backend::UnmapSection(void* view, std::size_t length) {
  return munmap(view, length) == 0;
}

bool backend::CloseSection(SectionHandle handle) {
  return close(backend::DescriptorOfSection(handle)) == 0;
}

// The object "/NAME" is the file /dev/shm/NAME ("Global\QUILLO_IO" keeps
// its backslash there too).
Attachment backend::CheckAttachment(SectionHandle handle, const char* name) {
  struct stat held {};
  if (fstat(backend::DescriptorOfSection(handle), &held) != 0 ||
      held.st_nlink == 0)
    return Attachment::Removed;
  // On the stack: a watch asks this every second and allocates nothing.
  char path[64];
  std::snprintf(path, sizeof(path), "/dev/shm/%s", name);
  struct stat named {};
  if (lstat(path, &named) != 0) return Attachment::Removed;
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino)
    return Attachment::Removed;
  return Attachment::Current;
}

namespace {

// Whoever shares a standard stream with us may have left it non-blocking;
// the flag belongs to them, so it is not changed here. A read or write that
// would block waits for the stream to become ready instead. Returns 0, or the
// error of a poll() that cannot wait.
ConsoleStatus WaitUntilReady(int fd, short events) {
  pollfd entry{fd, events, 0};
  while (poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) return static_cast<ConsoleStatus>(errno);
  }
  return 0;
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

ConsoleStatus backend::ReadInput(char* buffer, std::size_t size,
                                 std::size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buffer, size);
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno == EINTR) continue;
    if (!WouldBlock(errno)) return static_cast<ConsoleStatus>(errno);
    const ConsoleStatus status = WaitUntilReady(STDIN_FILENO, POLLIN);
    if (status != 0) return status;
  }
}

namespace {

ConsoleStatus WriteAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!WouldBlock(errno)) return static_cast<ConsoleStatus>(errno);
      const ConsoleStatus status = WaitUntilReady(fd, POLLOUT);
      if (status != 0) return status;
      continue;
    }
    if (n == 0) return ENOSPC;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

ConsoleStatus backend::WriteOutput(const char* bytes, std::size_t size) {
  return WriteAll(STDOUT_FILENO, bytes, size);
}

ConsoleStatus backend::WriteErrorOutput(const char* bytes, std::size_t size) {
  return WriteAll(STDERR_FILENO, bytes, size);
}

void backend::SleepMilliseconds(std::uint32_t milliseconds) {
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

namespace {

// --- Fault guard -----------------------------------------------------------
// While a copy primitive runs, Watched* spans the shared bytes it touches. A
// SIGSEGV/SIGBUS whose address lies there jumps back into the primitive,
// which then reports failure. The handler runs with SA_NODEFER, so leaving it
// by siglongjmp needs no signal mask restore, and sigsetjmp(..., 0) costs no
// system call on each copy.
sigjmp_buf fault_jump;
const volatile char* volatile watched_begin = nullptr;
const volatile char* volatile watched_end = nullptr;
volatile std::sig_atomic_t guard_active = 0;
struct sigaction previous_segv {};
struct sigaction previous_bus {};

void PassOnFault(int signal_number, siginfo_t* info, void* context) {
  const struct sigaction& previous =
      signal_number == SIGBUS ? previous_bus : previous_segv;
  if ((previous.sa_flags & SA_SIGINFO) != 0 &&
      previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal_number, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
      previous.sa_handler != nullptr) {
    previous.sa_handler(signal_number);
    return;
  }
  // Returning re-runs the faulting instruction, which now meets the default
  // action: the process dies as it would have without us.
  std::signal(signal_number, SIG_DFL);
}

void OnFault(int signal_number, siginfo_t* info, void* context) {
  const volatile char* address =
      static_cast<const volatile char*>(info->si_addr);
  if (guard_active != 0 && address >= watched_begin && address < watched_end) {
    guard_active = 0;
    siglongjmp(fault_jump, 1);
  }
  PassOnFault(signal_number, info, context);
}

void InstallFaultHandler(int signal_number, struct sigaction& previous) {
  struct sigaction action {};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, &previous);
}

}  // namespace

// Nothing with a destructor lives here, and nothing that is changed between
// sigsetjmp and a fault is read after the jump. The empty asm statements are
// compiler barriers: memory is read and written by the copy itself, never
// taken from what the compiler saw earlier.
bool backend::GuardedCopy(void* destination, const void* source,
                          std::size_t size, const void* watched) {
  if (sigsetjmp(fault_jump, 0) != 0) return false;
  watched_begin = static_cast<const volatile char*>(watched);
  watched_end = watched_begin + size;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  guard_active = 1;
  asm volatile("" ::: "memory");
  std::memcpy(destination, source, size);
  asm volatile("" ::: "memory");
  guard_active = 0;
  return true;
}

namespace {

// The locale name setlocale(category, "") would choose: LC_ALL, then the
// category's own variable, then LANG, the first that is set and not empty.
const char* LocaleNameInEnvironment(const char* category_variable) {
  for (const char* variable : {"LC_ALL", category_variable, "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "C";
}

void TakeLocaleFromEnvironment(int category, const char* category_variable) {
  // Finding a locale by name reads the alias file and the locale's own files
  // (a third of the start-up for LANG=C.UTF-8), and a process starts in the C
  // locale already. C.UTF-8 is the C locale with UTF-8 as its character set:
  // no single byte above 127 is a letter there and the decimal point is ".",
  // so for tolower and the separator it is the C locale too.
  const char* current = std::setlocale(category, nullptr);
  if (current != nullptr && std::strcmp(current, "C") == 0 &&
      backend::NamesTheCLocale(LocaleNameInEnvironment(category_variable)))
    return;
  std::setlocale(category, "");
}

}  // namespace

bool backend::InputIsConsole() { return isatty(STDIN_FILENO) == 1; }

bool backend::OutputIsConsole() { return isatty(STDOUT_FILENO) == 1; }

bool backend::NamesTheCLocale(const char* name) {
  for (const char* c_name : CLocaleNames)
    if (std::strcmp(name, c_name) == 0) return true;
  return false;
}

void InitPlatform() {
  // The two categories QuilloU uses, taken from the environment as
  // setlocale(LC_ALL, "") would; loading the other ten costs more than the
  // rest of the start-up.
  TakeLocaleFromEnvironment(LC_CTYPE, "LC_CTYPE");
  TakeLocaleFromEnvironment(LC_NUMERIC, "LC_NUMERIC");
  // A closed pipe must be a write failure with its report, not a silent death;
  // so must a write past the file-size limit (ulimit -f), which then fails
  // with EFBIG.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // A parent may have started us with these blocked. A fault raised while
  // its signal is blocked kills the process at once, past the fault guard,
  // with no report and no release.
  sigset_t faults;
  sigemptyset(&faults);
  sigaddset(&faults, SIGSEGV);
  sigaddset(&faults, SIGBUS);
  sigprocmask(SIG_UNBLOCK, &faults, nullptr);
  static bool handlers_installed = false;
  if (handlers_installed) return;
  handlers_installed = true;
  InstallFaultHandler(SIGSEGV, previous_segv);
  InstallFaultHandler(SIGBUS, previous_bus);
}

void backend::LowerCaseBytes(char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 'A' && c <= 'Z')
      bytes[i] = static_cast<char>(c - 'A' + 'a');
    else
      bytes[i] = static_cast<char>(std::tolower(c));
  }
}

char backend::ReadDecimalSeparator() {
  const std::lconv* conventions = std::localeconv();
  if (conventions == nullptr || conventions->decimal_point == nullptr)
    return '.';
  const char* point = conventions->decimal_point;
  if (point[0] == '\0' || point[1] != '\0') return '.';
  return point[0];
}

void backend::ModuleFileName(char* buffer, std::size_t size) {
  if (size == 0) return;
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) {
    std::snprintf(buffer, size, "%s", "quillou");
    return;
  }
  path[n] = '\0';
  const char* slash = std::strrchr(path, '/');
  std::snprintf(buffer, size, "%s", slash != nullptr ? slash + 1 : path);
}

std::uintptr_t backend::ModuleBase() {
  return reinterpret_cast<std::uintptr_t>(&__executable_start);
}

void backend::ConsoleErrorMessage(ConsoleStatus status, char* buffer,
                                  std::size_t size) {
  const char* text = nullptr;
  switch (status) {
    case ENOENT:
      text = "Datei nicht gefunden";
      break;
    case ENAMETOOLONG:
      text = "Ung\u00fcltiger Dateiname";
      break;
    case EMFILE:
    case ENFILE:
      text = "Zu viele ge\u00f6ffnete Dateien";
      break;
    case EACCES:
    case EPERM:
      text = "Dateizugriff verweigert";
      break;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      text = "Zu wenig Speicherplatz";
      break;
    default:
      break;
  }
  if (text != nullptr)
    std::snprintf(buffer, size, "%s", text);
  else
    std::snprintf(buffer, size, "E/A-Fehler %u", static_cast<unsigned>(status));
}

std::size_t backend::ConvertFailureReport(const char* report, std::size_t size,
                                          char* output) {
  std::memcpy(output, report, size);
  return size;
}
