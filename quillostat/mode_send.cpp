#include <cstdio>
#include <cstring>
#include <string_view>

#include "ioarea/attach.h"
#include "ioarea/io_area.h"
#include "ioarea/platform.h"
#include "quillostat/format.h"
#include "quillostat/mode_context.h"
#include "quillostat/modes.h"
#include "quillostat/quillostat.h"
#include "quillostat/stat_platform.h"

namespace modes {

namespace {

// How often a sender looks again at a lock another sender holds.
constexpr std::uint32_t SenderLockPollMilliseconds = 50;

// How often a sender waiting for an answer looks whether its object still
// has its name.
constexpr std::uint32_t AttachmentCheckMilliseconds = 1000;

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

}  // namespace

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

}  // namespace modes
