#include "quillostat/publish.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "ioarea/platform.h"
#include "quillostat/file_platform.h"

namespace {

// How many temporary names are tried before giving up: others are there
// only when somebody made them on purpose, or a publisher of the same
// process id was killed before it could remove its own.
constexpr std::uint32_t TemporaryNameTries = 100;

// A rename that a reader's open file bars (Windows) is tried this many
// times in all, this far apart.
constexpr std::uint32_t ReplaceTries = 3;
constexpr std::uint32_t ReplacePauseMilliseconds = 1000;

// The temporary name for `path` and `attempt`, in `temporary`; false when
// it does not fit.
bool TemporaryName(const char* path, std::uint32_t attempt,
                   char (&temporary)[PublishPathMax + 64]) {
  const std::size_t size = std::strlen(path);
  std::size_t folder = size;
  while (folder > 0 &&
         std::strchr(FileOs.Separators, path[folder - 1]) == nullptr)
    --folder;
  const int n =
      std::snprintf(temporary, sizeof(temporary), "%.*s.%s.%lu-%lu.tmp",
                    static_cast<int>(folder), path, path + folder,
                    static_cast<unsigned long>(FileOs.ProcessId()),
                    static_cast<unsigned long>(attempt));
  return n > 0 && static_cast<std::size_t>(n) < sizeof(temporary);
}

void Describe(const FileError& error, char (&reason)[256]) {
  FileOs.DescribeError(error.Code, reason, sizeof(reason));
}

// `parts` one after the other into `text` (PublishMessageMax bytes), cut
// where they would not fit, with a zero byte.
void Join(char* text, std::initializer_list<std::string_view> parts) {
  std::size_t at = 0;
  for (const std::string_view part : parts) {
    const std::size_t room = PublishMessageMax - 1 - at;
    const std::size_t size = part.size() < room ? part.size() : room;
    std::memcpy(text + at, part.data(), size);
    at += size;
  }
  text[at] = '\0';
}

// Holds requests to end the process for as long as it lives, so that one
// never leaves the temporary file behind.
class StopsHeld {
 public:
  StopsHeld() {
    if (FileOs.HoldStops != nullptr) FileOs.HoldStops();
  }
  ~StopsHeld() {
    if (FileOs.ReleaseStops != nullptr) FileOs.ReleaseStops();
  }
  StopsHeld(const StopsHeld&) = delete;
  StopsHeld& operator=(const StopsHeld&) = delete;
};

}  // namespace

void Unpublish(const char* path, char* said) {
  said[0] = '\0';
  FileError error;
  if (FileOs.Remove(path, error)) {
    Join(said, {"; ", path, " removed"});
  } else if (error.Kind != FileErrorKind::Missing) {
    char reason[256];
    Describe(error, reason);
    Join(said, {"; ", path, " could not be removed (", reason, ")"});
  }
}

bool PublishFile(const char* path, std::string_view bytes, char* message) {
  const StopsHeld held;
  char temporary[PublishPathMax + 64];
  char reason[256] = "";
  char said[PublishMessageMax];
  const auto fail = [&](const char* what, const char* which,
                        const FileError* error) {
    if (error != nullptr) Describe(*error, reason);
    Unpublish(path, said);
    Join(message,
         {"quillostat: ", what, " ", which, " (", reason, ")", said, "\n"});
    return false;
  };
  if (std::strlen(path) > PublishPathMax || path[0] == '\0') {
    std::snprintf(reason, sizeof(reason), "%s",
                  path[0] == '\0' ? "no file named" : "the path is too long");
    return fail("cannot publish", "the output file", nullptr);
  }
  FileHandle file = 0;
  FileError error;
  bool made = false;
  for (std::uint32_t attempt = 0; !made && attempt < TemporaryNameTries;
       ++attempt) {
    if (!TemporaryName(path, attempt, temporary)) {
      std::snprintf(reason, sizeof(reason), "the path is too long");
      return fail("cannot make a temporary file beside", path, nullptr);
    }
    made = FileOs.CreateNew(temporary, file, error);
    if (!made && error.Kind != FileErrorKind::Exists)
      return fail("cannot make", temporary, &error);
  }
  if (!made) {
    std::snprintf(reason, sizeof(reason),
                  "%lu names were taken by files that are not ours",
                  static_cast<unsigned long>(TemporaryNameTries));
    return fail("cannot make a temporary file beside", path, nullptr);
  }
  // From here on the temporary file is ours, and goes again on any failure.
  const auto fail_made = [&](const char* what, bool open) {
    Describe(error, reason);
    FileError ignored;
    if (open) static_cast<void>(FileOs.Close(file, ignored));
    static_cast<void>(FileOs.Remove(temporary, ignored));
    return fail(what, temporary, nullptr);
  };
  if (!FileOs.WriteAll(file, bytes.data(), bytes.size(), error))
    return fail_made("cannot write", true);
  if (!FileOs.Flush(file, error)) return fail_made("cannot flush", true);
  if (FileOs.ShareForReading != nullptr && !FileOs.ShareForReading(file, error))
    return fail_made("cannot make readable", true);
  if (!FileOs.Close(file, error)) return fail_made("cannot close", false);
  for (std::uint32_t tries = 1;; ++tries) {
    if (FileOs.Replace(temporary, path, error)) return true;
    if (error.Kind != FileErrorKind::Busy || tries == ReplaceTries) break;
    Os.SleepMilliseconds(ReplacePauseMilliseconds);
  }
  Describe(error, reason);
  FileError ignored;
  static_cast<void>(FileOs.Remove(temporary, ignored));
  Unpublish(path, said);
  Join(message, {"quillostat: cannot rename ", temporary, " over ", path, " (",
                 reason, ")", said, "\n"});
  return false;
}

bool PublishedSizeIs(const char* path, std::uint64_t size) {
  std::uint64_t found = 0;
  return FileOs.Look(path, found) == FileKind::Regular && found == size;
}
