#include "quillostat/mode_context.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "quillostat/console_output.h"
#include "quillostat/quillostat.h"
#include "quillostat/stat_platform.h"

namespace modes {

// Everything a snapshot needs, reserved once: no allocation per snapshot.
unsigned char Record[IoAreaSize];
unsigned char Scratch[IoAreaSize];
char Formatted[FormattedMax + 1];

void Error(std::string_view text) {
  // Nothing sensible is left to do when standard error fails too.
  static_cast<void>(Os.WriteErrorOutput(text.data(), text.size()));
}

bool output_takes_utf16 = false;
bool terminal_takes_utf8 = false;
OutputTarget output_target = OutputTarget::Exact;

// A pipe or a file gets the exact text. A terminal gets no control character
// raw (key=value escapes them as ls does), and one whose character set is
// not UTF-8 gets ASCII alone: it would take bytes of UTF-8 for C1 controls.
// A Windows console is handed UTF-16, which it reads whatever its code page.
OutputTarget TargetOfOutput() {
  if (!Os.OutputIsConsole()) return OutputTarget::Exact;
  if (output_takes_utf16 || terminal_takes_utf8)
    return OutputTarget::Utf8Terminal;
  return OutputTarget::AsciiTerminal;
}

const char ClosedOutput[] = "quillostat: standard output was closed\n";

// A watch writes to a pipe or file so that a stop request ends it even while
// its reader leaves the output blocked; a console never blocks that way.
WriteResult Write(const char* bytes, std::size_t size, bool watch) {
  const ConsoleStatus status =
      output_takes_utf16
          ? WriteUtf8ToConsole(bytes, size, StatOs.WriteConsoleUnits)
      : watch ? StatOs.WriteOutputUnlessStopped(bytes, size)
              : Os.WriteOutput(bytes, size);
  if (status == 0) return WriteResult::Written;
  if (watch && status == WriteStopped) return WriteResult::Stopped;
  if (StatOs.IsClosedOutput(status)) return WriteResult::Closed;
  char message[96];
  std::snprintf(message, sizeof(message),
                "quillostat: cannot write standard output (error %lu)\n",
                static_cast<unsigned long>(status));
  Error(message);
  return WriteResult::Failed;
}

// The user --owner names, whose objects pass the owner rule as the caller's
// own and root's do; empty without --owner. Set at start.
TrustedOwner trusted_owner;

// Why no name could be attached, as "(NAME: reason; NAME: reason)", with
// each name's verdict in IoAreaNames' order.
std::string_view Reasons(const AttachVerdict (&verdicts)[2],
                         char (&text)[ReasonsMax]) {
  std::size_t at = 0;
  text[at++] = '(';
  for (std::size_t i = 0; i < std::size(IoAreaNames); ++i) {
    const int n = std::snprintf(text + at, sizeof(text) - at,
                                "%s%s: ", i == 0 ? "" : "; ", IoAreaNames[i]);
    if (n > 0) at += static_cast<std::size_t>(n);
    at += DescribeVerdict(verdicts[i], text + at, sizeof(text) - at);
  }
  text[at++] = ')';
  return {text, at};
}

void ErrorWithReasons(std::string_view before,
                      const AttachVerdict (&verdicts)[2],
                      std::string_view after) {
  char reasons[ReasonsMax];
  Error(before);
  Error(Reasons(verdicts, reasons));
  Error(after);
}

// What a message about a lost manager ends with when the watch follows.
const char Waiting[] = "; waiting for a manager\n";

// A snapshot attaches by ReadingPolicy; `name` is the index in IoAreaNames
// of the name attached. Without a word: each name's verdict is left in
// `verdicts`.
bool TryAttachForReading(SectionHandle& handle, void*& view, std::size_t& name,
                         AttachVerdict (&verdicts)[2]) {
  const AttachOutcome outcome =
      AttachFor(ReadingPolicy, handle, view, trusted_owner);
  name = outcome.Name;
  std::copy(std::begin(outcome.Verdicts), std::end(outcome.Verdicts),
            std::begin(verdicts));
  return outcome.Attached;
}

// When none does, says why for each name, then `after` (which ends the
// line), unless `quiet`.
bool AttachForReading(SectionHandle& handle, void*& view, std::size_t& name,
                      std::string_view after, bool quiet) {
  AttachVerdict verdicts[2];
  if (TryAttachForReading(handle, view, name, verdicts)) return true;
  if (!quiet)
    ErrorWithReasons("quillostat: no IO area that may be read ", verdicts,
                     after);
  return false;
}

// --send attaches by WritingPolicy; `name` is the index in IoAreaNames of
// the name attached. When neither can be attached, each name's reason is the
// one its weakest right (Read) met, as QuilloU's own attempts end.
bool AttachForWriting(SectionHandle& handle, void*& view, std::size_t& name) {
  const AttachOutcome outcome =
      AttachFor(WritingPolicy, handle, view, trusted_owner);
  name = outcome.Name;
  if (outcome.Attached) return true;
  if (outcome.TooWeak) {
    Error(
        "quillostat: the IO area grants no write access; nothing was "
        "sent\n");
  } else {
    ErrorWithReasons("quillostat: no IO area ", outcome.Verdicts,
                     "; nothing was sent\n");
  }
  return false;
}

// Messages without their line end: a following watch adds Waiting.
const char ViewFailedText[] =
    "quillostat: the IO area can no longer be read or written (the manager "
    "shrank or removed it)";
const char ViewFailed[] =
    "quillostat: the IO area can no longer be read or written (the manager "
    "shrank or removed it)\n";

// The form's output for a snapshot that could not be taken, then `code`;
// ExitUsage instead when that output cannot be written, so a script never
// takes a cut file for the form's answer.
int NoSnapshot(OutputForm form, int code) {
  const std::size_t size = FormatNoSnapshot(form, Formatted);
  if (size == 0) return code;
  const WriteResult written = Write(Formatted, size);
  if (written == WriteResult::Written) return code;
  if (written == WriteResult::Closed) Error(ClosedOutput);
  return ExitUsage;
}

const char RemovedText[] =
    "quillostat: the IO area was removed or replaced (the manager ended or "
    "restarted)";
const char Removed[] =
    "quillostat: the IO area was removed or replaced (the manager ended or "
    "restarted)\n";

// Whether the watched object is still the one its name names. Where the
// system cannot tell while the object is held, it is let go and attached
// anew by its name: a manager that has ended leaves nothing to attach, one
// that started again is read from then on.
bool StillAttached(SectionHandle& handle, void*& view, std::size_t name) {
  switch (Os.CheckAttachment(handle, IoAreaNames[name])) {
    case Attachment::Current:
      return true;
    case Attachment::Removed:
      return false;
    case Attachment::Unknown:
      break;
  }
  CloseIoArea(handle, view);
  return AttachNameFor(ReadingPolicy, IoAreaNames[name], handle, view,
                       trusted_owner)
             .Reason == AttachReason::Attached;
}

// What is left of `limit` milliseconds since `started`; unsigned differences
// stay right across the clock's wrap.
std::uint32_t TimeLeft(std::uint32_t started, std::uint32_t limit) {
  const std::uint32_t elapsed = StatOs.Milliseconds() - started;
  return elapsed < limit ? limit - elapsed : 0;
}

int PrintText(std::string_view first, std::string_view second) {
  if (Write(first.data(), first.size()) != WriteResult::Written)
    return ExitUsage;
  if (Write(second.data(), second.size()) != WriteResult::Written)
    return ExitUsage;
  return ExitSuccess;
}

}  // namespace modes
