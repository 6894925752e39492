// The process layer on POSIX: posix_spawn, pipes and poll.
#include "tests/support/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

struct Child {
  pid_t Pid = -1;
  int Input = -1;        // our end of the child's stdin pipe; -1 once closed
  int Output = -1;       // unlinked file holding stdout; -1 with StdoutPath
  int ErrorOutput = -1;  // unlinked file holding stderr
  bool Collected = false;  // waitpid has returned Status
  int Status = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point DeadlineAfter(int milliseconds) {
  return Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
}

int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

void SleepBriefly() {
  const timespec pause = {0, 5 * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// Moves a new close-on-exec descriptor above 2. Otherwise, with one of the
// test's standard descriptors closed, it could land on 0, 1 or 2, and the
// child's dup2 calls would overwrite one standard handle with another.
int AboveStandardFds(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

struct Pipe {
  int Read = -1;
  int Write = -1;
};

// Both ends are close-on-exec: a child gets only what dup2 hands it.
bool MakePipe(Pipe& pipe_fds) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe_fds.Read = AboveStandardFds(fds[0]);
  pipe_fds.Write = AboveStandardFds(fds[1]);
  return pipe_fds.Read >= 0 && pipe_fds.Write >= 0;
}

void ClosePipe(Pipe& pipe_fds) {
  CloseFd(pipe_fds.Read);
  CloseFd(pipe_fds.Write);
}

// An anonymous file for captured output: unlinked at once, so nothing is
// left behind however the test ends.
int MakeCaptureFile() {
  const char* dir = getenv("TMPDIR");
  std::string name = std::string(dir && *dir ? dir : "/tmp") +
                     "/quillou-child-XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) return -1;
  unlink(name.c_str());
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return AboveStandardFds(fd);
}

int OpenStdoutPath(const std::string& path) {
  return AboveStandardFds(
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
}

std::string VariableName(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

std::vector<std::string> ChildEnvironment(
    const std::vector<std::string>& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; entry && *entry; ++entry) {
    result.emplace_back(*entry);
  }
  for (const std::string& added : extra) {
    const std::string name = VariableName(added);
    std::erase_if(result, [&name](const std::string& entry) {
      return VariableName(entry) == name;
    });
    result.push_back(added);
  }
  return result;
}

std::vector<char*> PointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts argv with the given descriptors as its standard handles. Returns
// the pid, or -1 with the reason in `error`.
pid_t Spawn(const std::vector<std::string>& argv,
            const std::vector<std::string>& extra_env, int input, int output,
            int error_output, std::string& error) {
  if (argv.empty()) {
    error = "cannot start a program: no argv[0]\n";
    return -1;
  }
  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment = ChildEnvironment(extra_env);
  std::vector<char*> argument_pointers = PointersTo(arguments);
  std::vector<char*> environment_pointers = PointersTo(environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  posix_spawn_file_actions_adddup2(&actions, error_output, 2);

  // The product is tested for how it meets a closed pipe itself, so SIGPIPE
  // (like every other signal) must not arrive ignored or blocked from us.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all_signals;
  sigfillset(&all_signals);
  sigdelset(&all_signals, SIGKILL);
  sigdelset(&all_signals, SIGSTOP);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int failure =
      posix_spawn(&pid, argv[0].c_str(), &actions, &attributes,
                  argument_pointers.data(), environment_pointers.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failure != 0) {
    error = "cannot start " + argv[0] + ": " + strerror(failure) + "\n";
    return -1;
  }
  return pid;
}

// write() that reports a pipe without reader as EPIPE and never lets SIGPIPE
// reach the test process (which would end it), without changing the
// process-wide disposition that other tests may rely on.
ssize_t WriteWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  sigset_t pending_before;
  sigpending(&pending_before);

  const ssize_t written = write(fd, data, size);
  const int write_errno = errno;
  if (written < 0 && write_errno == EPIPE &&
      !sigismember(&pending_before, SIGPIPE)) {
    const timespec no_wait = {0, 0};
    sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = write_errno;
  return written;
}

// The status WaitUntil reports for a child that waitpid cannot report on
// (SIGCHLD ignored, or collected elsewhere). No real status has every bit set.
constexpr int LostStatus = -1;

int ExitCodeFromStatus(int status) {
  if (status == LostStatus) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Collects the child if it has exited by `deadline`; true if it has.
bool WaitUntil(pid_t pid, Clock::time_point deadline, int& status) {
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) {
      status = LostStatus;
      return true;
    }
    if (MillisecondsUntil(deadline) == 0) return false;
    SleepBriefly();
  }
}

void KillAndCollect(pid_t pid, int& status) {
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reads what is in the pipe now, without waiting; closes it at its end.
void DrainAvailable(int& fd, std::string& into) {
  if (fd < 0) return;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      if (got == 0) CloseFd(fd);
      return;
    }
  }
}

std::string ReadWholeFile(int fd) {
  std::string contents;
  if (fd < 0) return contents;
  char buffer[65536];
  for (;;) {
    const ssize_t got =
        pread(fd, buffer, sizeof buffer, static_cast<off_t>(contents.size()));
    if (got > 0) {
      contents.append(buffer, static_cast<std::size_t>(got));
    } else if (!(got < 0 && errno == EINTR)) {
      return contents;
    }
  }
}

// The pipe plumbing of one RunProcess: feeds stdin, reads stdout and stderr.
struct Pump {
  int Input = -1;
  int Output = -1;
  int ErrorOutput = -1;
  const std::string* InputBytes = nullptr;
  std::size_t Written = 0;
  std::size_t OutputLimit = static_cast<std::size_t>(-1);
};

void FeedInput(Pump& pump) {
  const std::string& bytes = *pump.InputBytes;
  const std::size_t chunk =
      std::min<std::size_t>(bytes.size() - pump.Written, 65536);
  const ssize_t written =
      WriteWithoutSigpipe(pump.Input, bytes.data() + pump.Written, chunk);
  if (written > 0) pump.Written += static_cast<std::size_t>(written);
  // EPIPE and the like: the child stopped reading; the rest is dropped.
  const bool failed = written < 0 && errno != EAGAIN && errno != EINTR;
  if (failed || pump.Written == bytes.size()) CloseFd(pump.Input);
}

void TakeOutput(int& fd, std::string& into, std::size_t limit) {
  char buffer[65536];
  const std::size_t want = std::min(sizeof buffer, limit - into.size());
  const ssize_t got = read(fd, buffer, want);
  if (got > 0) into.append(buffer, static_cast<std::size_t>(got));
  if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN) ||
      into.size() >= limit) {
    CloseFd(fd);
  }
}

// Moves bytes until every pipe is closed (true) or the deadline passes.
bool PumpUntil(Pump& pump, ProcessResult& result,
               Clock::time_point deadline) {
  for (;;) {
    pollfd fds[3];
    nfds_t count = 0;
    if (pump.Input >= 0) fds[count++] = {pump.Input, POLLOUT, 0};
    if (pump.Output >= 0) fds[count++] = {pump.Output, POLLIN, 0};
    if (pump.ErrorOutput >= 0) fds[count++] = {pump.ErrorOutput, POLLIN, 0};
    if (count == 0) return true;
    const int wait = MillisecondsUntil(deadline);
    if (wait == 0) return false;
    const int ready = poll(fds, count, wait);
    if (ready < 0 && errno != EINTR) return false;
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == pump.Input) {
        FeedInput(pump);
      } else if (fds[i].fd == pump.Output) {
        TakeOutput(pump.Output, result.Out, pump.OutputLimit);
      } else {
        TakeOutput(pump.ErrorOutput, result.Err, static_cast<std::size_t>(-1));
      }
    }
  }
}

void Collect(Child* child) {
  if (!child->Collected) {
    int status = 0;
    const pid_t done = waitpid(child->Pid, &status, WNOHANG);
    if (done == child->Pid) {
      child->Collected = true;
      child->Status = status;
    }
  }
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::string& input,
                         const ProcessOptions& options) {
  ProcessResult result;
  Pipe in, out, err;
  int stdout_file = -1;
  const bool to_file = !options.StdoutPath.empty();
  if (to_file) stdout_file = OpenStdoutPath(options.StdoutPath);
  if (!MakePipe(in) || !MakePipe(err) || (!to_file && !MakePipe(out)) ||
      (to_file && stdout_file < 0)) {
    result.Err = "cannot start " + (argv.empty() ? "" : argv[0]) +
                 ": cannot set up its standard handles: " + strerror(errno) +
                 "\n";
    ClosePipe(in);
    ClosePipe(out);
    ClosePipe(err);
    CloseFd(stdout_file);
    return result;
  }
  const pid_t pid = Spawn(argv, options.ExtraEnv, in.Read,
                          to_file ? stdout_file : out.Write, err.Write,
                          result.Err);
  CloseFd(in.Read);
  CloseFd(out.Write);
  CloseFd(err.Write);
  CloseFd(stdout_file);
  if (pid < 0) {
    ClosePipe(in);
    ClosePipe(out);
    ClosePipe(err);
    return result;
  }

  Pump pump;
  pump.Input = in.Write;
  pump.Output = out.Read;
  pump.ErrorOutput = err.Read;
  pump.InputBytes = &input;
  if (options.StdoutPipeClosedAfterBytes) {
    pump.OutputLimit = options.CloseReaderAfter;
  }
  // Without this, one large write could block while the child, blocked on a
  // full stdout pipe, waits for us to read.
  fcntl(pump.Input, F_SETFL, fcntl(pump.Input, F_GETFL) | O_NONBLOCK);
  if (input.empty()) CloseFd(pump.Input);
  if (pump.OutputLimit == 0) CloseFd(pump.Output);

  const Clock::time_point deadline = DeadlineAfter(options.TimeoutMs);
  const bool pipes_done = PumpUntil(pump, result, deadline);
  int status = 0;
  const bool exited = WaitUntil(pid, deadline, status);
  if (!exited) KillAndCollect(pid, status);
  // Once the child is gone, its last bytes are in the pipes. A pipe still
  // open now is held by a grandchild; we take what is there and stop.
  DrainAvailable(pump.Output, result.Out);
  DrainAvailable(pump.ErrorOutput, result.Err);
  CloseFd(pump.Input);
  CloseFd(pump.Output);
  CloseFd(pump.ErrorOutput);
  if (pump.OutputLimit != static_cast<std::size_t>(-1) &&
      result.Out.size() > pump.OutputLimit) {
    result.Out.resize(pump.OutputLimit);
  }

  result.TimedOut = !exited || !pipes_done;
  result.ExitCode = result.TimedOut ? -1 : ExitCodeFromStatus(status);
  return result;
}

Child* StartChild(const std::vector<std::string>& argv,
                  const ProcessOptions& options) {
  Pipe in;
  const bool to_file = !options.StdoutPath.empty();
  int output = to_file ? OpenStdoutPath(options.StdoutPath) : MakeCaptureFile();
  int error_output = MakeCaptureFile();
  std::string error;
  pid_t pid = -1;
  if (MakePipe(in) && output >= 0 && error_output >= 0) {
    pid = Spawn(argv, options.ExtraEnv, in.Read, output, error_output, error);
  }
  CloseFd(in.Read);
  if (pid < 0) {
    CloseFd(in.Write);
    CloseFd(output);
    CloseFd(error_output);
    return nullptr;
  }
  if (to_file) CloseFd(output);

  Child* child = new Child;
  child->Pid = pid;
  child->Input = in.Write;
  child->Output = output;
  child->ErrorOutput = error_output;
  return child;
}

bool WriteToChild(Child* child, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    if (child->Input < 0) return false;
    const ssize_t n = WriteWithoutSigpipe(
        child->Input, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (!(n < 0 && errno == EINTR)) {
      return false;
    }
  }
  return true;
}

void CloseChildInput(Child* child) { CloseFd(child->Input); }

bool WaitForOutput(Child* child, const std::string& text, int timeout_ms) {
  const Clock::time_point deadline = DeadlineAfter(timeout_ms);
  for (;;) {
    // Checked before the output, so output written just before the exit is
    // still seen.
    Collect(child);
    const bool exited = child->Collected;
    if (ChildOutput(child).find(text) != std::string::npos) return true;
    if (exited || MillisecondsUntil(deadline) == 0) return false;
    SleepBriefly();
  }
}

std::string ChildOutput(Child* child) { return ReadWholeFile(child->Output); }

ProcessResult FinishChild(Child* child, int timeout_ms) {
  CloseChildInput(child);
  ProcessResult result;
  if (!child->Collected) {
    child->Collected = true;
    if (!WaitUntil(child->Pid, DeadlineAfter(timeout_ms), child->Status)) {
      KillAndCollect(child->Pid, child->Status);
      result.TimedOut = true;
    }
  }
  result.ExitCode = result.TimedOut ? -1 : ExitCodeFromStatus(child->Status);
  result.Out = ReadWholeFile(child->Output);
  result.Err = ReadWholeFile(child->ErrorOutput);
  CloseFd(child->Output);
  CloseFd(child->ErrorOutput);
  delete child;
  return result;
}

void SignalChild(Child* child, int signal_number) {
  // Once collected, the pid may already belong to another process.
  if (!child->Collected) kill(child->Pid, signal_number);
}
