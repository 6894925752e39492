#include "quillostat/users.h"

#include <cstdio>

#include "quillostat/file_platform.h"

namespace {

// The largest user id: 32 bits on every system that has owners.
constexpr std::uint64_t UserIdMax = 0xFFFFFFFFu;

// How much is read at a time, and how much of a line is kept: a longer one
// is judged by its beginning, which holds the name and the id.
constexpr std::size_t ChunkSize = 4096;
constexpr std::size_t LineKept = 512;

void Say(char* reason, const FileError& error) {
  char words[96];
  FileOs.DescribeError(error.Code, words, sizeof(words));
  std::snprintf(reason, UserLookupReasonMax, "%s: %s", FileOs.UserDatabase,
                words);
}

}  // namespace

bool UserOfLine(std::string_view line, std::string_view name,
                std::uint64_t& user) {
  // A name with a ':' would take the next field for part of it.
  if (name.empty() || name.find(':') != std::string_view::npos ||
      !line.starts_with(name) || line.size() <= name.size() ||
      line[name.size()] != ':')
    return false;
  line.remove_prefix(name.size() + 1);
  const std::size_t password_end = line.find(':');
  if (password_end == std::string_view::npos) return false;
  line.remove_prefix(password_end + 1);
  const std::string_view id = line.substr(0, line.find(':'));
  if (id.empty() || id.size() > 10) return false;
  std::uint64_t value = 0;
  for (const char c : id) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UserIdMax) return false;
  user = value;
  return true;
}

// Read line by line through a fixed buffer. NIS's "+" and "-" lines name no
// user of their own and never match a real name.
UserLookup LookUpUser(const char* name, std::uint64_t& user, char* reason) {
  FileHandle file = 0;
  FileError error;
  if (!FileOs.OpenToRead(FileOs.UserDatabase, file, error)) {
    Say(reason, error);
    return UserLookup::Failed;
  }
  const std::string_view wanted(name);
  char chunk[ChunkSize];
  char line[LineKept];
  std::size_t length = 0;
  UserLookup result = UserLookup::Unknown;
  for (bool more = true; more && result == UserLookup::Unknown;) {
    std::size_t got = 0;
    if (!FileOs.Read(file, chunk, sizeof(chunk), got, error)) {
      Say(reason, error);
      result = UserLookup::Failed;
      break;
    }
    // The end of the file ends its last line too.
    more = got > 0;
    if (!more) chunk[got++] = '\n';
    for (std::size_t i = 0; i < got; ++i) {
      if (chunk[i] != '\n') {
        if (length < sizeof(line)) line[length++] = chunk[i];
        continue;
      }
      if (UserOfLine({line, length}, wanted, user)) {
        result = UserLookup::Found;
        break;
      }
      length = 0;
    }
  }
  FileError ignored;
  static_cast<void>(FileOs.Close(file, ignored));
  return result;
}
