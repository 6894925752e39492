#include <string_view>

#include "ioarea/io_area.h"
#include "quillostat/format.h"
#include "quillostat/mode_context.h"
#include "quillostat/modes.h"
#include "quillostat/quillostat.h"
#include "quillostat/snapshot.h"
#include "quillostat/stat_platform.h"

namespace modes {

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
  for (std::size_t i = 0; i < options.GetKeyCount; ++i) {
    const std::size_t size =
        FormatValue(Record, options.GetKeys[i], output_target,
                    StatOs.DecodeAnsi, Formatted);
    const WriteResult written = Write(Formatted, size);
    if (written != WriteResult::Written) {
      if (written == WriteResult::Closed) Error(ClosedOutput);
      return ExitUsage;
    }
  }
  return ExitSuccess;
}

}  // namespace modes
