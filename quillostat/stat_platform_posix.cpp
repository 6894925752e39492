// POSIX: Windows-1252 for the manager's texts, CLOCK_MONOTONIC and
// CLOCK_REALTIME, signal handlers that only set a flag, a lock on the IO
// area object itself (F_OFD_SETLK) for the senders' lock, the
// locale's character set for the terminal's, and plain ANSI sequences (the
// alternate screen, cursor position, hidden cursor) for --live.
#include "quillostat/stat_platform.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string_view>

#include "ioarea/platform_backend.h"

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

std::int64_t UtcSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec);
}

// The signals CatchStopRequests made stop requests.
sigset_t stop_signals;

void CatchStopRequests() {
  sigemptyset(&stop_signals);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a write blocked on a terminal must be cut short.
  action.sa_flags = 0;
  // SIGHUP keeps what the parent gave it: by default a watch ends with its
  // terminal as any program does, and a parent that ignored or blocked it
  // (nohup) meant the watch to outlive the terminal.
  for (const int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction previous {};
    sigaction(signal_number, nullptr, &previous);
    // A shell starts background jobs with SIGINT ignored; they stay deaf to
    // it, as every program started so is.
    if (previous.sa_handler == SIG_IGN) continue;
    sigaction(signal_number, &action, nullptr);
    sigaddset(&stop_signals, signal_number);
  }
  // A parent may have started us with them blocked (a thread that takes its
  // signals with sigwait starts children so); only SIGKILL would end the
  // watch then. Unblocked only now that the handler is in place, one left
  // pending is a stop request, not the default action.
  sigprocmask(SIG_UNBLOCK, &stop_signals, nullptr);
}

// ppoll() until `entry` (if any) is ready or `timeout` (if any) has passed,
// returning its result; -1 with EINTR, without waiting, once a stop was
// asked. The stop signals are blocked while the flag is looked at, so one
// that comes just after stays pending; ppoll unblocks them and starts
// waiting in one step, and the pending one ends the wait before it begins.
// They are unblocked for the wait even where the caller blocked them.
int PollUnlessStopped(pollfd* entry, const timespec* timeout) {
  sigset_t outside;
  sigprocmask(SIG_BLOCK, &stop_signals, &outside);
  int result = -1;
  int error = EINTR;
  if (stop_requested == 0) {
    sigset_t during = outside;
    for (const int signal_number : {SIGINT, SIGTERM})
      if (sigismember(&stop_signals, signal_number) == 1)
        sigdelset(&during, signal_number);
    result = ppoll(entry, entry != nullptr ? 1 : 0, timeout, &during);
    error = errno;
  }
  sigprocmask(SIG_SETMASK, &outside, nullptr);
  errno = error;
  return result;
}

timespec MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// Another signal (a stopped and continued process, say) may end the wait
// early; it goes on until the deadline.
bool WaitUnlessStopped(std::uint32_t milliseconds) {
  timespec deadline = MonotonicNow();
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    ++deadline.tv_sec;
  }
  for (;;) {
    const timespec now = MonotonicNow();
    timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
      left.tv_nsec += 1000000000L;
      --left.tv_sec;
    }
    if (left.tv_sec < 0) return stop_requested != 0;
    const int result = PollUnlessStopped(nullptr, &left);
    if (stop_requested != 0) return true;
    if (result == 0 || (result < 0 && errno != EINTR)) return false;
  }
}

bool IsClosedOutput(ConsoleStatus status) { return status == EPIPE; }

// A blocking write to a full pipe would wait for the reader however often a
// signal comes in between, so each piece waits for room with poll() first,
// as long as it takes unless a stop is asked, and is at most PIPE_BUF bytes,
// which a pipe with room takes without blocking. A signal landing during the
// write itself (a terminal's, which may block) cuts it short (no SA_RESTART).
ConsoleStatus WriteOutputUnlessStopped(const char* bytes, std::size_t size) {
  while (size > 0) {
    pollfd entry{STDOUT_FILENO, POLLOUT, 0};
    const int ready = PollUnlessStopped(&entry, nullptr);
    if (stop_requested != 0) return WriteStopped;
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

// The descriptor whose lock TryLockSenders took; -1 when none is held.
int locked_section = -1;

// A write lock over the whole object, beyond its end included. Another
// process's lock on it, read or write, answers EAGAIN (or EACCES).
SenderLock TryLockSenders(SectionHandle handle, const char* /*name*/,
                          char* reason) {
  const int fd = backend::DescriptorOfSection(handle);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  while (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) {
      // Senders take write locks only; a read lock is a reader's.
      struct flock holder = lock;
      const bool read_lock =
          fcntl(fd, F_OFD_GETLK, &holder) == 0 && holder.l_type == F_RDLCK;
      std::snprintf(reason, SenderLockReasonMax, "%s",
                    read_lock ? "a process that may read the IO area holds a "
                                "read lock on it"
                              : "another quillostat --send holds it");
      return SenderLock::Busy;
    }
    std::snprintf(reason, SenderLockReasonMax,
                  "the IO area's lock: fcntl(F_OFD_SETLK): %s",
                  std::strerror(errno));
    return SenderLock::Unavailable;
  }
  locked_section = fd;
  return SenderLock::Taken;
}

void UnlockSenders() {
  if (locked_section < 0) return;
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  static_cast<void>(fcntl(locked_section, F_OFD_SETLK, &lock));
  locked_section = -1;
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

// --live. A resize (SIGWINCH) only sets a flag; SIGHUP joins the stop
// requests, since the view must give the terminal back however it ends.
volatile std::sig_atomic_t resized = 0;
void OnResize(int /*signal_number*/) { resized = 1; }
// Ctrl+Z (SIGTSTP) too only sets a flag: LiveWait gives the terminal back
// before the process stops, and takes it again once it continues.
volatile std::sig_atomic_t suspend_requested = 0;
void OnSuspend(int /*signal_number*/) { suspend_requested = 1; }
bool catching_suspend = false;

// Standard input's terminal settings before the view, when it is one.
termios saved_input{};
bool input_taken = false;
// Whether keys are read from standard input (cleared once it hangs up).
bool reading_keys = false;

// Writes all of `bytes` to standard output; a stop request cuts a blocked
// write short (no SA_RESTART) with WriteStopped.
ConsoleStatus WriteAll(const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(STDOUT_FILENO, bytes, size);
    if (n < 0) {
      if (errno != EINTR) return static_cast<ConsoleStatus>(errno);
      if (stop_requested != 0) return WriteStopped;
      continue;
    }
    if (n == 0) return ENOSPC;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Sequences every terminal emulator since xterm knows: the alternate screen
// (1049: saves the cursor, switches, clears), the cursor hidden (25), home.
const char EnterScreen[] = "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";
const char LeaveScreen[] = "\x1b[?25h\x1b[?1049l";

// Standard input key by key without echo (Ctrl+C still raises SIGINT:
// ISIG stays), and the alternate screen with the cursor hidden.
void TakeTerminal() {
  if (isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved_input) == 0) {
    termios raw = saved_input;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    input_taken = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    reading_keys = input_taken;
  }
  static_cast<void>(WriteAll(EnterScreen, sizeof(EnterScreen) - 1));
}

void GiveBackTerminal() {
  static_cast<void>(WriteAll(LeaveScreen, sizeof(LeaveScreen) - 1));
  if (input_taken) tcsetattr(STDIN_FILENO, TCSANOW, &saved_input);
  input_taken = false;
  reading_keys = false;
}

// Ctrl+Z: the terminal as it was, then the stop SIGTSTP would have made; on
// SIGCONT the view takes the terminal again.
void Suspend() {
  suspend_requested = 0;
  GiveBackTerminal();
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  sigaction(SIGTSTP, &action, nullptr);
  raise(SIGTSTP);
  // Running again.
  action.sa_handler = OnSuspend;
  sigaction(SIGTSTP, &action, nullptr);
  TakeTerminal();
}

LiveStart BeginLive() {
  if (isatty(STDOUT_FILENO) != 1) return LiveStart::NoTerminal;
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0)
    return LiveStart::DumbTerminal;
  CatchStopRequests();
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction previous {};
  sigaction(SIGHUP, nullptr, &previous);
  if (previous.sa_handler != SIG_IGN) {
    action.sa_handler = OnStopSignal;
    sigaction(SIGHUP, &action, nullptr);
    sigaddset(&stop_signals, SIGHUP);
  }
  action.sa_handler = OnResize;
  sigaction(SIGWINCH, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGHUP);
  sigaddset(&unblock, SIGWINCH);
  struct sigaction previous_stop {};
  sigaction(SIGTSTP, nullptr, &previous_stop);
  if (previous_stop.sa_handler != SIG_IGN) {
    action.sa_handler = OnSuspend;
    sigaction(SIGTSTP, &action, nullptr);
    catching_suspend = true;
    sigaddset(&unblock, SIGTSTP);
  }
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  TakeTerminal();
  return LiveStart::Started;
}

void EndLive() { GiveBackTerminal(); }

bool LiveSize(std::size_t& columns, std::size_t& rows) {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return false;
  columns = size.ws_col;
  rows = size.ws_row;
  return columns > 0 && rows > 0;
}

// As PollUnlessStopped, with SIGWINCH among the signals that may end the
// wait: each is blocked while its flag is looked at, and unblocked in the
// same step as the wait begins, so none is missed.
LiveEvent LiveWait(std::uint32_t milliseconds) {
  const std::uint32_t started = Milliseconds();
  sigset_t watched = stop_signals;
  sigaddset(&watched, SIGWINCH);
  if (catching_suspend) sigaddset(&watched, SIGTSTP);
  for (;;) {
    const std::uint32_t elapsed = Milliseconds() - started;
    if (elapsed >= milliseconds) return LiveEvent::TimedOut;
    const std::uint32_t left = milliseconds - elapsed;
    sigset_t outside;
    sigprocmask(SIG_BLOCK, &watched, &outside);
    if (stop_requested != 0) {
      sigprocmask(SIG_SETMASK, &outside, nullptr);
      return LiveEvent::Stop;
    }
    if (suspend_requested != 0) {
      sigprocmask(SIG_SETMASK, &outside, nullptr);
      Suspend();
      // Every row again: the screen is a fresh one.
      return LiveEvent::Resized;
    }
    if (resized != 0) {
      resized = 0;
      sigprocmask(SIG_SETMASK, &outside, nullptr);
      return LiveEvent::Resized;
    }
    sigset_t during = outside;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
      if (sigismember(&watched, signal_number) == 1)
        sigdelset(&during, signal_number);
    pollfd entry{STDIN_FILENO, POLLIN, 0};
    const timespec timeout{static_cast<time_t>(left / 1000),
                           static_cast<long>(left % 1000) * 1000000L};
    const int ready = ppoll(reading_keys ? &entry : nullptr,
                            reading_keys ? 1 : 0, &timeout, &during);
    sigprocmask(SIG_SETMASK, &outside, nullptr);
    if (ready <= 0) continue;  // a signal (looked at above) or the time
    if ((entry.revents & POLLIN) == 0) {
      // Hung up or failed: no more keys, the rest is up to SIGHUP.
      reading_keys = false;
      continue;
    }
    char keys[64];
    const ssize_t n = read(STDIN_FILENO, keys, sizeof(keys));
    if (n <= 0) {
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) reading_keys = false;
      continue;
    }
    for (ssize_t i = 0; i < n; ++i)
      if (keys[i] == 'q' || keys[i] == 'Q') return LiveEvent::Quit;
  }
}

// The cursor put at the row's start, then the row, in one write.
ConsoleStatus DrawRow(std::size_t row, const char* bytes, std::size_t size) {
  char position[32];
  const int n = std::snprintf(position, sizeof(position), "\x1b[%lu;1H",
                              static_cast<unsigned long>(row + 1));
  iovec parts[2] = {
      {position, n > 0 ? static_cast<std::size_t>(n) : 0},
      {const_cast<char*>(bytes), size},
  };
  for (;;) {
    const ssize_t written = writev(STDOUT_FILENO, parts, 2);
    if (written < 0 && errno == EINTR) {
      if (stop_requested != 0) return WriteStopped;
      continue;
    }
    if (written < 0) return static_cast<ConsoleStatus>(errno);
    // The rest of a short write, as plain writes.
    auto done = static_cast<std::size_t>(written);
    if (done < parts[0].iov_len) {
      const ConsoleStatus status =
          WriteAll(position + done, parts[0].iov_len - done);
      if (status != 0) return status;
      done = parts[0].iov_len;
    }
    done -= parts[0].iov_len;
    return done < size ? WriteAll(bytes + done, size - done) : 0;
  }
}

}  // namespace

const StatOsCalls DefaultStatOsCalls = {
    .DecodeAnsi = DecodeWindows1252,
    .Milliseconds = Milliseconds,
    .CatchStopRequests = CatchStopRequests,
    .WaitUnlessStopped = WaitUnlessStopped,
    .IsClosedOutput = IsClosedOutput,
    .WriteOutputUnlessStopped = WriteOutputUnlessStopped,
    .TryLockSenders = TryLockSenders,
    .UnlockSenders = UnlockSenders,
    .WriteConsoleUnits = nullptr,
    .TerminalTakesUtf8 = TerminalTakesUtf8,
    .UtcSeconds = UtcSeconds,
    .BeginLive = BeginLive,
    .EndLive = EndLive,
    .LiveSize = LiveSize,
    .LiveWait = LiveWait,
    .DrawRow = DrawRow,
};

StatOsCalls StatOs = DefaultStatOsCalls;
