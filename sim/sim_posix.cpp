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
#include "sim/sim_platform.h"

namespace sim {
namespace {

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<bool> g_stop{false};
std::atomic<int> g_size_request{static_cast<int>(SizeRequest::None)};

// The object held, if any.
int g_fd = -1;
unsigned char* g_bytes = nullptr;
std::size_t g_size = 0;
std::string g_path;
// A copy of g_path for the fault handler, which must not touch std::string.
char g_fault_unlink_path[512] = {};

bool g_stdin_ended = false;

std::string Describe(const std::string& what) {
  return what + " failed: " + std::strerror(errno);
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

bool ClearNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

bool InitPlatform(std::string& error) {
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

bool CreateObject(const std::string& name, std::size_t size,
                  OthersAccess access, Creation& how, std::string& error) {
  // An object removed by a stopped quillosim is gone for new openers, however
  // many still hold it, so there is nothing to take over.
  how = Creation::New;
  if (g_fd >= 0) {
    error = "CreateObject: an object is already held";
    return false;
  }
  if (size > static_cast<std::size_t>(std::numeric_limits<off_t>::max())) {
    error = "size " + std::to_string(size) + " is too large for this system";
    return false;
  }
  const std::string path = "/" + name;
  const std::string call = "shm_open(" + path + ")";
  // Created for the owner only; the access for others is set below with
  // fchmod, which the umask does not touch.
  int fd = shm_open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC,
                    S_IRUSR | S_IWUSR);
  if (fd >= 0) {
    fd = AboveStandardStreams(fd);
    if (fd < 0) {
      error = Describe("fcntl(F_DUPFD_CLOEXEC) for " + path);
      shm_unlink(path.c_str());
      return false;
    }
  } else {
    if (errno == EEXIST) {
      error = call +
              " failed: the object already exists (another quillosim or "
              "manager is running, or one was left over: remove /dev/shm" +
              path + ")";
    } else {
      error = Describe(call);
    }
    return false;
  }
  g_fd = fd;
  g_path = path;
  if (path.size() < sizeof g_fault_unlink_path) {
    std::memcpy(g_fault_unlink_path, path.c_str(), path.size() + 1);
  }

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
  if (fchmod(fd, mode) != 0) {
    error = Describe("fchmod(" + path + ")");
    RemoveObject();
    return false;
  }
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    error = Describe("ftruncate(" + path + ", " + std::to_string(size) + ")");
    RemoveObject();
    return false;
  }
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    error = Describe("mmap(" + path + ", " + std::to_string(size) + ")");
    RemoveObject();
    return false;
  }
  g_bytes = static_cast<unsigned char*>(view);
  g_size = size;
  return true;
}

unsigned char* ObjectBytes() { return g_bytes; }

void RemoveObject() {
  if (g_bytes != nullptr) {
    munmap(g_bytes, g_size);
    g_bytes = nullptr;
    g_size = 0;
  }
  if (g_fd >= 0) {
    shm_unlink(g_path.c_str());
    g_fault_unlink_path[0] = '\0';
    close(g_fd);
    g_fd = -1;
    g_path.clear();
  }
}

bool ShrinkObject(std::string& error) {
  if (ftruncate(g_fd, 0) != 0) {
    error = Describe("ftruncate(" + g_path + ", 0)");
    return false;
  }
  return true;
}

bool RestoreObjectSize(std::string& error) {
  if (ftruncate(g_fd, static_cast<off_t>(g_size)) != 0) {
    error =
        Describe("ftruncate(" + g_path + ", " + std::to_string(g_size) + ")");
    return false;
  }
  return true;
}

bool StartStdinWatch(std::string&) { return true; }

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

bool WriteStandardOutput(const char* bytes, std::size_t size,
                         std::string& error) {
  while (size > 0) {
    ssize_t written = write(STDOUT_FILENO, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      // Left non-blocking by whoever shares it with us: wait until it takes
      // more, rather than change a flag that is not ours.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd entry{STDOUT_FILENO, POLLOUT, 0};
        if (poll(&entry, 1, -1) >= 0 || errno == EINTR) continue;
        error = Describe("poll(standard output)");
        return false;
      }
      error = Describe("write(standard output)");
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

void SleepMilliseconds(std::uint32_t milliseconds) {
  timespec wait{};
  wait.tv_sec = static_cast<time_t>(milliseconds / 1000);
  wait.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  nanosleep(&wait, nullptr);  // a signal ends it early; the caller loops
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
  std::FILE* file = std::fopen(path.c_str(), mode);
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

std::FILE* OpenOutputFile(const std::string& path, bool append,
                          std::string& error) {
  const std::string name = "'" + path + "'";
  // O_NOFOLLOW: a link planted under the name would send the commands
  // wherever it points. O_NONBLOCK: a FIFO there must not hold up the open;
  // it is refused below.
  int fd = open(path.c_str(),
                O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                    (append ? O_APPEND : 0),
                S_IRUSR | S_IWUSR);
  if (fd < 0) {
    // Say what is there, when that is why (a FIFO without a reader, a
    // socket, a directory fail with errors of their own).
    const int open_errno = errno;
    struct stat there;
    if (lstat(path.c_str(), &there) == 0 && S_ISLNK(there.st_mode)) {
      error = name + " is a symbolic link, which is not followed";
    } else if (lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) {
      error = name + " is not a regular file";
    } else {
      error = "cannot open " + name + ": " + std::strerror(open_errno);
    }
    return nullptr;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    error = Describe("fstat(" + name + ")");
  } else if (!S_ISREG(status.st_mode)) {
    error = name + " is not a regular file";
  } else if (status.st_uid != geteuid()) {
    error = name + " belongs to another user";
  } else if (status.st_nlink != 1) {
    // Another name of the same file may be one the user never meant.
    error = name + " has more than one name (hard links)";
  } else if (!ClearNonBlocking(fd)) {
    error = Describe("fcntl(" + name + ")");
  } else if (!append && ftruncate(fd, 0) != 0) {
    error = Describe("ftruncate(" + name + ", 0)");
  } else {
    fd = AboveStandardStreams(fd);
    std::FILE* file = fd < 0 ? nullptr : fdopen(fd, append ? "ab" : "wb");
    if (file != nullptr) return file;
    error = Describe("opening " + name);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  close(fd);
  return nullptr;
}

std::uint64_t MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace sim
