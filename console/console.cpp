#include "console/console.h"

#include <cstring>

#include "console/output.h"
#include "ioarea/platform.h"

namespace {

#ifndef QUILLOU_VERSION_TEXT
#error "QUILLOU_VERSION_TEXT must name the version"
#endif

const char Banner[] =
    "QuilloU " QUILLOU_VERSION_TEXT "c [interoperability release (19.07.2008)]";
const char Notice[] =
    "Free console client for the Quillo connection manager; no warranty.";

void PrintBanner() {
  PutLine(Banner);
  PutLine(Notice);
  PutLineEnd();
}

void PrintAccessAndCommands(AccessMode mode) {
  PutLineEnd();
  PutText("Access Mode: ");
  PutLine(AccessModeName(mode));
  PutLineEnd();
  PutLine("Commands available:");
  PutLine("  QUIT - close application");
  if (mode != AccessMode::None) PutLine("  STAT - print connection statistics");
  PutLineEnd();
}

// Writes the prompt and makes it visible, unless the next line is already
// here: then nobody waits for this prompt before typing, and holding the
// output saves a write per line when input is piped in.
void Prompt(const LineReader& reader) {
  PutText("> ");
  if (!CompleteLineWaiting(reader)) FlushOutput();
}

enum class LineKind { Blank, Stat, Quit, Command };

LineKind Classify(const InputLine& line) {
  if (line.Blank) return LineKind::Blank;
  // The locale's lower-casing maps byte to byte, so only a four-byte line can
  // be STAT or QUIT.
  if (line.Size == 4) {
    char lower[4];
    std::memcpy(lower, line.Text, 4);
    Os.LowerCaseBytes(lower, 4);
    if (std::memcmp(lower, "stat", 4) == 0) return LineKind::Stat;
    if (std::memcmp(lower, "quit", 4) == 0) return LineKind::Quit;
  }
  return LineKind::Command;
}

void RunLoop(AccessMode mode, void* view, char decimal_separator) {
  static LineReader reader;
  static InputLine line;
  InitLineReader(reader);
  for (;;) {
    Prompt(reader);
    if (!ReadLine(reader, line)) {
      // End of input: finish the prompt's line and stop as after QUIT.
      PutLineEnd();
      return;
    }
    PutLineEnd();
    const LineKind kind = Classify(line);
    if (kind == LineKind::Blank) continue;
    if (kind == LineKind::Stat)
      PrintStatistics(mode, view, decimal_separator);
    else if (kind == LineKind::Command)
      PassCommand(mode, view, line);
    PutLineEnd();
    if (kind == LineKind::Quit) return;
  }
}

void ReportFailure(const ConsoleFailure& failure) {
  char module[300];
  Os.ModuleFileName(module, sizeof(module));
  char message[128];
  Os.ConsoleErrorMessage(failure.Status, message, sizeof(message));
  char report[FailureReportMax];
  const std::size_t size =
      FormatFailureReport("EInOutError", module,
                          failure.Address - Os.ModuleBase(), message, report);
  char converted[FailureReportMax];
  const std::size_t converted_size =
      Os.ConvertFailureReport(report, size, converted);
  // Nothing is left to tell anyone if standard error fails too.
  Os.WriteErrorOutput(converted, converted_size);
}

}  // namespace

int RunQuillou() {
  InitPlatform();
  InitOutput();
  // The speeds' separator, read once: a locale changed later does not count.
  const char decimal_separator = Os.ReadDecimalSeparator();
  SectionHandle handle = 0;
  void* view = nullptr;
  AccessMode mode = AccessMode::None;
  try {
    PrintBanner();
    mode = OpenIoArea(handle, view);
    try {
      PrintAccessAndCommands(mode);
      RunLoop(mode, view, decimal_separator);
    } catch (...) {
      if (mode != AccessMode::None) CloseIoArea(handle, view);
      throw;
    }
    if (mode != AccessMode::None) CloseIoArea(handle, view);
    FlushOutput();
    return 0;
  } catch (const ConsoleFailure& failure) {
    if (failure.OnWrite) {
      DiscardOutput();
    } else {
      // What was printed before a failed read still goes out.
      try {
        FlushOutput();
      } catch (const ConsoleFailure&) {
      }
    }
    ReportFailure(failure);
    return 1;
  }
}
