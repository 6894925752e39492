#include "quillostat/quillostat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "ioarea/attach.h"
#include "ioarea/io_area.h"
#include "ioarea/platform.h"
#include "quillostat/args.h"
#include "quillostat/console_output.h"
#include "quillostat/file_platform.h"
#include "quillostat/format.h"
#include "quillostat/live.h"
#include "quillostat/publish.h"
#include "quillostat/snapshot.h"
#include "quillostat/stat_platform.h"
#include "quillostat/users.h"

#ifndef QUILLOU_VERSION_TEXT
#error "QUILLOU_VERSION_TEXT must name the version"
#endif

namespace {

// Everything a snapshot needs, reserved once: no allocation per snapshot.
unsigned char Record[IoAreaSize];
unsigned char Scratch[IoAreaSize];
char Formatted[FormattedMax + 1];

void Error(std::string_view text) {
  // Nothing sensible is left to do when standard error fails too.
  static_cast<void>(Os.WriteErrorOutput(text.data(), text.size()));
}

// Whether standard output is a console that takes UTF-16 rather than bytes,
// and what may reach it raw; set at start.
bool output_takes_utf16 = false;
OutputTarget output_target = OutputTarget::Exact;

// A pipe or a file gets the exact text. A terminal gets no control character
// raw (key=value escapes them as ls does), and one whose character set is
// not UTF-8 gets ASCII alone: it would take bytes of UTF-8 for C1 controls.
// A Windows console is handed UTF-16, which it reads whatever its code page.
OutputTarget TargetOfOutput(bool terminal_takes_utf8) {
  if (!Os.OutputIsConsole()) return OutputTarget::Exact;
  if (output_takes_utf16 || terminal_takes_utf8)
    return OutputTarget::Utf8Terminal;
  return OutputTarget::AsciiTerminal;
}

enum class WriteResult { Written, Closed, Stopped, Failed };

const char ClosedOutput[] = "quillostat: standard output was closed\n";

// A watch writes to a pipe or file so that a stop request ends it even while
// its reader leaves the output blocked; a console never blocks that way.
WriteResult Write(const char* bytes, std::size_t size, bool watch = false) {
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

// Room for "(NAME: reason; NAME: reason)" over both names.
constexpr std::size_t ReasonsMax =
    2 * (sizeof("Global\\QUILLO_IO: ; ") + VerdictTextMax) + 2;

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
                      std::string_view after = "\n", bool quiet = false) {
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

// A single snapshot, or a watch: one every WatchSeconds until a stop
// request. A watch's entries carry the time they were taken.
//
// With Follow, a manager that ends or restarts (or is not there at the
// start) does not end the watch: the loss is said once on standard error
// and marked by one gap entry (its time, up as false) in the output, and the
// names are tried again at once and then each interval, quietly, until a
// manager is there; its snapshots follow. So a restart between two
// snapshots shows as a gap too. A stop request ends the watch with 0
// whether a manager is there or not.
int RunSnapshots(const StatOptions& options) {
  SectionHandle handle = 0;
  void* view = nullptr;
  std::size_t name = 0;
  const bool watch = options.WatchSeconds != 0;
  const bool follow = options.Follow;
  bool attached = AttachForReading(handle, view, name, follow ? Waiting : "\n");
  if (!attached && !follow) return NoSnapshot(options.Form, ExitNoIoArea);
  if (watch) StatOs.CatchStopRequests();
  int code = ExitSuccess;
  bool first_entry = true;
  // Writes the entry that `format` makes, after an empty line where the
  // line forms need one between entries (JSON gives one object per line).
  // False, with `code` set, once the output failed.
  const auto put = [&](auto format) {
    std::size_t at = 0;
    if (!first_entry && options.Form != OutputForm::Json)
      Formatted[at++] = '\n';
    first_entry = false;
    at += format(Formatted + at);
    const WriteResult written = Write(Formatted, at, watch);
    if (written == WriteResult::Written) return true;
    // A reader that goes away ends a watch as an interrupt does.
    code = written == WriteResult::Failed || !watch ? ExitUsage : ExitSuccess;
    if (written == WriteResult::Closed && !watch) Error(ClosedOutput);
    return false;
  };
  // Whether the output's last entry is a gap: a gap is said and marked
  // once, however many tries it lasts.
  bool in_gap = false;
  const auto gap = [&](const char* why) {
    if (in_gap) return true;
    in_gap = true;
    if (why != nullptr) {
      Error(why);
      Error(Waiting);
    }
    return put([&options](char* out) {
      return FormatWatchGap(options.Form, StatOs.UtcSeconds(), out);
    });
  };
  for (bool first = true;; first = false) {
    if (attached && !first && !StillAttached(handle, view, name)) {
      if (!follow) {
        Error(Removed);
        code = ExitViewFailed;
        break;
      }
      CloseIoArea(handle, view);
      attached = false;
      if (!gap(RemovedText)) break;
    }
    // At the start, AttachForReading has said why it found none.
    if (!attached && first && !gap(nullptr)) break;
    if (!attached && !first)
      attached = AttachForReading(handle, view, name, "", true);
    if (attached) {
      const SnapshotResult result = TakeSnapshot(view, Record, Scratch);
      if (result == SnapshotResult::Failed) {
        if (!follow) {
          Error(ViewFailed);
          code =
              first ? NoSnapshot(options.Form, ExitViewFailed) : ExitViewFailed;
          break;
        }
        CloseIoArea(handle, view);
        attached = false;
        if (!gap(ViewFailedText)) break;
      } else {
        if (result == SnapshotResult::Unsettled)
          Error(
              "quillostat: the IO area kept changing while it was read; this "
              "snapshot may mix two moments\n");
        in_gap = false;
        const bool written = put([&](char* out) {
          return watch ? FormatWatchSnapshot(Record, options.Form,
                                             output_target, StatOs.DecodeAnsi,
                                             StatOs.UtcSeconds(), out)
                       : FormatSnapshot(Record, options.Form, output_target,
                                        StatOs.DecodeAnsi, out);
        });
        if (!written) break;
      }
    }
    if (!watch) break;
    if (StatOs.WaitUnlessStopped(options.WatchSeconds * 1000u)) break;
  }
  CloseIoArea(handle, view);
  return code;
}

// --output: one snapshot, published as the file (publish.h) instead of
// written to standard output, with the exact text a pipe would get. Where
// the form has something to say without a manager (Prometheus: quillo_up 0)
// that is published and the exit is 0, since a collector's file then says
// all there is; its reasons go to standard error only when the file did not
// say so already, so that a collector run every few seconds does not fill a
// journal while no manager runs. Whether it did is told from its size alone
// (the no-manager text has one fixed size, below any snapshot's): the file
// is never opened, as a FIFO or link put there could hold or mislead us.
// A form that says nothing without a manager (key=value, JSON) has the
// file removed and exits 2, as a plain snapshot does. Any failure to
// publish exits 1 and removes the file's name.
int RunPublish(const StatOptions& options) {
  const std::size_t nothing_size = FormatNoSnapshot(options.Form, Formatted);
  const bool said_already =
      nothing_size != 0 && PublishedSizeIs(options.Output, nothing_size);
  SectionHandle handle = 0;
  void* view = nullptr;
  std::size_t name = 0;
  std::size_t size = 0;
  int code = ExitSuccess;
  if (!AttachForReading(handle, view, name, "\n", said_already)) {
    code = ExitNoIoArea;
  } else {
    const SnapshotResult result = TakeSnapshot(view, Record, Scratch);
    CloseIoArea(handle, view);
    if (result == SnapshotResult::Failed) {
      Error(ViewFailed);
      code = ExitViewFailed;
    } else {
      if (result == SnapshotResult::Unsettled)
        Error(
            "quillostat: the IO area kept changing while it was read; this "
            "snapshot may mix two moments\n");
      size = FormatSnapshot(Record, options.Form, OutputTarget::Exact,
                            StatOs.DecodeAnsi, Formatted);
    }
  }
  static char message[PublishMessageMax];
  if (code != ExitSuccess) {
    size = FormatNoSnapshot(options.Form, Formatted);
    if (size == 0) {
      Unpublish(options.Output, message);
      return code;
    }
  }
  if (!PublishFile(options.Output, {Formatted, size}, message)) {
    Error(message);
    return ExitUsage;
  }
  return ExitSuccess;
}

// --get: one snapshot, then the value of each key asked for, one a line, in
// the order asked. Without a readable IO area, ExitNoIoArea and nothing on
// standard output, as a snapshot.
int RunGet(const StatOptions& options) {
  SectionHandle handle = 0;
  void* view = nullptr;
  std::size_t name = 0;
  if (!AttachForReading(handle, view, name)) return ExitNoIoArea;
  const SnapshotResult result = TakeSnapshot(view, Record, Scratch);
  CloseIoArea(handle, view);
  if (result == SnapshotResult::Failed) {
    Error(ViewFailed);
    return ExitViewFailed;
  }
  if (result == SnapshotResult::Unsettled)
    Error(
        "quillostat: the IO area kept changing while it was read; these "
        "values may mix two moments\n");
  const std::string_view keys = options.GetKeys;
  for (std::size_t at = 0; at <= keys.size();) {
    std::size_t end = keys.find(',', at);
    if (end == std::string_view::npos) end = keys.size();
    const std::size_t size =
        FormatValue(Record, keys.substr(at, end - at), output_target,
                    StatOs.DecodeAnsi, Formatted);
    const WriteResult written = Write(Formatted, size);
    if (written != WriteResult::Written) {
      if (written == WriteResult::Closed) Error(ClosedOutput);
      return ExitUsage;
    }
    at = end + 1;
  }
  return ExitSuccess;
}

// How often a sender looks again at a lock another sender holds.
constexpr std::uint32_t SenderLockPollMilliseconds = 50;

// How often a sender waiting for an answer looks whether its object still
// has its name.
constexpr std::uint32_t AttachmentCheckMilliseconds = 1000;

// What is left of `limit` milliseconds since `started`; unsigned differences
// stay right across the clock's wrap.
std::uint32_t TimeLeft(std::uint32_t started, std::uint32_t limit) {
  const std::uint32_t elapsed = StatOs.Milliseconds() - started;
  return elapsed < limit ? limit - elapsed : 0;
}

// Attaches the name --send writes into (AttachForWriting) and takes the
// senders' lock on that object, waiting for it until `limit` milliseconds
// after `started`. ExitSuccess with both held; otherwise the exit code, with
// its message, and nothing held. Without the lock another sender's command
// could replace this one, and its answer be printed here, so nothing is
// sent: not after the time-out (ExitTimeOut), nor when the lock cannot be
// had at all (ExitTimeOut too, as no lock to be had).
//
// The lock belongs to the object, so only those who may write into it can
// hold it (stat_platform.h). A manager may end, or end and start again,
// while a sender waits: once the lock is taken the object is looked at
// again, and one whose name is gone or names another object is let go and
// the name attached anew, so the command goes to the object its name names
// now, not to one a manager that has since ended left behind.
int AttachAndLock(std::uint32_t started, std::uint32_t limit,
                  std::uint32_t seconds, SectionHandle& handle, void*& view,
                  std::size_t& name) {
  char reason[SenderLockReasonMax] = {};
  for (;;) {
    if (!AttachForWriting(handle, view, name)) return ExitNoIoArea;
    for (bool attached = true; attached;) {
      switch (StatOs.TryLockSenders(handle, IoAreaNames[name], reason)) {
        case SenderLock::Taken:
          if (Os.CheckAttachment(handle, IoAreaNames[name]) !=
              Attachment::Removed)
            return ExitSuccess;
          StatOs.UnlockSenders();
          CloseIoArea(handle, view);
          attached = false;
          continue;
        case SenderLock::Unavailable:
          CloseIoArea(handle, view);
          Error("quillostat: cannot take the senders' lock (");
          Error(std::string_view(reason, std::strlen(reason)));
          Error("); nothing was sent\n");
          return ExitTimeOut;
        case SenderLock::Busy:
          break;
      }
      const std::uint32_t left = TimeLeft(started, limit);
      if (left == 0) {
        CloseIoArea(handle, view);
        char message[64];
        std::snprintf(
            message, sizeof(message),
            "quillostat: the senders' lock was held for %lu seconds (",
            static_cast<unsigned long>(seconds));
        Error(message);
        Error(std::string_view(reason, std::strlen(reason)));
        Error("); nothing was sent\n");
        return ExitTimeOut;
      }
      Os.SleepMilliseconds(left < SenderLockPollMilliseconds
                               ? left
                               : SenderLockPollMilliseconds);
    }
  }
}

// False, with a message, once the object a sender attached as IoAreaNames[
// `name`] was removed or its name names another one.
bool StillNamed(SectionHandle handle, std::size_t name) {
  if (Os.CheckAttachment(handle, IoAreaNames[name]) != Attachment::Removed)
    return true;
  Error(Removed);
  return false;
}

// Under the senders' lock, the exchange in QuilloU's order: answer area
// cleared, command bytes, one zero byte; then, for ':', the wait for a
// non-empty answer (into `answer`), read until it settles. ExitSuccess when
// the command is placed and, for ':', answered; otherwise the exit code,
// with its message.
//
// The manager may end, or end and start again, while a sender waits: a
// command written into the object it left behind reaches nobody. So the
// object is looked at again once the command is placed and about every
// second of the wait; once its name is gone or names another object, the
// sender ends with 4 instead of waiting out its time-out with the lock held.
// Where the system cannot tell (Windows), the section stays what its name
// names while it is held, and a manager that starts again takes it up.
int PlaceAndAwait(const StatOptions& options, SectionHandle handle, void* view,
                  std::size_t name, std::uint32_t started,
                  unsigned char* answer) {
  if (!PlaceCommand(view, options.Command, options.CommandSize)) {
    Error(ViewFailed);
    return ExitViewFailed;
  }
  if (!StillNamed(handle, name)) return ExitViewFailed;
  // Other commands get no answer: what the answer area holds is nothing the
  // manager said about them.
  if (options.Command[0] != ':') return ExitSuccess;
  const std::uint32_t limit = options.TimeoutSeconds * 1000u;
  for (;;) {
    const std::uint32_t left = TimeLeft(started, limit);
    const std::uint32_t part =
        left < AttachmentCheckMilliseconds ? left : AttachmentCheckMilliseconds;
    const AnswerResult result =
        AwaitAnswer(view, answer, AnswerTimeOut{part, StatOs.Milliseconds});
    if (result == AnswerResult::Answered) return ExitSuccess;
    if (result == AnswerResult::ViewFailed) {
      Error(ViewFailed);
      return ExitViewFailed;
    }
    if (part == left) break;
    if (!StillNamed(handle, name)) return ExitViewFailed;
  }
  char message[96];
  std::snprintf(message, sizeof(message),
                "quillostat: no answer within %lu seconds\n",
                static_cast<unsigned long>(options.TimeoutSeconds));
  Error(message);
  return ExitTimeOut;
}

// The lock is let go once the answer is read, before it is printed; waiting
// for it counts against --timeout.
int RunSend(const StatOptions& options) {
  const std::uint32_t started = StatOs.Milliseconds();
  SectionHandle handle = 0;
  void* view = nullptr;
  std::size_t name = 0;
  const int attached =
      AttachAndLock(started, options.TimeoutSeconds * 1000u,
                    options.TimeoutSeconds, handle, view, name);
  if (attached != ExitSuccess) return attached;
  unsigned char answer[AnswerField.Size];
  const int code = PlaceAndAwait(options, handle, view, name, started, answer);
  StatOs.UnlockSenders();
  CloseIoArea(handle, view);
  if (code != ExitSuccess || options.Command[0] != ':') return code;
  const std::size_t size = FormatAnswer(answer, sizeof(answer), output_target,
                                        StatOs.DecodeAnsi, Formatted);
  const WriteResult written = Write(Formatted, size);
  if (written == WriteResult::Closed) Error(ClosedOutput);
  return written == WriteResult::Written ? ExitSuccess : ExitUsage;
}

// `text` (ASCII: a name, a path, a reason) as a JSON string at `out`, whose
// room is `room` bytes; returns the size written (none when it would not
// fit).
std::size_t JsonString(std::string_view text, char* out, std::size_t room) {
  std::size_t at = 0;
  const auto put = [&](char c) {
    if (at < room) out[at] = c;
    ++at;
  };
  put('"');
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      put('\\');
      put(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x",
                    static_cast<unsigned>(c));
      for (const char e : std::string_view(escaped)) put(e);
    } else {
      put(c);
    }
  }
  put('"');
  return at <= room ? at : 0;
}

// --explain: each name in QuilloU's order, tried with every right as QuilloU
// tries them (ConsolePolicy), and released at once; one line per name saying
// whether QuilloU would attach it and with which right, or why not. A later
// name that would attach too is marked: QuilloU takes the first. With
// --owner, the trusted user's object is judged as quillostat --owner would,
// and one attached only through that trust says so, since QuilloU would pass
// it over. With --json each line is an object for scripts, with the same
// words as "reason":
//   {"name":"QUILLO_IO","path":"/dev/shm/QUILLO_IO","verdict":"attached",
//    "access":"WRITE","first":true,"trusted":false,"reason":"would attach
//    with WRITE"}
// "path" is where the object shows as a file (null on Windows), "verdict"
// AttachReasonKey's word, "access" the right it would be attached with (null
// when not), "first" whether it is the first that would be. Exit 0 when a
// name would be attached, ExitNoIoArea otherwise.
int RunExplain(OutputForm form) {
  constexpr std::size_t WhatMax =
      sizeof("Global\\QUILLO_IO") + sizeof(", but  comes first") +
      sizeof(" through --owner (user 4294967295's; QuilloU would not)") +
      VerdictTextMax;
  constexpr std::size_t LineMax = 3 * WhatMax + 256;
  const char* first = nullptr;
  for (const char* name : IoAreaNames) {
    SectionHandle handle = 0;
    void* view = nullptr;
    const AttachVerdict verdict =
        AttachNameFor(ConsolePolicy, name, handle, view, trusted_owner);
    const bool attached = verdict.Reason == AttachReason::Attached;
    const bool is_first = attached && first == nullptr;
    char what[WhatMax];
    int n = 0;
    if (attached) {
      CloseIoArea(handle, view);
      char trust[64] = "";
      if (verdict.ThroughTrust)
        std::snprintf(trust, sizeof(trust),
                      " through --owner (user %lu's; QuilloU would not)",
                      static_cast<unsigned long>(verdict.Detail));
      n = std::snprintf(what, sizeof(what), "would attach with %s%s%s%s%s",
                        AccessModeName(verdict.Mode), trust,
                        first != nullptr ? ", but " : "",
                        first != nullptr ? first : "",
                        first != nullptr ? " comes first" : "");
      if (first == nullptr) first = name;
    } else {
      n = static_cast<int>(DescribeVerdict(verdict, what, sizeof(what)));
    }
    const std::string_view said(
        what,
        n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof(what) - 1));
    char line[LineMax];
    std::size_t size = 0;
    const auto append = [&](std::string_view text) {
      const std::size_t fits = std::min(text.size(), sizeof(line) - size);
      std::memcpy(line + size, text.data(), fits);
      size += fits;
    };
    if (form == OutputForm::Json) {
      char path[WhatMax] = "";
      if (SectionFolder != nullptr)
        std::snprintf(path, sizeof(path), "%s%s", SectionFolder, name);
      append("{\"name\":");
      size += JsonString(name, line + size, sizeof(line) - size);
      append(",\"path\":");
      if (SectionFolder != nullptr)
        size += JsonString(path, line + size, sizeof(line) - size);
      else
        append("null");
      append(",\"verdict\":\"");
      append(AttachReasonKey(verdict.Reason));
      append("\",\"access\":");
      if (attached) {
        append("\"");
        append(AccessModeName(verdict.Mode));
        append("\"");
      } else {
        append("null");
      }
      append(is_first ? ",\"first\":true" : ",\"first\":false");
      append(verdict.ThroughTrust ? ",\"trusted\":true" : ",\"trusted\":false");
      append(",\"reason\":");
      size += JsonString(said, line + size, sizeof(line) - size);
      append("}\n");
    } else {
      append(name);
      append(": ");
      append(said);
      append("\n");
    }
    const WriteResult written = Write(line, size);
    if (written != WriteResult::Written) {
      if (written == WriteResult::Closed) Error(ClosedOutput);
      return ExitUsage;
    }
  }
  return first != nullptr ? ExitSuccess : ExitNoIoArea;
}

const char LiveNeedsATerminal[] =
    "quillostat: --live needs a terminal, and standard output is none\n";

// --live's screens: the one being built and the one on the terminal, row
// by row, so that only the rows that changed are drawn again.
LiveFrame live_frame;
LiveFrame live_shown;

enum class DrawResult { Drawn, Stopped, Failed };

// Why the last draw failed; told once the screen is given back.
ConsoleStatus live_failure = 0;

// Draws the view for `record` (nullptr: no manager, `absence` says why): all
// rows when `full` or the window's size changed, else those that differ
// from what is shown.
DrawResult DrawLive(const LiveHistory& history, const unsigned char* record,
                    std::string_view absence, LiveLook& look, bool full) {
  std::size_t columns = LiveDefaultColumns;
  std::size_t rows = LiveDefaultRows;
  if (!StatOs.LiveSize(columns, rows) || columns == 0 || rows == 0) {
    columns = LiveDefaultColumns;
    rows = LiveDefaultRows;
  }
  if (columns != look.Columns || rows != look.Rows) full = true;
  look.Columns = columns;
  look.Rows = rows;
  BuildLiveFrame(history, record, absence, look, live_frame);
  for (std::size_t row = 0; row < live_frame.RowCount; ++row) {
    const std::string_view text = live_frame.Row(row);
    if (!full && live_shown.Row(row) == text) continue;
    const ConsoleStatus status = StatOs.DrawRow(row, text.data(), text.size());
    if (status == WriteStopped) return DrawResult::Stopped;
    if (status != 0) {
      live_failure = status;
      return DrawResult::Failed;
    }
    std::memcpy(live_shown.Text[row], text.data(), text.size());
    live_shown.Size[row] = text.size();
  }
  live_shown.RowCount = live_frame.RowCount;
  return DrawResult::Drawn;
}

// --live: a snapshot every interval into the history and onto the screen,
// until q or a stop request. The view outlives its manager: when the IO
// area goes, the screen says so and the view attaches the first name that
// may be read again on every tick, going on with whatever manager holds it.
int RunLive(const StatOptions& options, bool terminal_takes_utf8) {
  if (!Os.OutputIsConsole()) {
    Error(LiveNeedsATerminal);
    Error(UsageText());
    return ExitUsage;
  }
  switch (StatOs.BeginLive()) {
    case LiveStart::Started:
      break;
    case LiveStart::NoTerminal:
      Error(LiveNeedsATerminal);
      Error(UsageText());
      return ExitUsage;
    case LiveStart::DumbTerminal:
      Error(
          "quillostat: --live needs a terminal that can move its cursor "
          "(TERM is unset, empty or dumb)\n");
      Error(UsageText());
      return ExitUsage;
    case LiveStart::Failed:
      Error("quillostat: the console gave no screen of its own for --live\n");
      return ExitUsage;
  }
  LiveLook look;
  look.Columns = 0;  // the first draw draws every row
  look.Rows = 0;
  // A Windows console is handed UTF-16 but gets ASCII lines: its fonts
  // before Windows 10 lack the block characters.
  look.Blocks = !output_takes_utf16 && terminal_takes_utf8;
  look.Target = output_takes_utf16 || terminal_takes_utf8
                    ? OutputTarget::Utf8Terminal
                    : OutputTarget::AsciiTerminal;
  look.Decode = StatOs.DecodeAnsi;
  look.IntervalMilliseconds = options.LiveMilliseconds;
  static LiveHistory history(LiveSamplesPerColumn(options.LiveMilliseconds));
  SectionHandle handle = 0;
  void* view = nullptr;
  std::size_t name = 0;
  bool attached = false;
  char reasons[ReasonsMax] = {};
  std::string_view absence;
  int code = ExitSuccess;
  for (bool running = true; running;) {
    const std::uint32_t tick = StatOs.Milliseconds();
    if (attached && !StillAttached(handle, view, name)) {
      CloseIoArea(handle, view);
      attached = false;
    }
    if (!attached) {
      AttachVerdict verdicts[2];
      attached = TryAttachForReading(handle, view, name, verdicts);
      if (!attached) absence = Reasons(verdicts, reasons);
    }
    const unsigned char* record = nullptr;
    if (attached) {
      if (TakeSnapshot(view, Record, Scratch) == SnapshotResult::Failed) {
        CloseIoArea(handle, view);
        attached = false;
        absence = "(the IO area can no longer be read)";
      } else {
        record = Record;
      }
    }
    history.Add(record);
    // Drawn now, and again at once whenever the window changes its size.
    for (bool full = false;;) {
      const DrawResult drawn = DrawLive(history, record, absence, look, full);
      if (drawn != DrawResult::Drawn) {
        if (drawn == DrawResult::Failed) code = ExitUsage;
        running = false;
        break;
      }
      const std::uint32_t left = TimeLeft(tick, options.LiveMilliseconds);
      if (left == 0) break;
      const LiveEvent event = StatOs.LiveWait(left);
      if (event == LiveEvent::TimedOut) break;
      if (event == LiveEvent::Resized) {
        full = true;
        continue;
      }
      running = false;
      break;
    }
  }
  CloseIoArea(handle, view);
  StatOs.EndLive();
  if (code != ExitSuccess) {
    char message[96];
    std::snprintf(message, sizeof(message),
                  "quillostat: cannot write to the terminal (error %lu)\n",
                  static_cast<unsigned long>(live_failure));
    Error(message);
  }
  return code;
}

int PrintText(std::string_view first, std::string_view second) {
  if (Write(first.data(), first.size()) != WriteResult::Written)
    return ExitUsage;
  if (Write(second.data(), second.size()) != WriteResult::Written)
    return ExitUsage;
  return ExitSuccess;
}

// The user id --owner names into trusted_owner: the user of that name, else
// a number taken as a user id (for a user the system knows elsewhere than
// in its own user database). False, with the message written, when there is
// none: an unknown user is a usage error, and so is --owner where the system
// has no owners to trust.
bool ResolveOwner(const char* owner, bool utf8_text) {
  trusted_owner.reset();
  if (owner == nullptr) return true;
  if (FileOs.UserDatabase == nullptr) {
    Error(
        "quillostat: --owner is for POSIX systems only: a Windows section "
        "has no owner to trust, only the rights its creator granted\n");
    Error(UsageText());
    return false;
  }
  std::uint64_t user = 0;
  char reason[UserLookupReasonMax] = {};
  switch (LookUpUser(owner, user, reason)) {
    case UserLookup::Found:
      trusted_owner = user;
      return true;
    case UserLookup::Failed:
      Error("quillostat: --owner: cannot look the user up (");
      Error(std::string_view(reason, std::strlen(reason)));
      Error(")\n");
      return false;
    case UserLookup::Unknown:
      break;
  }
  const std::string_view given(owner);
  std::uint64_t number = 0;
  bool digits = given.size() <= 10;
  for (const char c : given) {
    if (c < '0' || c > '9') digits = false;
    if (digits) number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (digits && number <= 0xFFFFFFFFu) {
    trusted_owner = number;
    return true;
  }
  char shown[ShownMax];
  const std::size_t size = ShowArgument(given, utf8_text, shown);
  Error("quillostat: --owner: no user named '");
  Error(std::string_view(shown, size));
  Error("'\n");
  Error(UsageText());
  return false;
}

}  // namespace

int RunQuillostat(int argc, const char* const* argv) {
  InitPlatform();
  output_takes_utf16 =
      StatOs.WriteConsoleUnits != nullptr && Os.OutputIsConsole();
  const bool terminal_takes_utf8 = StatOs.TerminalTakesUtf8();
  output_target = TargetOfOutput(terminal_takes_utf8);
  StatOptions options;
  char reason[ArgumentErrorMax] = {};
  // The reason goes to standard error, as likely a terminal as not.
  if (!ParseArguments(argc, argv, terminal_takes_utf8, options, reason)) {
    Error("quillostat: ");
    Error(reason);
    Error("\n");
    Error(UsageText());
    return ExitUsage;
  }
  if (options.Mode != RunMode::Help && options.Mode != RunMode::Version &&
      !ResolveOwner(options.Owner, terminal_takes_utf8)) {
    // Nothing can be published for a user that is not known: the old file
    // goes, so that its values do not look current.
    if (options.Output != nullptr) {
      static char removed[PublishMessageMax];
      Unpublish(options.Output, removed);
    }
    return ExitUsage;
  }
  switch (options.Mode) {
    case RunMode::Help:
      return PrintText(UsageText(), HelpText());
    case RunMode::Version:
      return PrintText("quillostat " QUILLOU_VERSION_TEXT "\n", "");
    case RunMode::Send:
      return RunSend(options);
    case RunMode::Explain:
      return RunExplain(options.Form);
    case RunMode::Get:
      return RunGet(options);
    case RunMode::Live:
      return RunLive(options, terminal_takes_utf8);
    case RunMode::Snapshot:
      break;
  }
  if (options.Output != nullptr) return RunPublish(options);
  return RunSnapshots(options);
}
