// POSIX: open() with O_EXCL and O_NOFOLLOW, write(), fsync(), fchmod(),
// rename(), unlink() and lstat().
#include "quillostat/file_platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "ioarea/platform.h"

namespace {

// Turns the errno of the call that just failed into a FileError and returns false, so each wrapper
// can end in `call == 0 || Failed(error)`. EEXIST maps to Exists and ENOENT to Missing; everything
// else, Busy included, is Other. With O_CREAT | O_EXCL, a name held even by a dangling symbolic
// link gives EEXIST.
bool Failed(FileError& error) {
  const int code = errno;
  error.Code = static_cast<std::uint32_t>(code);
  error.Kind = code == EEXIST   ? FileErrorKind::Exists
               : code == ENOENT ? FileErrorKind::Missing
                                : FileErrorKind::Other;
  return false;
}

int Descriptor(FileHandle file) { return static_cast<int>(file); }

bool CreateNew(const char* path, FileHandle& file, FileError& error) {
  const int fd = open(
      path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
      0600);
  if (fd < 0) return Failed(error);
  const int kept = AboveStandardStreams(fd);
  if (kept < 0) {
    // Moving it failed and closed it; the name it made is the caller's to
    // remove, as after any other failure past this call.
    return Failed(error);
  }
  file = static_cast<FileHandle>(kept);
  return true;
}

// write() may take fewer bytes than asked, so the loop advances past each partial write. For
// example, with 10 bytes and a write of 4, the next call gets the last 6.
bool WriteAll(FileHandle file, const char* bytes, std::size_t size,
              FileError& error) {
  while (size > 0) {
    const ssize_t n = write(Descriptor(file), bytes, size);
    if (n < 0) {
      // An interrupted write has written nothing, so it is simply retried.
      if (errno == EINTR) continue;
      return Failed(error);
    }
    // A zero-byte write would spin the loop forever, so it is reported as a full disk.
    if (n == 0) {
      errno = ENOSPC;
      return Failed(error);
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool Flush(FileHandle file, FileError& error) {
  return fsync(Descriptor(file)) == 0 || Failed(error);
}

bool ShareForReading(FileHandle file, FileError& error) {
  return fchmod(Descriptor(file), 0644) == 0 || Failed(error);
}

bool Close(FileHandle file, FileError& error) {
  return close(Descriptor(file)) == 0 || Failed(error);
}

bool Replace(const char* from, const char* to, FileError& error) {
  return rename(from, to) == 0 || Failed(error);
}

bool Remove(const char* path, FileError& error) {
  return unlink(path) == 0 || Failed(error);
}

bool OpenToRead(const char* path, FileHandle& file, FileError& error) {
  int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  // The descriptor is moved only if the open worked; the failure check after it covers both calls.
  if (fd >= 0) fd = AboveStandardStreams(fd);
  if (fd < 0) return Failed(error);
  file = static_cast<FileHandle>(fd);
  return true;
}

bool Read(FileHandle file, char* bytes, std::size_t size, std::size_t& got,
          FileError& error) {
  // A read interrupted by a signal is retried, so `got` is 0 only at the end of the file.
  for (;;) {
    const ssize_t n = read(Descriptor(file), bytes, size);
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return true;
    }
    if (errno != EINTR) return Failed(error);
  }
}

FileKind Look(const char* path, std::uint64_t& size) {
  struct stat info {};
  // Any lstat failure, not only a missing name, reads as Missing. `size` is set only for a regular
  // file.
  if (lstat(path, &info) != 0) return FileKind::Missing;
  if (!S_ISREG(info.st_mode)) return FileKind::Other;
  size = static_cast<std::uint64_t>(info.st_size);
  return FileKind::Regular;
}

// Holds the signal mask from before HoldStops, so ReleaseStops restores exactly that mask. Calls
// must pair without nesting, because a second HoldStops would overwrite it.
sigset_t stops_before;

void HoldStops() {
  sigset_t stops;
  sigemptyset(&stops);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    sigaddset(&stops, signal_number);
  sigprocmask(SIG_BLOCK, &stops, &stops_before);
}

void ReleaseStops() { sigprocmask(SIG_SETMASK, &stops_before, nullptr); }

std::uint32_t ProcessId() { return static_cast<std::uint32_t>(getpid()); }

// snprintf cuts the text to `size` - 1 bytes and always ends it with a zero byte.
void DescribeError(std::uint32_t code, char* text, std::size_t size) {
  std::snprintf(text, size, "%s", std::strerror(static_cast<int>(code)));
}

}  // namespace

// The designated initializers must follow the members' declaration order.
const FileOsCalls DefaultFileOsCalls = {
    .CreateNew = CreateNew,
    .WriteAll = WriteAll,
    .Flush = Flush,
    .ShareForReading = ShareForReading,
    .Close = Close,
    .Replace = Replace,
    .Remove = Remove,
    .OpenToRead = OpenToRead,
    .Read = Read,
    .Look = Look,
    .HoldStops = HoldStops,
    .ReleaseStops = ReleaseStops,
    .ProcessId = ProcessId,
    .DescribeError = DescribeError,
    .Separators = "/",
    .UserDatabase = "/etc/passwd",
};

// A writable copy of the table, so tests can swap a single entry and restore the defaults
// afterwards.
FileOsCalls FileOs = DefaultFileOsCalls;
