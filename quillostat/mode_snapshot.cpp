#include <cstddef>
#include <cstdint>

#include "ioarea/attach.h"
#include "ioarea/io_area.h"
#include "quillostat/format.h"
#include "quillostat/mode_context.h"
#include "quillostat/modes.h"
#include "quillostat/publish.h"
#include "quillostat/quillostat.h"
#include "quillostat/snapshot.h"
#include "quillostat/stat_platform.h"

namespace modes {

namespace {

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
    if (!first_entry && EntriesSetApart(options.Form)) Formatted[at++] = '\n';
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

}  // namespace

int RunSnapshot(const StatOptions& options) {
  return options.Output != nullptr ? RunPublish(options)
                                   : RunSnapshots(options);
}

}  // namespace modes
