// The raw file calls that publishing a file in place needs (publish.h holds
// the rule built on them). Each entry is one system call, nothing more, so
// tests swap an entry to make exactly that call fail.
// file_platform_posix.cpp and file_platform_win32.cpp implement the table.
#ifndef QUILLOU_QUILLOSTAT_FILE_PLATFORM_H_
#define QUILLOU_QUILLOSTAT_FILE_PLATFORM_H_

#include <cstddef>
#include <cstdint>

// A file of ours open for writing: a descriptor (POSIX) or a HANDLE.
using FileHandle = std::uintptr_t;

// What a failed call met, as far as the rule above it must tell apart.
enum class FileErrorKind : std::uint8_t {
  Exists,   // something is under the name already (a link or folder too)
  Missing,  // nothing is under the name
  Busy,     // another process has the file open in a way that bars the call
            // (Windows: a sharing or lock violation); trying again may do
  Other,
};

struct FileError {
  FileErrorKind Kind = FileErrorKind::Other;
  std::uint32_t Code = 0;  // errno, GetLastError()
};

// What is under a name, told without opening or following it.
enum class FileKind : std::uint8_t {
  Missing,
  Regular,  // a plain file (not a link, folder, FIFO, device, junction)
  Other,
};

struct FileOsCalls {
  // Makes the file `path` afresh and opens it for writing. Fails with Exists
  // when anything at all is under the name, a symbolic link (even a dangling
  // one), a folder or a junction included: nothing is opened through a name
  // that was there before. POSIX: open() with O_CREAT | O_EXCL | O_NOFOLLOW
  // (and O_NOCTTY, O_CLOEXEC), mode 0600, the descriptor moved above the
  // standard streams. Windows: CreateFileA with CREATE_NEW and
  // FILE_FLAG_OPEN_REPARSE_POINT, shared with nobody, rights inherited from
  // the folder.
  bool (*CreateNew)(const char* path, FileHandle& file, FileError& error);
  // Writes all of `size` bytes.
  bool (*WriteAll)(FileHandle file, const char* bytes, std::size_t size,
                   FileError& error);
  // Has the system put the bytes on disk (fsync, FlushFileBuffers).
  bool (*Flush)(FileHandle file, FileError& error);
  // Lets every user read the open file and only its owner write it: POSIX
  // fchmod(0644) on the descriptor, never by name. Windows: nothing to do,
  // the folder's inherited rights decide (null).
  bool (*ShareForReading)(FileHandle file, FileError& error);
  bool (*Close)(FileHandle file, FileError& error);
  // Renames `from` over `to` in one step, replacing a file, a symbolic link
  // or a FIFO there (the link itself, never what it points to) and refusing
  // a folder. POSIX rename(); Windows MoveFileExA with
  // MOVEFILE_REPLACE_EXISTING and MOVEFILE_WRITE_THROUGH.
  bool (*Replace)(const char* from, const char* to, FileError& error);
  // Removes the name `path`: a symbolic link is removed itself, and a folder
  // is refused. POSIX unlink(), Windows DeleteFileA.
  bool (*Remove)(const char* path, FileError& error);
  // Opens the existing file `path` for reading (POSIX open() with O_RDONLY,
  // O_NOCTTY and O_CLOEXEC, the descriptor moved above the standard
  // streams; Windows CreateFileA with OPEN_EXISTING, shared for reading).
  bool (*OpenToRead)(const char* path, FileHandle& file, FileError& error);
  // Reads up to `size` bytes, as many as one system read gives; `got` is 0
  // only at the end of the file.
  bool (*Read)(FileHandle file, char* bytes, std::size_t size, std::size_t& got,
               FileError& error);
  // What is under `path`, and a regular file's size, without opening or
  // following it (lstat, GetFileAttributesExA).
  FileKind (*Look)(const char* path, std::uint64_t& size);
  // Until ReleaseStops, a request to end the process (POSIX: SIGINT,
  // SIGTERM, SIGHUP, SIGQUIT) waits instead of ending it half-way; a pending
  // one takes effect at ReleaseStops. Null where none can come between the
  // calls (Windows: Ctrl+C's handler runs on a thread of its own and ends
  // the process only after the calls in flight).
  void (*HoldStops)();
  void (*ReleaseStops)();
  // This process's id, which keeps the temporary names of two publishers
  // apart.
  std::uint32_t (*ProcessId)();
  // The system's words for an error code, in `text` (at most `size` - 1
  // bytes and a zero byte), as one line.
  void (*DescribeError)(std::uint32_t code, char* text, std::size_t size);
  // The characters that end a folder's part of a path ("/"; Windows "\\/").
  const char* Separators;
  // The file of users and their ids ("/etc/passwd"); null where objects
  // have no owner a caller could trust (Windows).
  const char* UserDatabase;
};

extern const FileOsCalls DefaultFileOsCalls;
extern FileOsCalls FileOs;

#endif  // QUILLOU_QUILLOSTAT_FILE_PLATFORM_H_
