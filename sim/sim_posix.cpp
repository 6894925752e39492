// quillosim's POSIX back end: a shm_open object "/" + name, owned by whoever
// runs quillosim, removed (shm_unlink) whenever quillosim stops.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "ioarea/platform.h"
#include "ioarea/platform_backend.h"
#include "sim/sim_platform.h"

namespace sim {
namespace {

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<bool> g_stop{false};
std::atomic<int> g_size_request{static_cast<int>(SizeRequest::None)};

// The object name the fault handler removes, which must not touch
// std::string.
char g_fault_unlink_path[512] = {};

bool g_stdin_ended = false;

std::string Describe(const std::string& what) {
  return what + " failed: " + std::strerror(errno);
}

std::string PosixObjectName(const char* name) {
  return std::string("/") + name;
}

int DescriptorOf(SectionHandle handle) {
  return backend::DescriptorOfSection(handle);
}

extern "C" void OnStopSignal(int) { g_stop.store(true); }

extern "C" void OnSizeSignal(int signal_number) {
  g_size_request.store(static_cast<int>(
      signal_number == SIGUSR1 ? SizeRequest::Shrink : SizeRequest::Restore));
}

// A fault while touching the object (another process cut it short) or a bug:
// remove the object anyway, say so, and end.
extern "C" void OnFault(int signal_number) {
  if (g_fault_unlink_path[0] != '\0') shm_unlink(g_fault_unlink_path);
  const char* text = signal_number == SIGBUS
                         ? "quillosim: SIGBUS (was the object shrunk by "
                           "another process?); object removed\n"
                         : "quillosim: SIGSEGV; object removed\n";
  ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  static_cast<void>(ignored);
  _exit(1);
}

bool Install(int signal_number, void (*handler)(int), std::string& error) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a signal ends the poll sleep early
  if (sigaction(signal_number, &action, nullptr) != 0) {
    error =
        Describe(std::string("sigaction(") + strsignal(signal_number) + ")");
    return false;
  }
  return true;
}

bool CatchSignals(std::string& error) {
  // A parent may have started us with these blocked; a fault raised while
  // its signal is blocked kills the process at once, and the object stays.
  sigset_t faults;
  sigemptyset(&faults);
  sigaddset(&faults, SIGSEGV);
  sigaddset(&faults, SIGBUS);
  if (sigprocmask(SIG_UNBLOCK, &faults, nullptr) != 0) {
    error = Describe("sigprocmask(SIG_UNBLOCK)");
    return false;
  }
  // A write past the file-size limit (ulimit -f; --log, --dump) fails with
  // EFBIG and is reported like any other failed write.
  if (!(Install(SIGTERM, OnStopSignal, error) &&
        Install(SIGINT, OnStopSignal, error) &&
        Install(SIGHUP, OnStopSignal, error) &&
        Install(SIGUSR1, OnSizeSignal, error) &&
        Install(SIGUSR2, OnSizeSignal, error) &&
        Install(SIGBUS, OnFault, error) && Install(SIGSEGV, OnFault, error) &&
        Install(SIGPIPE, SIG_IGN, error) && Install(SIGXFSZ, SIG_IGN, error)))
    return false;
  // Blocked by the parent, these would never stop the stand-in nor remove its
  // object. Unblocked once their handlers are in place, one left pending is
  // taken as if it came now.
  sigset_t requests;
  sigemptyset(&requests);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2})
    sigaddset(&requests, signal_number);
  if (sigprocmask(SIG_UNBLOCK, &requests, nullptr) != 0) {
    error = Describe("sigprocmask(SIG_UNBLOCK)");
    return false;
  }
  return true;
}

bool StopRequested() { return g_stop.load(); }

SizeRequest TakeSizeRequest() {
  return static_cast<SizeRequest>(
      g_size_request.exchange(static_cast<int>(SizeRequest::None)));
}

SectionHandle CreateSection(const char* name, std::uint64_t /*size*/,
                            CreateResult& result, std::string& error) {
  // An object removed by a stopped quillosim is gone for new openers, however
  // many still hold it, so there is never one to take over.
  const std::string path = PosixObjectName(name);
  const std::string call = "shm_open(" + path + ")";
  // Created for the owner only; SetSectionAccess opens it to others with
  // fchmod, which the umask does not touch.
  const int fd = shm_open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
  if (fd < 0) {
    if (errno == EEXIST) {
      result = CreateResult::Existing;
      error = call +
              " failed: the object already exists (another quillosim or "
              "manager is running, or one was left over: remove /dev/shm" +
              path + ")";
    } else {
      result = CreateResult::Failed;
      error = Describe(call);
    }
    return 0;
  }
  const int moved = AboveStandardStreams(fd);
  if (moved < 0) {
    result = CreateResult::Failed;
    error = Describe("fcntl(F_DUPFD_CLOEXEC) for " + path);
    shm_unlink(path.c_str());
    return 0;
  }
  result = CreateResult::Made;
  return backend::SectionOfDescriptor(moved);
}

bool SetSectionAccess(SectionHandle handle, OthersAccess access,
                      std::string& error) {
  mode_t mode = 0;
  switch (access) {
    case OthersAccess::Owner:
    case OthersAccess::None:
      mode = 0600;
      break;
    case OthersAccess::All:
    case OthersAccess::Write:
      mode = 0666;
      break;
    case OthersAccess::Read:
      mode = 0644;
      break;
  }
  if (fchmod(DescriptorOf(handle), mode) != 0) {
    error = Describe("fchmod");
    return false;
  }
  return true;
}

bool ResizeSection(SectionHandle handle, std::uint64_t size,
                   std::string& error) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    error = "size " + std::to_string(size) + " is too large for this system";
    return false;
  }
  if (ftruncate(DescriptorOf(handle), static_cast<off_t>(size)) != 0) {
    error = Describe("ftruncate(" + std::to_string(size) + " bytes)");
    return false;
  }
  return true;
}

void RemoveSectionName(const char* name) {
  shm_unlink(PosixObjectName(name).c_str());
}

void RemoveNameOnFault(const char* name) {
  const std::string path = name[0] == '\0' ? "" : PosixObjectName(name);
  // A name too long to keep is not removed on a fault.
  g_fault_unlink_path[0] = '\0';
  if (path.size() < sizeof g_fault_unlink_path) {
    std::memcpy(g_fault_unlink_path, path.c_str(), path.size() + 1);
  }
}

bool StdinEnded(std::string& error) {
  if (g_stdin_ended) return true;
  pollfd entry{};
  entry.fd = STDIN_FILENO;
  entry.events = POLLIN;
  int ready = poll(&entry, 1, 0);
  if (ready < 0) {
    if (errno == EINTR) return false;
    error = Describe("poll(standard input)");
    g_stdin_ended = true;
    return true;
  }
  if (ready == 0) return false;
  // No standard input at all is input that has ended, as on Windows.
  if ((entry.revents & POLLNVAL) != 0) {
    g_stdin_ended = true;
    return true;
  }
  char buffer[4096];
  ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
  if (got > 0) return false;
  if (got < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return false;
    error = Describe("read(standard input)");
  }
  g_stdin_ended = true;
  return true;
}

// A stream on `fd` (closed on failure), moved above the standard streams.
std::FILE* StreamAbove(int fd, const char* mode) {
  fd = AboveStandardStreams(fd);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, mode);
  if (file == nullptr) {
    const int saved_errno = errno;
    close(fd);
    errno = saved_errno;
  }
  return file;
}

std::FILE* OpenFile(const char* path, const char* mode) {
  std::FILE* file = std::fopen(path, mode);
  if (file == nullptr || fileno(file) > STDERR_FILENO) return file;
  const int moved = fcntl(fileno(file), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int saved_errno = errno;
  std::FILE* moved_file = moved < 0 ? nullptr : fdopen(moved, mode);
  if (moved >= 0 && moved_file == nullptr) {
    saved_errno = errno;
    close(moved);
  }
  std::fclose(file);
  errno = saved_errno;
  return moved_file;
}

std::FILE* OpenOutput(const char* path, bool append) {
  const int fd = open(path,
                      O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                          (append ? O_APPEND : 0),
                      S_IRUSR | S_IWUSR);
  return fd < 0 ? nullptr : StreamAbove(fd, append ? "ab" : "wb");
}

bool DescribeFile(std::FILE* file, SectionFacts& facts) {
  struct stat status;
  if (fstat(fileno(file), &status) != 0) return false;
  facts.RegularFile = S_ISREG(status.st_mode);
  facts.Names = status.st_nlink;
  facts.Owner = status.st_uid;
  facts.OwnedByCaller = status.st_uid == geteuid();
  facts.Size = static_cast<std::uint64_t>(status.st_size);
  return true;
}

bool DescribePath(const char* path, PathKind& kind) {
  struct stat there;
  if (lstat(path, &there) != 0) return false;
  kind = S_ISLNK(there.st_mode)   ? PathKind::Link
         : S_ISREG(there.st_mode) ? PathKind::RegularFile
                                  : PathKind::Other;
  return true;
}

bool MakeBlocking(std::FILE* file) {
  const int flags = fcntl(fileno(file), F_GETFL);
  return flags >= 0 && fcntl(fileno(file), F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool EmptyFile(std::FILE* file) { return ftruncate(fileno(file), 0) == 0; }

std::uint64_t MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

ConsoleStatus LastError() { return static_cast<ConsoleStatus>(errno); }

std::string DescribeFailure(const std::string& what, ConsoleStatus code) {
  return what + " failed: " + std::strerror(static_cast<int>(code));
}

}  // namespace

const SimOsCalls DefaultSimOsCalls = {
    .CreateSection = CreateSection,
    .SetSectionAccess = SetSectionAccess,
    .ResizeSection = ResizeSection,
    .RemoveSectionName = RemoveSectionName,
    .RemoveNameOnFault = RemoveNameOnFault,
    .CreateOwnerLock = nullptr,
    .MayCreateGlobalObjects = nullptr,
    .CatchSignals = CatchSignals,
    .StopRequested = StopRequested,
    .TakeSizeRequest = TakeSizeRequest,
    .StartStdinWatch = nullptr,
    .StdinEnded = StdinEnded,
    .OpenFile = OpenFile,
    .OpenOutput = OpenOutput,
    .DescribeFile = DescribeFile,
    .DescribePath = DescribePath,
    .MakeBlocking = MakeBlocking,
    .EmptyFile = EmptyFile,
    .MonotonicMilliseconds = MonotonicMilliseconds,
    .MapCall = "mmap",
    .WriteCall = "write",
    .LastError = LastError,
    .DescribeFailure = DescribeFailure,
};

SimOsCalls SimOs = DefaultSimOsCalls;

}  // namespace sim
