// The seam between quillosim (the stand-in connection manager) and the
// operating system. sim_posix.cpp and sim_win32.cpp implement the same
// functions; CMake compiles one of them. quillosim holds at most one shared
// memory object, so the back ends keep it in file-level state.
//
// Functions that can fail return false and put a message naming the failed
// call and the system's reason into `error`.
#ifndef QUILLOU_SIM_SIM_PLATFORM_H_
#define QUILLOU_SIM_SIM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace sim {

// Who may use the object besides quillosim. Owner: only the user running
// quillosim, with every right. All, Write, Read, None: what other processes
// may do (on POSIX the owner keeps every right; on Windows the grant is
// everyone's, the user's own other programs included, and None leaves the
// object to quillosim alone).
enum class OthersAccess : std::uint8_t { Owner, All, Write, Read, None };

// How CreateObject came by its object.
enum class Creation : std::uint8_t {
  New,        // made afresh
  TakenOver,  // Windows: a section left over (sim/left_over.h)
};

// Creates the shared memory object `name` (POSIX: "/" + name) of `size` bytes,
// failing if it already exists, grants `access` to others and maps all of it
// readable and writable. On POSIX its descriptor is never 0, 1 or 2. On
// failure nothing is left behind.
//
// Windows: for its whole life quillosim also holds a mutex named after the
// section (OwnerMutexName in sim/left_over.h). A section that exists while
// nobody holds that mutex was made by a quillosim that has stopped, and lives
// on because a client holds it, or by another manager. It is taken over when
// this user may map all of it with every right and its record stands still
// for LeftOverQuietMs; it then gets `access` as a new one would (handles
// already open keep the rights they were granted) and `how` says TakenOver.
// The caller writes its contents afresh either way.
bool CreateObject(const std::string& name, std::size_t size,
                  OthersAccess access, Creation& how, std::string& error);

// The mapped bytes; null when no object is held.
unsigned char* ObjectBytes();

// Unmaps and closes the object; the POSIX back end also removes its name.
// Does nothing when no object is held; safe to call more than once.
void RemoveObject();

// POSIX only: cuts the object to 0 bytes (the mapping stays, but touching it
// faults until RestoreObjectSize), and gives it back its full size. Both
// return false with a message on Windows.
bool ShrinkObject(std::string& error);
bool RestoreObjectSize(std::string& error);

// Once at start, before anything else of this seam: installs the handlers for
// the stop requests (POSIX: SIGTERM, SIGINT, SIGHUP; Windows: Ctrl+C,
// Ctrl+Break, console close) and, on POSIX, for the size requests (SIGUSR1,
// SIGUSR2); the handlers only record the request. On POSIX it also ignores
// SIGPIPE and SIGXFSZ and unblocks SIGSEGV and SIGBUS, which a parent may
// have blocked.
bool InitPlatform(std::string& error);
bool StopRequested();

enum class SizeRequest : std::uint8_t { None, Shrink, Restore };
// The last size request since the previous call (the later one wins when
// both came in between); None when there was none. Always None on Windows.
SizeRequest TakeSizeRequest();

// std::fopen, except that on POSIX the file's descriptor is never 0, 1 or 2
// (a standard stream closed at start is not taken over by a file) and is not
// inherited by programs started later. Null with errno set on failure.
std::FILE* OpenFile(const std::string& path, const char* mode);

// Opens a file that quillosim writes (binary), appending to it or replacing
// its contents. It holds what users typed, so on POSIX a new file is created
// for the owner alone (mode 0600), and the file is refused (null, with a
// message naming `path` and the reason in `error`) when `path` is a symbolic
// link, or names anything but a regular file of this user's with one link;
// an existing file keeps its mode. The descriptor is as OpenFile's. On
// Windows it is std::fopen.
std::FILE* OpenOutputFile(const std::string& path, bool append,
                          std::string& error);

// Starts watching standard input for its end (POSIX: nothing to start;
// Windows: a thread that reads and discards it).
bool StartStdinWatch(std::string& error);
// True once standard input has reached its end (or cannot be read, or was
// never open). Never blocks; reads and discards whatever input is waiting.
// `error` gets a message when the end came from a read error rather than a
// true end of input.
bool StdinEnded(std::string& error);

// Writes all of `bytes` to standard output, unchanged (no line-end
// conversion).
bool WriteStandardOutput(const char* bytes, std::size_t size,
                         std::string& error);

// A real sleep of about `milliseconds` (may end early on a signal).
void SleepMilliseconds(std::uint32_t milliseconds);

// Milliseconds from an arbitrary fixed point; never goes backwards.
std::uint64_t MonotonicMilliseconds();

}  // namespace sim

#endif  // QUILLOU_SIM_SIM_PLATFORM_H_
