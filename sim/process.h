// What quillosim does with its process beside the object: the files it
// writes, standard input and output, and the requests that come by signal,
// above the raw calls of sim_platform.h.
#ifndef QUILLOU_SIM_PROCESS_H_
#define QUILLOU_SIM_PROCESS_H_

#include <cstddef>
#include <cstdio>
#include <string>

#include "sim/sim_platform.h"

namespace sim {

// Opens a file that quillosim writes (binary), appending to it or replacing
// its contents. It holds what users typed, so a new file is created for the
// owner alone (POSIX mode 0600), and where the system tells (POSIX) the file
// is refused (null, with a message naming `path` and the reason in `error`)
// when `path` is a symbolic link, or names anything but a regular file of
// this user's with one link; an existing file keeps its mode, and one that
// is refused keeps its contents. Its descriptor is as SimOs.OpenFile's.
std::FILE* OpenOutputFile(const std::string& path, bool append,
                          std::string& error);

// Writes all of `bytes` to standard output, unchanged (no line-end
// conversion).
bool WriteStandardOutput(const char* bytes, std::size_t size,
                         std::string& error);

// Starts watching standard input for its end, where that needs starting.
bool StartStdinWatch(std::string& error);

// The last size request (None where the system sends none).
SizeRequest TakeSizeRequest();

}  // namespace sim

#endif  // QUILLOU_SIM_PROCESS_H_
