#include <cstdio>
#include <cstring>
#include <string_view>

#include "ioarea/attach.h"
#include "ioarea/io_area.h"
#include "ioarea/platform.h"
#include "quillostat/args.h"
#include "quillostat/live.h"
#include "quillostat/mode_context.h"
#include "quillostat/modes.h"
#include "quillostat/quillostat.h"
#include "quillostat/snapshot.h"
#include "quillostat/stat_platform.h"

namespace modes {

namespace {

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

}  // namespace

// --live: a snapshot every interval into the history and onto the screen,
// until q or a stop request. The view outlives its manager: when the IO
// area goes, the screen says so and the view attaches the first name that
// may be read again on every tick, going on with whatever manager holds it.
int RunLive(const StatOptions& options) {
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

}  // namespace modes
