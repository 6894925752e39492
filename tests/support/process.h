// Starts programs for end-to-end tests and captures every byte they write.
// process_posix.cpp and process_win32.cpp implement the same functions; the
// build compiles one of them.
//
// Whatever the test process has open is never handed to a child: a child gets
// exactly its three standard handles. So a child started later cannot keep an
// earlier child's standard input open.
#ifndef QUILLOU_TESTS_SUPPORT_PROCESS_H_
#define QUILLOU_TESTS_SUPPORT_PROCESS_H_

#include <cstddef>
#include <string>
#include <vector>

struct ProcessResult {
  // The exit status. -1 when the process did not exit by itself: it timed out,
  // or could not be started. On POSIX a death by signal is 128 + signal. On
  // Windows a crash shows as its exception code (0xC0000005 and so on).
  int ExitCode = -1;
  // The safety-net timeout fired: the process was killed, or its output pipes
  // stayed open past the deadline.
  bool TimedOut = false;
  std::string Out;  // every byte written to standard output
  std::string Err;  // every byte written to standard error; if the program
                    // could not be started, why
};

struct ProcessOptions {
  // "NAME=VALUE" entries added to the inherited environment. An entry
  // replaces an inherited variable of the same name (case-insensitive on
  // Windows, as there).
  std::vector<std::string> ExtraEnv;
  // If not empty, standard output goes to this file (created or truncated)
  // instead of being captured; Out stays empty. "/dev/full" gives the program
  // a standard output on which every write fails.
  std::string StdoutPath;
  // RunProcess only: standard output is a pipe whose reader takes the first
  // CloseReaderAfter bytes (into Out) and then closes its end, so the
  // program's later writes find no reader (SIGPIPE / EPIPE on POSIX,
  // ERROR_NO_DATA on Windows). Bytes already sitting in the pipe when the
  // reader closes are lost; only writes after that fail.
  bool StdoutPipeClosedAfterBytes = false;
  std::size_t CloseReaderAfter = 0;
  // RunProcess only: a safety net, not a measure. After this long the
  // program is killed and the result says TimedOut.
  int TimeoutMs = 60000;
};

// Runs argv[0] (a path, not searched for in PATH; on Windows with its ".exe")
// with the arguments argv[1..], writes `input` to its standard input, closes
// that, and waits for the exit while capturing standard output and standard
// error. The program may stop reading its input early; the unread rest is
// dropped without harm to the test process. On Windows argv[0] and
// StdoutPath go through WindowsPath; the other arguments are passed as they
// are. On POSIX the child starts with every signal at its default action and
// none blocked, whatever the test process has set.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::string& input,
                         const ProcessOptions& options = {});

// A program kept running while a test talks to it. Its standard input is a
// pipe; its standard output and standard error go to temporary files, so it
// never blocks on them however much it writes.
struct Child;

// Starts argv as RunProcess does (ExtraEnv and StdoutPath apply; the other
// options do not). Returns null if the program cannot be started. Every
// Child must be handed to FinishChild, which frees it.
Child* StartChild(const std::vector<std::string>& argv,
                  const ProcessOptions& options = {});

// Writes all of `bytes` to the child's standard input. Blocks while the pipe
// is full, so a test must not write more than the child reads. Returns false
// if the input is closed or the child no longer reads it.
bool WriteToChild(Child* child, const std::string& bytes);

// Closes the child's standard input: it sees end of input. Idempotent.
void CloseChildInput(Child* child);

// Polls the child's standard output until it contains `text` (true). Gives up
// and returns false after timeout_ms, or as soon as the child has exited
// without having written it.
bool WaitForOutput(Child* child, const std::string& text, int timeout_ms);

// Everything the child has written to standard output so far.
std::string ChildOutput(Child* child);

// Closes the child's standard input if still open and waits for it to exit;
// after timeout_ms it is killed and the result says TimedOut. Collects its
// output and frees `child`.
ProcessResult FinishChild(Child* child, int timeout_ms);

#ifndef _WIN32
// Sends signal_number to the child, unless it has already been collected.
void SignalChild(Child* child, int signal_number);
#endif

// The Windows form of a Unix-style path, as Wine maps the Unix file system:
// "/x/y" becomes "Z:\x\y", and every '/' becomes '\'. Paths that are already
// Windows paths ("C:\x", "C:/x", "x\y") only get their slashes turned.
inline std::string WindowsPath(const std::string& path) {
  std::string result = path;
  for (char& c : result) {
    if (c == '/') c = '\\';
  }
  const bool absolute_unix = path.size() >= 1 && path[0] == '/' &&
                             (path.size() == 1 || path[1] != '/');
  if (absolute_unix) result.insert(0, "Z:");
  return result;
}

#endif  // QUILLOU_TESTS_SUPPORT_PROCESS_H_
