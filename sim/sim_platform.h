// The seam between quillosim (the stand-in connection manager) and the
// operating system: like QuilloU's `Os` (ioarea/platform.h), a table of raw
// calls that tests replace to make the Nth one fail. sim_posix.cpp and
// sim_win32.cpp each define DefaultSimOsCalls; CMake compiles one of them.
// What a call shares with QuilloU goes through `Os` instead: mapping,
// unmapping and closing a section (Os.MapSection, Os.UnmapSection,
// Os.CloseSection), writing standard output and sleeping. The rules above
// these calls (an object made exclusively, a left-over one refused or taken
// over, its size and access, which output files are refused) are written
// once, in object.cpp and process.cpp.
//
// Handles are ioarea's SectionHandle, encoded as Os expects them: only the
// back ends know what one holds and where POSIX keeps its objects. An entry
// that a system has no call for is null there; the rules above take a null
// entry as "this system needs no such step".
//
// Calls that can fail put a message naming the failed call and the system's
// reason into `error`.
#ifndef QUILLOU_SIM_SIM_PLATFORM_H_
#define QUILLOU_SIM_SIM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ioarea/io_area.h"
#include "ioarea/platform.h"

namespace sim {

// Who may use the object besides quillosim. Owner: only the user running
// quillosim, with every right. All, Write, Read, None: what other processes
// may do (on POSIX the owner keeps every right; on Windows the grant is
// everyone's, the user's own other programs included, and None leaves the
// object to quillosim alone).
enum class OthersAccess : std::uint8_t { Owner, All, Write, Read, None };

// What a create call did.
enum class CreateResult : std::uint8_t {
  Made,      // made the object afresh
  Existing,  // found one there already (see CreateSection)
  Denied,    // the system refused access (Windows)
  Failed,    // any other failure
};

enum class SizeRequest : std::uint8_t { None, Shrink, Restore };

// What DescribePath found under a path, without following a link.
enum class PathKind : std::uint8_t { Link, RegularFile, Other };

struct SimOsCalls {
  // Creates the section `name` for its maker alone (every right), `size`
  // bytes where the system sizes a section when it makes it (Windows; POSIX
  // sizes it with ResizeSection). POSIX: shm_open of "/" + name with O_CREAT,
  // O_EXCL, O_RDWR, O_CLOEXEC and mode 0600, the descriptor moved above the
  // standard streams; an existing object gives no handle, `result` Existing
  // and a message that says where it is. Windows: CreateFileMappingA backed
  // by the paging file, with a DACL granting the user every right; an
  // existing section gives its handle (with the rights the user has on it)
  // and `result` Existing. Returns 0 on failure.
  SectionHandle (*CreateSection)(const char* name, std::uint64_t size,
                                 CreateResult& result, std::string& error);
  // Grants `access` on the object (POSIX: fchmod, which the umask does not
  // touch; Windows: SetKernelObjectSecurity with a DACL of one entry).
  bool (*SetSectionAccess)(SectionHandle handle, OthersAccess access,
                           std::string& error);
  // POSIX: ftruncate to `size` bytes. Null on Windows, whose sections keep
  // the size they were made with.
  bool (*ResizeSection)(SectionHandle handle, std::uint64_t size,
                        std::string& error);
  // POSIX: shm_unlink of the name, so that nobody new opens the object. Null
  // on Windows, where a section goes with its last handle.
  void (*RemoveSectionName)(const char* name);
  // From now on a fault in this process removes `name` (RemoveSectionName)
  // before it ends; an empty name stops that. Null where a section needs no
  // removing.
  void (*RemoveNameOnFault)(const char* name);

  // Windows: CreateMutexA(`name`), the mutex a quillosim holds for its whole
  // life (sim/left_over.h); closed with Os.CloseSection (CloseHandle). One
  // that exists gives no handle and `result` Existing (another user's:
  // Denied). Null on POSIX, where a stopped quillosim leaves no object.
  SectionHandle (*CreateOwnerLock)(const char* name, CreateResult& result,
                                   std::string& error);
  // Windows: whether this process holds SeCreateGlobalPrivilege, enabled,
  // which creating a section under Global\ needs. Null on POSIX.
  bool (*MayCreateGlobalObjects)();

  // Once at start: installs the handlers for the stop requests (POSIX:
  // SIGTERM, SIGINT, SIGHUP; Windows: Ctrl+C, Ctrl+Break, console close)
  // and, on POSIX, for the size requests (SIGUSR1, SIGUSR2) and for faults;
  // the handlers only record the request. On POSIX it also ignores SIGPIPE
  // and SIGXFSZ and unblocks SIGSEGV, SIGBUS and the requests, which a parent
  // may have blocked.
  bool (*CatchSignals)(std::string& error);
  bool (*StopRequested)();
  // The last size request since the previous call (the later one wins when
  // both came in between); None when there was none. Null on Windows.
  SizeRequest (*TakeSizeRequest)();

  // Starts watching standard input for its end (POSIX: null, nothing to
  // start; Windows: a thread that reads and discards it).
  bool (*StartStdinWatch)(std::string& error);
  // True once standard input has reached its end (or cannot be read, or was
  // never open). Never blocks; reads and discards whatever input is waiting.
  // `error` gets a message when the end came from a read error rather than a
  // true end of input.
  bool (*StdinEnded)(std::string& error);

  // std::fopen, except that on POSIX the file's descriptor is never 0, 1 or
  // 2 (a standard stream closed at start is not taken over by a file) and is
  // not inherited by programs started later. Null with errno set on failure.
  std::FILE* (*OpenFile)(const char* path, const char* mode);
  // Opens `path` for writing (binary), at its end for `append`, creating it
  // if need be. POSIX: open with O_WRONLY, O_CREAT, O_NOFOLLOW, O_NONBLOCK
  // (a FIFO does not hold up the open), O_CLOEXEC, O_APPEND for `append`,
  // mode 0600 and no O_TRUNC; the descriptor moved as OpenFile's. Windows:
  // std::fopen with "ab" or "wb" (which empties the file). Null with errno.
  std::FILE* (*OpenOutput)(const char* path, bool append);
  // fstat of an open file. Null on Windows, which is asked nothing.
  bool (*DescribeFile)(std::FILE* file, SectionFacts& facts);
  // lstat: what is under `path`, a link not followed. Null on Windows.
  bool (*DescribePath)(const char* path, PathKind& kind);
  // POSIX: clears O_NONBLOCK; ftruncate to 0 bytes. Null on Windows.
  bool (*MakeBlocking)(std::FILE* file);
  bool (*EmptyFile)(std::FILE* file);

  // Milliseconds from an arbitrary fixed point; never goes backwards.
  std::uint64_t (*MonotonicMilliseconds)();
  // The names of the calls behind Os.MapSection and Os.WriteOutput, as
  // failure messages name them ("mmap", "write"; "MapViewOfFile",
  // "WriteFile").
  const char* MapCall;
  const char* WriteCall;
  // The system's code for the last failed call (errno, GetLastError()).
  ConsoleStatus (*LastError)();
  // "WHAT failed: reason" (POSIX, errno) or "WHAT failed (error N: reason)"
  // (Windows, GetLastError()) for the status of a failed Os call.
  std::string (*DescribeFailure)(const std::string& what, ConsoleStatus code);
};

extern const SimOsCalls DefaultSimOsCalls;
extern SimOsCalls SimOs;

}  // namespace sim

#endif  // QUILLOU_SIM_SIM_PLATFORM_H_
