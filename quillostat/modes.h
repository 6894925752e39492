// quillostat's modes, one file each, each a row of the mode table in
// args.cpp (which names the option that chooses it and what it takes). Each
// runs with the parsed options and the shared context (mode_context.h) and
// returns the exit code (quillostat.h).
#ifndef QUILLOU_QUILLOSTAT_MODES_H_
#define QUILLOU_QUILLOSTAT_MODES_H_

#include "quillostat/args.h"

namespace modes {

// mode_snapshot.cpp: one snapshot, a watch (--watch, --follow), or one
// snapshot published as a file (--output).
int RunSnapshot(const StatOptions& options);
// mode_get.cpp: --get, the values of some fields alone.
int RunGet(const StatOptions& options);
// mode_send.cpp: --send, one command for the manager.
int RunSend(const StatOptions& options);
// mode_explain.cpp: --explain, what QuilloU would attach, and why.
int RunExplain(const StatOptions& options);
// mode_live.cpp: --live, the full-screen view.
int RunLive(const StatOptions& options);
// quillostat.cpp: --help and --version.
int RunHelp(const StatOptions& options);
int RunVersion(const StatOptions& options);

}  // namespace modes

#endif  // QUILLOU_QUILLOSTAT_MODES_H_
