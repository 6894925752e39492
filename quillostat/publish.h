// Publishing a file in place, for readers that must never see half of it nor
// old values that look current (a textfile collector reading quillo.prom
// while quillostat --output replaces it). Built on the raw calls of
// file_platform.h.
#ifndef QUILLOU_QUILLOSTAT_PUBLISH_H_
#define QUILLOU_QUILLOSTAT_PUBLISH_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

// The longest path PublishFile takes, in bytes.
constexpr std::size_t PublishPathMax = 4096;

// Room for PublishFile's message: three paths and their reasons.
constexpr std::size_t PublishMessageMax = 3 * PublishPathMax + 512;

// Writes `bytes` as the file `path`:
//  - into a temporary file of its own in the same folder, named
//    ".NAME.PID-N.tmp" (so a collector reading *.prom never takes it), made
//    afresh: when anything is under that name already (a file, a link, a
//    folder, a FIFO) the next N is tried, and what is there is left alone;
//  - written in full, flushed to disk, readable by every user (POSIX: mode
//    0644, set on the open file);
//  - then renamed over `path` in one step, which replaces a file, link or
//    FIFO there (never what a link points to) and refuses a folder. A rename
//    that another process's open file bars (Windows) is tried twice more, a
//    second apart.
// A request to end the process (SIGTERM) waits until all this is done, so
// none leaves the temporary file behind; SIGKILL alone can.
// Nothing else in the folder is opened, read, followed or removed, and no
// call waits on what it finds there.
//
// True once published. Otherwise false, with `message` (PublishMessageMax
// bytes) holding one line with its end that names what failed and why; the
// temporary file is gone, and `path`'s name is removed (unlinked: a link
// there is removed itself) so that old values do not look current. A folder
// at `path` stays, and the message says so.
bool PublishFile(const char* path, std::string_view bytes, char* message);

// Removes the name `path` as a failed PublishFile does; returns what became
// of it as text for a message, e.g. "; /x/quillo.prom removed", in `said`
// (PublishMessageMax bytes), empty when nothing was there.
void Unpublish(const char* path, char* said);

// Whether `path` is a regular file of exactly `size` bytes, told without
// opening or following it (so a FIFO put there cannot hold the caller).
bool PublishedSizeIs(const char* path, std::uint64_t size);

#endif  // QUILLOU_QUILLOSTAT_PUBLISH_H_
