#include "sim/process.h"

#include <cerrno>
#include <cstring>

#include "ioarea/file_trust.h"

namespace sim {

std::FILE* OpenOutputFile(const std::string& path, bool append,
                          std::string& error) {
  const std::string name = "'" + path + "'";
  std::FILE* file = SimOs.OpenOutput(path.c_str(), append);
  if (file == nullptr) {
    // Say what is there, when that is why (a FIFO without a reader, a
    // socket, a directory fail with errors of their own).
    const int open_errno = errno;
    PathKind kind = PathKind::RegularFile;
    const bool described =
        SimOs.DescribePath != nullptr && SimOs.DescribePath(path.c_str(), kind);
    if (described && kind == PathKind::Link) {
      error = name + " is a symbolic link, which is not followed";
    } else if (described && kind == PathKind::Other) {
      error = name + " is not a regular file";
    } else {
      error = "cannot open " + name + ": " + std::strerror(open_errno);
    }
    return nullptr;
  }
  // Facts the system does not give are not checked.
  SectionFacts facts;
  if (SimOs.DescribeFile != nullptr && !SimOs.DescribeFile(file, facts)) {
    error = SimOs.DescribeFailure("fstat(" + name + ")", SimOs.LastError());
  } else if (const FileTrust trust = JudgeFile(facts, {false, {}}).Trust;
             trust != FileTrust::Trusted) {
    // Only the caller's own files: the stand-in writes into them, and into
    // nobody else's, root's included.
    error =
        name + (trust == FileTrust::NotRegularFile ? " is not a regular file"
                : trust == FileTrust::OtherOwner
                    ? " belongs to another user"
                    : " has more than one name (hard links)");
  } else if (SimOs.MakeBlocking != nullptr && !SimOs.MakeBlocking(file)) {
    error = SimOs.DescribeFailure("fcntl(" + name + ")", SimOs.LastError());
  } else if (!append && SimOs.EmptyFile != nullptr && !SimOs.EmptyFile(file)) {
    error =
        SimOs.DescribeFailure("ftruncate(" + name + ", 0)", SimOs.LastError());
  } else {
    return file;
  }
  std::fclose(file);
  return nullptr;
}

bool WriteStandardOutput(const char* bytes, std::size_t size,
                         std::string& error) {
  const ConsoleStatus status = Os.WriteOutput(bytes, size);
  if (status == 0) return true;
  error = SimOs.DescribeFailure(
      std::string(SimOs.WriteCall) + "(standard output)", status);
  return false;
}

bool StartStdinWatch(std::string& error) {
  return SimOs.StartStdinWatch == nullptr || SimOs.StartStdinWatch(error);
}

SizeRequest TakeSizeRequest() {
  return SimOs.TakeSizeRequest == nullptr ? SizeRequest::None
                                          : SimOs.TakeSizeRequest();
}

}  // namespace sim
