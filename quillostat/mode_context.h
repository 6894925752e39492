// What quillostat's modes (modes.h) share: where the output goes and how it
// is written, the messages more than one mode says (each written once), the
// buffers a snapshot needs, the user --owner trusts, and attaching the IO
// area by the policies of ioarea/attach.h. Set up once by RunQuillostat.
#ifndef QUILLOU_QUILLOSTAT_MODE_CONTEXT_H_
#define QUILLOU_QUILLOSTAT_MODE_CONTEXT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ioarea/attach.h"
#include "ioarea/io_area.h"
#include "quillostat/format.h"

namespace modes {

// Everything a snapshot needs, reserved once: no allocation per snapshot.
extern unsigned char Record[IoAreaSize];
extern unsigned char Scratch[IoAreaSize];
extern char Formatted[FormattedMax + 1];

// Writes `text` to standard error; nothing is left to do when that fails.
void Error(std::string_view text);

// Whether standard output is a console that takes UTF-16 rather than bytes,
// whether a terminal of the user's reads UTF-8, and what may reach the
// output raw (TargetOfOutput); set at start.
extern bool output_takes_utf16;
extern bool terminal_takes_utf8;
extern OutputTarget output_target;
OutputTarget TargetOfOutput();

enum class WriteResult { Written, Closed, Stopped, Failed };

// Writes to standard output (a console as UTF-16). A watch's write gives up
// once a stop is asked (Stopped). Closed: the reader has gone, not said
// here; Failed: said here, with the system's error.
WriteResult Write(const char* bytes, std::size_t size, bool watch = false);

// The user --owner names, whose objects pass the owner rule as the caller's
// own and root's do; empty without --owner.
extern TrustedOwner trusted_owner;

// Room for "(NAME: reason; NAME: reason)" over both names.
constexpr std::size_t ReasonsMax =
    2 * (sizeof("Global\\QUILLO_IO: ; ") + VerdictTextMax) + 2;

// Why no name could be attached, as "(NAME: reason; NAME: reason)".
std::string_view Reasons(const AttachVerdict (&verdicts)[2],
                         char (&text)[ReasonsMax]);
// `before`, the reasons, `after`, on standard error.
void ErrorWithReasons(std::string_view before,
                      const AttachVerdict (&verdicts)[2],
                      std::string_view after);

// Attaching: by ReadingPolicy, without a word (each name's verdict in
// `verdicts`), or saying why none could be, then `after` (which ends the
// line) unless `quiet`; by WritingPolicy, saying why not. `name` is the
// index in IoAreaNames of the name attached.
bool TryAttachForReading(SectionHandle& handle, void*& view, std::size_t& name,
                         AttachVerdict (&verdicts)[2]);
bool AttachForReading(SectionHandle& handle, void*& view, std::size_t& name,
                      std::string_view after = "\n", bool quiet = false);
bool AttachForWriting(SectionHandle& handle, void*& view, std::size_t& name);

// Whether the watched object is still the one its name names (see the
// definition for systems that cannot tell).
bool StillAttached(SectionHandle& handle, void*& view, std::size_t name);

// The messages more than one mode says. The ...Text ones lack their line
// end: a following watch adds Waiting.
extern const char ClosedOutput[];
extern const char ViewFailedText[];
extern const char ViewFailed[];
extern const char RemovedText[];
extern const char Removed[];
extern const char Waiting[];

// The form's output for a snapshot that could not be taken, then `code`;
// ExitUsage instead when that output cannot be written.
int NoSnapshot(OutputForm form, int code);

// What is left of `limit` milliseconds since `started` (StatOs'
// Milliseconds).
std::uint32_t TimeLeft(std::uint32_t started, std::uint32_t limit);

// Writes `first` then `second`: ExitSuccess, or ExitUsage once one fails.
int PrintText(std::string_view first, std::string_view second);

}  // namespace modes

#endif  // QUILLOU_QUILLOSTAT_MODE_CONTEXT_H_
