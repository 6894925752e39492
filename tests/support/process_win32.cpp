// The process layer on Windows: CreateProcessA, anonymous pipes served by a
// thread each, and self-deleting temporary files for a running child.
#include "tests/support/process.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

struct Child {
  HANDLE Process = nullptr;
  HANDLE Input = nullptr;        // our end of the stdin pipe; null once closed
  HANDLE Output = nullptr;       // our handle on stdout's file; null with
                                 // StdoutPath
  HANDLE ErrorOutput = nullptr;  // our handle on stderr's file
};

namespace {

// How long pipes may take to end after the child has gone, at least.
constexpr DWORD PipeGraceMs = 5000;

void CloseIfOpen(HANDLE& handle) {
  if (handle) {
    CloseHandle(handle);
    handle = nullptr;
  }
}

// CreateFileA's failure value as null, the "no handle" of this file.
HANDLE NullIfInvalid(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

std::string ErrorText(DWORD code) {
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = text ? text : "";
  LocalFree(text);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' ||
          message.back() == ' ')) {
    message.pop_back();
  }
  return message + " (error " + std::to_string(code) + ")";
}

struct Pipe {
  HANDLE Read = nullptr;
  HANDLE Write = nullptr;
};

// Neither end is inheritable; Spawn makes the child's end so.
bool MakePipe(Pipe& pipe) {
  return CreatePipe(&pipe.Read, &pipe.Write, nullptr, 0) != 0;
}

void ClosePipe(Pipe& pipe) {
  CloseIfOpen(pipe.Read);
  CloseIfOpen(pipe.Write);
}

// A temporary file that is deleted once its last handle closes. `writer` is
// for the child; `reader` has a file position of its own, so reading never
// moves the point where the child writes.
bool MakeCaptureFile(HANDLE& writer, HANDLE& reader) {
  char directory[MAX_PATH + 1];
  char name[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof directory, directory);
  if (length == 0 || length > MAX_PATH ||
      GetTempFileNameA(directory, "qlu", 0, name) == 0) {
    return false;
  }
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  writer = NullIfInvalid(CreateFileA(
      name, GENERIC_WRITE, share, nullptr, CREATE_ALWAYS,
      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!writer) {
    DeleteFileA(name);
    return false;
  }
  reader = NullIfInvalid(CreateFileA(name, GENERIC_READ, share, nullptr,
                                     OPEN_EXISTING, 0, nullptr));
  if (!reader) {
    CloseIfOpen(writer);
    return false;
  }
  return true;
}

HANDLE OpenStdoutPath(const std::string& path) {
  return NullIfInvalid(CreateFileA(WindowsPath(path).c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                   nullptr));
}

// The name part of "NAME=VALUE". The per-drive current directories are
// stored as "=C:=C:\dir": their name starts with '='.
std::string VariableName(const std::string& entry) {
  return entry.substr(0, entry.find('=', 1));
}

std::string UpperCase(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

std::string EnvironmentBlock(const std::vector<std::string>& extra) {
  std::vector<std::string> entries;
  char* inherited = GetEnvironmentStringsA();
  for (const char* entry = inherited; entry && *entry;
       entry += std::strlen(entry) + 1) {
    entries.emplace_back(entry);
  }
  FreeEnvironmentStringsA(inherited);
  for (const std::string& added : extra) {
    const std::string name = UpperCase(VariableName(added));
    std::erase_if(entries, [&name](const std::string& entry) {
      return UpperCase(VariableName(entry)) == name;
    });
    entries.push_back(added);
  }
  // Windows keeps environment blocks sorted by name, ignoring case; some
  // lookups rely on it.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::string& a, const std::string& b) {
                     return UpperCase(VariableName(a)) <
                            UpperCase(VariableName(b));
                   });
  std::string block;
  for (const std::string& entry : entries) {
    block += entry;
    block += '\0';
  }
  if (entries.empty()) block += '\0';
  block += '\0';
  return block;
}

// Quotes one argument so that the C runtime's command-line parser gives it
// back unchanged: backslashes are literal except before a quote, where
// 2n backslashes + quote read as n backslashes and a quote delimiter, and
// 2n+1 backslashes + quote as n backslashes and a literal quote.
std::string QuoteArgument(const std::string& argument) {
  if (!argument.empty() &&
      argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    return argument;
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

// Starts argv with the three given handles as its standard handles and no
// other handle of ours. Returns the process handle, or null with the reason
// in `error`.
HANDLE Spawn(const std::vector<std::string>& argv,
             const std::vector<std::string>& extra_env, HANDLE input,
             HANDLE output, HANDLE error_output, std::string& error) {
  if (argv.empty()) {
    error = "cannot start a program: no argv[0]\n";
    return nullptr;
  }
  const std::string program = WindowsPath(argv[0]);
  std::string command_line = QuoteArgument(program);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    command_line += ' ';
    command_line += QuoteArgument(argv[i]);
  }
  std::string environment = EnvironmentBlock(extra_env);

  HANDLE handles[3] = {input, output, error_output};
  for (HANDLE handle : handles) {
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  // The handle list keeps the child to these three even if another thread
  // has an inheritable handle open at this moment.
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_storage(list_size);
  auto* list =
      reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  const bool have_list =
      InitializeProcThreadAttributeList(list, 1, 0, &list_size) &&
      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                handles, sizeof handles, nullptr, nullptr);

  STARTUPINFOEXA startup = {};
  startup.StartupInfo.cb =
      have_list ? sizeof startup : sizeof startup.StartupInfo;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = error_output;
  startup.lpAttributeList = have_list ? list : nullptr;
  PROCESS_INFORMATION process = {};
  const BOOL started = CreateProcessA(
      program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
      have_list ? EXTENDED_STARTUPINFO_PRESENT : 0, environment.data(),
      nullptr, &startup.StartupInfo, &process);
  const DWORD create_error = GetLastError();
  if (have_list) DeleteProcThreadAttributeList(list);
  if (!started) {
    error = "cannot start " + argv[0] + ": " + ErrorText(create_error) + "\n";
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

// Reads a pipe until its end or until Limit bytes, then closes it. Closing
// at the limit is the reader going away: the child's next write fails.
struct PipeReader {
  HANDLE Pipe = nullptr;
  std::string Bytes;
  std::size_t Limit = static_cast<std::size_t>(-1);
};

DWORD WINAPI ReadPipe(void* parameter) {
  PipeReader& reader = *static_cast<PipeReader*>(parameter);
  std::vector<char> buffer(65536);
  while (reader.Bytes.size() < reader.Limit) {
    const DWORD want = static_cast<DWORD>(
        std::min(buffer.size(), reader.Limit - reader.Bytes.size()));
    DWORD got = 0;
    if (!ReadFile(reader.Pipe, buffer.data(), want, &got, nullptr)) break;
    reader.Bytes.append(buffer.data(), got);
  }
  CloseIfOpen(reader.Pipe);
  return 0;
}

// Writes all of Bytes to a pipe, or until the child stops reading, then
// closes it so the child sees end of input.
struct PipeWriter {
  HANDLE Pipe = nullptr;
  const std::string* Bytes = nullptr;
};

DWORD WINAPI WritePipe(void* parameter) {
  PipeWriter& writer = *static_cast<PipeWriter*>(parameter);
  const std::string& bytes = *writer.Bytes;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 65536));
    DWORD done = 0;
    if (!WriteFile(writer.Pipe, bytes.data() + written, chunk, &done,
                   nullptr)) {
      break;
    }
    written += done;
  }
  CloseIfOpen(writer.Pipe);
  return 0;
}

// Runs `routine` on a thread of its own. If no thread can be made, closes
// the pipe it would have served, so the child is not left waiting on it, and
// says so in `error`.
void StartPipeThread(LPTHREAD_START_ROUTINE routine, void* parameter,
                     HANDLE& pipe, std::vector<HANDLE>& threads,
                     std::string& error) {
  if (!pipe) return;
  HANDLE thread = CreateThread(nullptr, 0, routine, parameter, 0, nullptr);
  if (thread) {
    threads.push_back(thread);
  } else {
    error += "cannot start a pipe thread: " + ErrorText(GetLastError()) + "\n";
    CloseIfOpen(pipe);
  }
}

DWORD MillisecondsUntil(ULONGLONG deadline) {
  const ULONGLONG now = GetTickCount64();
  return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

void KillAndWait(HANDLE process) {
  TerminateProcess(process, 1);
  WaitForSingleObject(process, INFINITE);
}

int ExitCodeOf(HANDLE process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

std::string ReadWholeFile(HANDLE file) {
  std::string contents;
  if (!file) return contents;
  LARGE_INTEGER start = {};
  SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
  std::vector<char> buffer(65536);
  DWORD got = 0;
  while (ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                  nullptr) &&
         got > 0) {
    contents.append(buffer.data(), got);
  }
  return contents;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::string& input,
                         const ProcessOptions& options) {
  ProcessResult result;
  Pipe in, out, err;
  const bool to_file = !options.StdoutPath.empty();
  HANDLE stdout_file = to_file ? OpenStdoutPath(options.StdoutPath) : nullptr;
  if (!MakePipe(in) || !MakePipe(err) ||
      (to_file ? !stdout_file : !MakePipe(out))) {
    result.Err = "cannot start " + (argv.empty() ? "" : argv[0]) +
                 ": cannot set up its standard handles: " +
                 ErrorText(GetLastError()) + "\n";
    ClosePipe(in);
    ClosePipe(out);
    ClosePipe(err);
    CloseIfOpen(stdout_file);
    return result;
  }
  HANDLE process = Spawn(argv, options.ExtraEnv, in.Read,
                         to_file ? stdout_file : out.Write, err.Write,
                         result.Err);
  // From here on only the child holds its ends: when it exits, our reads
  // end and our writes fail.
  CloseIfOpen(in.Read);
  CloseIfOpen(out.Write);
  CloseIfOpen(err.Write);
  CloseIfOpen(stdout_file);
  if (!process) {
    ClosePipe(in);
    ClosePipe(out);
    ClosePipe(err);
    return result;
  }

  // Each pipe gets its own thread: anonymous pipes block, and the child may
  // fill stdout or stderr before reading all of its input.
  PipeWriter writer;
  writer.Pipe = in.Write;
  writer.Bytes = &input;
  PipeReader out_reader;
  out_reader.Pipe = out.Read;
  if (options.StdoutPipeClosedAfterBytes) {
    out_reader.Limit = options.CloseReaderAfter;
  }
  PipeReader err_reader;
  err_reader.Pipe = err.Read;
  std::string thread_errors;
  std::vector<HANDLE> threads;
  StartPipeThread(WritePipe, &writer, writer.Pipe, threads, thread_errors);
  StartPipeThread(ReadPipe, &out_reader, out_reader.Pipe, threads,
                  thread_errors);
  StartPipeThread(ReadPipe, &err_reader, err_reader.Pipe, threads,
                  thread_errors);

  const DWORD timeout = static_cast<DWORD>(std::max(options.TimeoutMs, 0));
  const ULONGLONG deadline = GetTickCount64() + timeout;
  bool timed_out = WaitForSingleObject(process, timeout) != WAIT_OBJECT_0;
  if (timed_out) KillAndWait(process);
  if (!threads.empty()) {
    const DWORD count = static_cast<DWORD>(threads.size());
    const DWORD grace = std::max(MillisecondsUntil(deadline), PipeGraceMs);
    if (WaitForMultipleObjects(count, threads.data(), TRUE, grace) ==
        WAIT_TIMEOUT) {
      // A grandchild still holds a pipe: stop waiting for it.
      timed_out = true;
      for (HANDLE thread : threads) CancelSynchronousIo(thread);
      WaitForMultipleObjects(count, threads.data(), TRUE, INFINITE);
    }
    for (HANDLE thread : threads) CloseHandle(thread);
  }

  result.TimedOut = timed_out;
  result.ExitCode = timed_out ? -1 : ExitCodeOf(process);
  result.Out = std::move(out_reader.Bytes);
  result.Err = std::move(err_reader.Bytes) + thread_errors;
  CloseHandle(process);
  return result;
}

Child* StartChild(const std::vector<std::string>& argv,
                  const ProcessOptions& options) {
  Pipe in;
  HANDLE out_writer = nullptr;
  HANDLE out_reader = nullptr;
  HANDLE err_writer = nullptr;
  HANDLE err_reader = nullptr;
  bool ready = MakePipe(in) && MakeCaptureFile(err_writer, err_reader);
  if (ready && !options.StdoutPath.empty()) {
    out_writer = OpenStdoutPath(options.StdoutPath);
    ready = out_writer != nullptr;
  } else if (ready) {
    ready = MakeCaptureFile(out_writer, out_reader);
  }
  std::string error;
  HANDLE process = nullptr;
  if (ready) {
    process =
        Spawn(argv, options.ExtraEnv, in.Read, out_writer, err_writer, error);
  }
  CloseIfOpen(in.Read);
  CloseIfOpen(out_writer);
  CloseIfOpen(err_writer);
  if (!process) {
    CloseIfOpen(in.Write);
    CloseIfOpen(out_reader);
    CloseIfOpen(err_reader);
    return nullptr;
  }
  Child* child = new Child;
  child->Process = process;
  child->Input = in.Write;
  child->Output = out_reader;
  child->ErrorOutput = err_reader;
  return child;
}

bool WriteToChild(Child* child, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    if (!child->Input) return false;
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 65536));
    DWORD done = 0;
    if (!WriteFile(child->Input, bytes.data() + written, chunk, &done,
                   nullptr)) {
      return false;
    }
    written += done;
  }
  return true;
}

void CloseChildInput(Child* child) { CloseIfOpen(child->Input); }

bool WaitForOutput(Child* child, const std::string& text, int timeout_ms) {
  const ULONGLONG deadline =
      GetTickCount64() + static_cast<ULONGLONG>(std::max(timeout_ms, 0));
  for (;;) {
    // Checked before the output, so output written just before the exit is
    // still seen.
    const bool exited = WaitForSingleObject(child->Process, 0) == WAIT_OBJECT_0;
    if (ChildOutput(child).find(text) != std::string::npos) return true;
    if (exited || MillisecondsUntil(deadline) == 0) return false;
    Sleep(5);
  }
}

std::string ChildOutput(Child* child) { return ReadWholeFile(child->Output); }

ProcessResult FinishChild(Child* child, int timeout_ms) {
  CloseChildInput(child);
  ProcessResult result;
  const DWORD timeout = static_cast<DWORD>(std::max(timeout_ms, 0));
  if (WaitForSingleObject(child->Process, timeout) != WAIT_OBJECT_0) {
    KillAndWait(child->Process);
    result.TimedOut = true;
  }
  result.ExitCode = result.TimedOut ? -1 : ExitCodeOf(child->Process);
  result.Out = ReadWholeFile(child->Output);
  result.Err = ReadWholeFile(child->ErrorOutput);
  CloseIfOpen(child->Output);
  CloseIfOpen(child->ErrorOutput);
  CloseIfOpen(child->Process);
  delete child;
  return result;
}
