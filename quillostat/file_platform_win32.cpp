// Windows: CreateFileA with CREATE_NEW, WriteFile, FlushFileBuffers,
// MoveFileExA, DeleteFileA and GetFileAttributesExA (all Windows XP).
#include "quillostat/file_platform.h"

#include <windows.h>

#include <cstdio>

namespace {

// Records the last Windows error in `error` and sorts it into a FileErrorKind. It always returns
// false, so it can follow the failing call directly, as `return Failed(error)` or `ok ||
// Failed(error)`, before anything else changes GetLastError.
bool Failed(FileError& error) {
  const DWORD code = GetLastError();
  error.Code = code;
  switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      error.Kind = FileErrorKind::Exists;
      break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      error.Kind = FileErrorKind::Missing;
      break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      error.Kind = FileErrorKind::Busy;
      break;
    default:
      error.Kind = FileErrorKind::Other;
      break;
  }
  return false;
}

HANDLE Handle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

// FILE_FLAG_OPEN_REPARSE_POINT: a symbolic link or junction under the name
// is never followed; CREATE_NEW then finds it there and fails.
bool CreateNew(const char* path, FileHandle& file, FileError& error) {
  // Share mode 0 keeps every other open out while the file is written. CREATE_NEW fails with
  // ERROR_FILE_EXISTS when the name is taken, which Failed reports as Exists.
  const HANDLE handle = CreateFileA(
      path, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Failed(error);
  file = reinterpret_cast<FileHandle>(handle);
  return true;
}

bool WriteAll(FileHandle file, const char* bytes, std::size_t size,
              FileError& error) {
  while (size > 0) {
    // WriteFile takes a DWORD count, so data goes in pieces of at most 0x10000 bytes. With full
    // writes, 200000 bytes go as 65536 three times, then 3392.
    const DWORD piece = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(Handle(file), bytes, piece, &written, nullptr))
      return Failed(error);
    // A successful write that moves nothing would loop forever. It is reported as ERROR_DISK_FULL,
    // which Failed sorts as Other.
    if (written == 0) {
      SetLastError(ERROR_DISK_FULL);
      return Failed(error);
    }
    bytes += written;
    size -= written;
  }
  return true;
}

bool Flush(FileHandle file, FileError& error) {
  // A nonzero result is success; otherwise Failed turns the error into false.
  return FlushFileBuffers(Handle(file)) != 0 || Failed(error);
}

bool Close(FileHandle file, FileError& error) {
  return CloseHandle(Handle(file)) != 0 || Failed(error);
}

bool Replace(const char* from, const char* to, FileError& error) {
  // MOVEFILE_WRITE_THROUGH returns only once the move is on disk, and an existing `to` is
  // replaced.
  return MoveFileExA(from, to,
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0 ||
         Failed(error);
}

bool Remove(const char* path, FileError& error) {
  return DeleteFileA(path) != 0 || Failed(error);
}

bool OpenToRead(const char* path, FileHandle& file, FileError& error) {
  const HANDLE handle =
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Failed(error);
  file = reinterpret_cast<FileHandle>(handle);
  return true;
}

bool Read(FileHandle file, char* bytes, std::size_t size, std::size_t& got,
          FileError& error) {
  // One call reads at most 0x10000 bytes, so `got` may be less than `size`; it is 0 at end of
  // file.
  const DWORD piece = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
  DWORD read = 0;
  if (!ReadFile(Handle(file), bytes, piece, &read, nullptr))
    return Failed(error);
  got = read;
  return true;
}

// The attributes of a symbolic link or junction are its own, not those of
// what it points to.
FileKind Look(const char* path, std::uint64_t& size) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // Any failure, not only a missing name, reads as Missing. `size` is set only for a Regular file.
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data))
    return FileKind::Missing;
  if ((data.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
        FILE_ATTRIBUTE_DEVICE)) != 0)
    return FileKind::Other;
  // The size comes as two 32-bit halves: high 1 and low 16 give 4294967312.
  size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  return FileKind::Regular;
}

std::uint32_t ProcessId() { return GetCurrentProcessId(); }

void DescribeError(std::uint32_t code, char* text, std::size_t size) {
  std::snprintf(text, size, "error %lu", static_cast<unsigned long>(code));
}

}  // namespace

const FileOsCalls DefaultFileOsCalls = {
    .CreateNew = CreateNew,
    .WriteAll = WriteAll,
    .Flush = Flush,
    .ShareForReading = nullptr,
    .Close = Close,
    .Replace = Replace,
    .Remove = Remove,
    .OpenToRead = OpenToRead,
    .Read = Read,
    .Look = Look,
    .HoldStops = nullptr,
    .ReleaseStops = nullptr,
    .ProcessId = ProcessId,
    .DescribeError = DescribeError,
    .Separators = "\\/",
    .UserDatabase = nullptr,
};

// A non-const copy of the defaults, so single calls can be swapped at run time.
FileOsCalls FileOs = DefaultFileOsCalls;
