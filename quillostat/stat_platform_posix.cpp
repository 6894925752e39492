// POSIX: Windows-1252 for the manager's texts, CLOCK_MONOTONIC, signal
// handlers that only set a flag, flock() on a shared memory object of the
// user's own for the senders' lock, fstat/stat for a removed object, and the
// locale's character set for the terminal's.
#include "quillostat/stat_platform.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void OnStopSignal(int /*signal_number*/) { stop_requested = 1; }

std::uint32_t Milliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(now.tv_sec) * 1000u +
      static_cast<std::uint64_t>(now.tv_nsec) / 1000000u);
}

void CatchStopRequests() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the sleep below must be cut short.
  action.sa_flags = 0;
  for (const int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction previous {};
    sigaction(signal_number, nullptr, &previous);
    // A shell starts background jobs with SIGINT ignored; they stay deaf to
    // it, as every program started so is.
    if (previous.sa_handler == SIG_IGN) continue;
    sigaction(signal_number, &action, nullptr);
  }
}

// A signal landing between the flag test and nanosleep costs at most one
// interval; one landing during the sleep ends it at once (EINTR).
bool WaitUnlessStopped(std::uint32_t milliseconds) {
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
  for (;;) {
    if (stop_requested != 0) return true;
    if (nanosleep(&remaining, &remaining) == 0) return stop_requested != 0;
    if (errno != EINTR) return stop_requested != 0;
  }
}

bool IsClosedOutput(ConsoleStatus status) { return status == EPIPE; }

// A blocking write to a full pipe would wait for the reader however often a
// signal comes in between, so each piece waits for room with poll() first,
// looking at the stop request at least every 250 ms, and is at most PIPE_BUF
// bytes, which a pipe with room takes without blocking. A signal landing
// during the write itself cuts it short (no SA_RESTART).
ConsoleStatus WriteOutputUnlessStopped(const char* bytes, std::size_t size) {
  while (size > 0) {
    if (stop_requested != 0) return WriteStopped;
    pollfd entry{STDOUT_FILENO, POLLOUT, 0};
    const int ready = poll(&entry, 1, 250);
    if (ready < 0 && errno != EINTR) return static_cast<ConsoleStatus>(errno);
    if (ready <= 0) continue;
    const std::size_t piece = size < PIPE_BUF ? size : PIPE_BUF;
    const ssize_t n = write(STDOUT_FILENO, bytes, piece);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return static_cast<ConsoleStatus>(errno);
    }
    if (n == 0) return ENOSPC;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// "Global\QUILLO_IO" is the object "/Global\QUILLO_IO", as ioarea names it.
Attachment CheckAttachment(SectionHandle handle, const char* name) {
  const int fd = static_cast<int>(handle - 1);
  struct stat held {};
  // An unlinked object keeps working for whoever has it open, so the link
  // count is the only sign of a manager that removed it.
  if (fstat(fd, &held) != 0 || held.st_nlink == 0) return Attachment::Removed;
  char path[64];
  std::snprintf(path, sizeof(path), "/dev/shm/%s", name);
  struct stat named {};
  if (lstat(path, &named) != 0) return Attachment::Removed;
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino)
    return Attachment::Removed;
  return Attachment::Current;
}

// The lock is an empty shared memory object of the user's own,
// /dev/shm/quillostat-send.UID, locked with flock() and left in place (taking
// the name away would let two senders lock two objects). It is per user: a
// lock others could take would let any local user stop every --send. One
// somebody else created under the name is never used.
int sender_lock = -1;

SenderLock TryLockSenders(char* reason) {
  char name[48];
  std::snprintf(name, sizeof(name), "/quillostat-send.%lu",
                static_cast<unsigned long>(geteuid()));
  if (sender_lock < 0) {
    const int fd = shm_open(
        name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
        0600);
    struct stat info {};
    const char* problem = nullptr;
    if (fd < 0 || fstat(fd, &info) != 0) {
      problem = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
               info.st_nlink != 1) {
      problem = "not a file of the user's own";
    }
    if (problem != nullptr) {
      if (fd >= 0) close(fd);
      std::snprintf(reason, SenderLockReasonMax, "/dev/shm%s: %s", name,
                    problem);
      return SenderLock::Unavailable;
    }
    // A closed standard stream would otherwise get the lock's descriptor.
    sender_lock = AboveStandardStreams(fd);
    if (sender_lock < 0) {
      std::snprintf(reason, SenderLockReasonMax, "/dev/shm%s: %s", name,
                    std::strerror(errno));
      return SenderLock::Unavailable;
    }
  }
  while (flock(sender_lock, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return SenderLock::Busy;
    std::snprintf(reason, SenderLockReasonMax, "/dev/shm%s: %s", name,
                  std::strerror(errno));
    close(sender_lock);
    sender_lock = -1;
    return SenderLock::Unavailable;
  }
  return SenderLock::Taken;
}

void UnlockSenders() {
  if (sender_lock < 0) return;
  // Closing the only descriptor releases the lock.
  close(sender_lock);
  sender_lock = -1;
}

// The locale setlocale(LC_CTYPE, "") would choose is named by the first of
// these that is set and not empty.
const char* CtypeLocaleName() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* name = std::getenv(variable);
    if (name != nullptr && *name != '\0') return name;
  }
  return "C";
}

// Most names carry their codeset (de_DE.UTF-8, C.UTF-8). Those that do not
// (sr_RS@latin) have it looked up by newlocale(), which reads what setlocale
// would but leaves the program's own locale alone. The name comes first: a
// statically linked C library does not find every locale's data (C.UTF-8).
bool TerminalTakesUtf8() {
  const char* name = CtypeLocaleName();
  if (LocaleNameIsUtf8(name)) return true;
  const locale_t locale =
      newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return false;
  const char* codeset = nl_langinfo_l(CODESET, locale);
  const bool utf8 = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
  freelocale(locale);
  return utf8;
}

}  // namespace

const StatOsCalls DefaultStatOsCalls = {
    DecodeWindows1252, Milliseconds,     CatchStopRequests,
    WaitUnlessStopped, IsClosedOutput,   WriteOutputUnlessStopped,
    CheckAttachment,   TryLockSenders,   UnlockSenders,
    nullptr,           TerminalTakesUtf8};

StatOsCalls StatOs = DefaultStatOsCalls;
