#include "quillostat/quillostat.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "ioarea/io_area.h"
#include "ioarea/platform.h"
#include "quillostat/args.h"
#include "quillostat/console_output.h"
#include "quillostat/format.h"
#include "quillostat/snapshot.h"
#include "quillostat/stat_platform.h"

#ifndef QUILLOU_VERSION_TEXT
#error "QUILLOU_VERSION_TEXT must name the version"
#endif

namespace {

const char Usage[] =
    "Usage: quillostat [--json | --prometheus] [--watch SECONDS]\n"
    "       quillostat --send COMMAND [--timeout SECONDS]\n"
    "       quillostat --help | --version\n";

const char Help[] =
    "\n"
    "Prints the Quillo connection manager's IO area for scripts and "
    "monitoring,\n"
    "or passes it one command.\n"
    "\n"
    "  (no option)        one snapshot as key=value lines\n"
    "  --json             one snapshot as a JSON object on one line\n"
    "  --prometheus       one snapshot in the Prometheus text format\n"
    "  --watch SECONDS    a snapshot every SECONDS until interrupted\n"
    "  --send COMMAND     write COMMAND (at most 99 bytes) for the manager; "
    "one\n"
    "                     that begins with ':' waits for the answer and prints "
    "it\n"
    "  --timeout SECONDS  how long --send waits for an answer (default 30)\n"
    "  --help, --version  print this help or the version and exit\n"
    "\n"
    "Exit codes: 0 success; 1 usage error or output failure; 2 no IO area, or\n"
    "not with the access needed; 3 no answer in time; 4 the IO area failed\n"
    "while being used.\n";

// Everything a snapshot needs, reserved once: no allocation per snapshot.
unsigned char Record[IoAreaSize];
unsigned char Scratch[IoAreaSize];
char Formatted[FormattedMax + 1];

void Error(std::string_view text) {
  // Nothing sensible is left to do when standard error fails too.
  static_cast<void>(Os.WriteErrorOutput(text.data(), text.size()));
}

// Whether standard output is a console that takes UTF-16 rather than bytes;
// set at start.
bool output_takes_utf16 = false;

enum class WriteResult { Written, Closed, Failed };

WriteResult Write(const char* bytes, std::size_t size) {
  const ConsoleStatus status =
      output_takes_utf16
          ? WriteUtf8ToConsole(bytes, size, StatOs.WriteConsoleUnits)
          : Os.WriteOutput(bytes, size);
  if (status == 0) return WriteResult::Written;
  if (StatOs.IsClosedOutput(status)) return WriteResult::Closed;
  char message[96];
  std::snprintf(message, sizeof(message),
                "quillostat: cannot write standard output (error %lu)\n",
                static_cast<unsigned long>(status));
  Error(message);
  return WriteResult::Failed;
}

void ReportNoIoArea(bool for_writing) {
  if (!for_writing) {
    Error(
        "quillostat: no IO area that may be read (Global\\QUILLO_IO, "
        "QUILLO_IO)\n");
    return;
  }
  // Tell a missing manager from a refused right: a read-only look, closed at
  // once.
  SectionHandle handle = 0;
  void* view = nullptr;
  if (OpenIoAreaWith(FileMapRead, handle, view)) {
    CloseIoArea(handle, view);
    Error("quillostat: the IO area grants no write access; nothing was sent\n");
    return;
  }
  Error(
      "quillostat: no IO area (Global\\QUILLO_IO, QUILLO_IO); nothing was "
      "sent\n");
}

// Attaches with the one right that snapshots (reading) or --send (writing)
// needs; when it cannot, says why and holds nothing.
bool Attach(bool for_writing, SectionHandle& handle, void*& view) {
  if (OpenIoAreaWith(for_writing ? FileMapWrite : FileMapRead, handle, view))
    return true;
  ReportNoIoArea(for_writing);
  return false;
}

const char ViewFailed[] =
    "quillostat: the IO area can no longer be read or written (the manager "
    "shrank or removed it)\n";

int RunSnapshots(const StatOptions& options) {
  SectionHandle handle = 0;
  void* view = nullptr;
  if (!Attach(false, handle, view)) return ExitNoIoArea;
  const bool watch = options.WatchSeconds != 0;
  if (watch) StatOs.CatchStopRequests();
  int code = ExitSuccess;
  for (bool first = true;; first = false) {
    const SnapshotResult result = TakeSnapshot(view, Record, Scratch);
    if (result == SnapshotResult::Failed) {
      Error(ViewFailed);
      code = ExitViewFailed;
      break;
    }
    if (result == SnapshotResult::Unsettled)
      Error(
          "quillostat: the IO area kept changing while it was read; this "
          "snapshot may mix two moments\n");
    // Successive snapshots of the line forms are set apart by an empty line;
    // JSON gives one object per line.
    std::size_t at = 0;
    if (!first && options.Form != OutputForm::Json) Formatted[at++] = '\n';
    const std::size_t size =
        at +
        FormatSnapshot(Record, options.Form, StatOs.DecodeAnsi, Formatted + at);
    const WriteResult written = Write(Formatted, size);
    if (written != WriteResult::Written) {
      // A reader that goes away ends a watch as an interrupt does.
      code = written == WriteResult::Closed && watch ? ExitSuccess : ExitUsage;
      if (written == WriteResult::Closed && !watch)
        Error("quillostat: standard output was closed\n");
      break;
    }
    if (!watch) break;
    if (StatOs.WaitUnlessStopped(options.WatchSeconds * 1000u)) break;
  }
  CloseIoArea(handle, view);
  return code;
}

// The exchange, in QuilloU's order: answer area cleared, command bytes, one
// zero byte; then, for ':', the wait for a non-empty answer, read until it
// settles.
int Exchange(const StatOptions& options, void* view) {
  if (!PlaceCommand(view, options.Command, options.CommandSize)) {
    Error(ViewFailed);
    return ExitViewFailed;
  }
  // Other commands get no answer; what the answer area holds now is nothing
  // the manager said about them.
  if (options.Command[0] != ':') return ExitSuccess;
  unsigned char answer[AnswerField.Size];
  const AnswerResult result = AwaitAnswer(
      view, answer,
      AnswerTimeOut{options.TimeoutSeconds * 1000u, StatOs.Milliseconds});
  if (result == AnswerResult::ViewFailed) {
    Error(ViewFailed);
    return ExitViewFailed;
  }
  if (result == AnswerResult::TimedOut) {
    char message[96];
    std::snprintf(message, sizeof(message),
                  "quillostat: no answer within %lu seconds\n",
                  static_cast<unsigned long>(options.TimeoutSeconds));
    Error(message);
    return ExitTimeOut;
  }
  const std::size_t size =
      FormatAnswer(answer, sizeof(answer), StatOs.DecodeAnsi, Formatted);
  const WriteResult written = Write(Formatted, size);
  if (written == WriteResult::Closed)
    Error("quillostat: standard output was closed\n");
  return written == WriteResult::Written ? ExitSuccess : ExitUsage;
}

int RunSend(const StatOptions& options) {
  SectionHandle handle = 0;
  void* view = nullptr;
  if (!Attach(true, handle, view)) return ExitNoIoArea;
  const int code = Exchange(options, view);
  CloseIoArea(handle, view);
  return code;
}

int PrintText(std::string_view first, std::string_view second) {
  if (Write(first.data(), first.size()) != WriteResult::Written)
    return ExitUsage;
  if (Write(second.data(), second.size()) != WriteResult::Written)
    return ExitUsage;
  return ExitSuccess;
}

}  // namespace

int RunQuillostat(int argc, const char* const* argv) {
  InitPlatform();
  output_takes_utf16 =
      StatOs.WriteConsoleUnits != nullptr && Os.OutputIsConsole();
  StatOptions options;
  char reason[ArgumentErrorMax] = {};
  if (!ParseArguments(argc, argv, options, reason)) {
    Error("quillostat: ");
    Error(reason);
    Error("\n");
    Error(Usage);
    return ExitUsage;
  }
  switch (options.Mode) {
    case RunMode::Help:
      return PrintText(Usage, Help);
    case RunMode::Version:
      return PrintText("quillostat " QUILLOU_VERSION_TEXT "\n", "");
    case RunMode::Send:
      return RunSend(options);
    case RunMode::Snapshot:
      break;
  }
  return RunSnapshots(options);
}
