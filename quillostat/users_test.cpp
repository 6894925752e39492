// --owner's user, looked up in a user database the test plays, read in
// pieces of every size, with each raw call made to fail in turn; and in the
// system's own where it has one.
#include "quillostat/users.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "quillostat/file_platform.h"

namespace {

// The database the fake calls serve, how many bytes one read gives at most,
// and which call fails (1: the first; 0: none).
std::string database;
std::size_t piece = 4096;
std::size_t read_at = 0;
std::size_t fail_at = 0;
std::vector<std::string> calls;
int open_files = 0;

bool Fails(const std::string& call, FileError& error) {
  calls.push_back(call);
  if (calls.size() != fail_at) return false;
  error = FileError{FileErrorKind::Other, 13};
  return true;
}

bool FakeOpenToRead(const char* path, FileHandle& file, FileError& error) {
  if (Fails(std::string("open ") + path, error)) return false;
  ++open_files;
  file = 7;
  read_at = 0;
  return true;
}

bool FakeRead(FileHandle /*file*/, char* bytes, std::size_t size,
              std::size_t& got, FileError& error) {
  if (Fails("read", error)) return false;
  got = std::min({size, piece, database.size() - read_at});
  std::memcpy(bytes, database.data() + read_at, got);
  read_at += got;
  return true;
}

bool FakeClose(FileHandle /*file*/, FileError& error) {
  calls.push_back("close");
  --open_files;
  static_cast<void>(error);
  return true;
}

void FakeDescribe(std::uint32_t code, char* text, std::size_t size) {
  std::snprintf(text, size, "error %lu", static_cast<unsigned long>(code));
}

class UsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileOs.OpenToRead = FakeOpenToRead;
    FileOs.Read = FakeRead;
    FileOs.Close = FakeClose;
    FileOs.DescribeError = FakeDescribe;
    FileOs.UserDatabase = "/etc/passwd";
    calls.clear();
    fail_at = 0;
    open_files = 0;
  }
  void TearDown() override { FileOs = DefaultFileOsCalls; }
};

// A name matches whole, as the first field of its line, never as the
// beginning of another name or across a ':'; the first line of a name
// wins; a line too long to keep is judged by its beginning; the last line
// needs no line end; an id that is no 32-bit number is no user.
TEST_F(UsersTest, FindsAUserByItsWholeNameWhateverTheReadsGive) {
  database = std::string("root:x:0:0:root:/root:/bin/bash\n") + "+::::::\n" +
             "-quillo::::::\n" +
             "quillo:x:998:998:Quillo:/nonexistent:/usr/sbin/nologin\n" +
             "quillo:x:999:999:second:/:/bin/sh\n" +
             "long:x:1001:1001:" + std::string(5000, 'g') +
             ":/home/long:/bin/sh\n" + "big:x:4294967296:1:::\n" +
             "neg:x:-1:1:::\n" + "last:x:4294967295:1:::";
  const struct {
    const char* Name;
    UserLookup Expected;
    std::uint64_t User;
  } cases[] = {
      {"root", UserLookup::Found, 0},
      {"roo", UserLookup::Unknown, 0},
      {"rootx", UserLookup::Unknown, 0},
      {"root:x", UserLookup::Unknown, 0},
      {"0", UserLookup::Unknown, 0},
      {"+", UserLookup::Unknown, 0},
      {"quillo", UserLookup::Found, 998},
      {"long", UserLookup::Found, 1001},
      {"big", UserLookup::Unknown, 0},
      {"neg", UserLookup::Unknown, 0},
      {"last", UserLookup::Found, 4294967295u},
      {"", UserLookup::Unknown, 0},
  };
  for (const std::size_t size :
       {std::size_t{1}, std::size_t{7}, std::size_t{511}, std::size_t{4096}}) {
    piece = size;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + " in reads of " +
                   std::to_string(size));
      std::uint64_t user = 12345;
      char reason[UserLookupReasonMax] = {};
      EXPECT_EQ(LookUpUser(c.Name, user, reason), c.Expected);
      EXPECT_EQ(user, c.Expected == UserLookup::Found ? c.User : 12345u);
      EXPECT_STREQ(reason, "");
      EXPECT_EQ(open_files, 0);
    }
  }
}

// The open, and each read of a lookup, failing in turn: Failed with the
// file and the system's words, and the file closed.
TEST_F(UsersTest, EachCallFailingIsAFailureThatSaysWhy) {
  database = "a:x:1:1:::\nb:x:2:2:::\nc:x:3:3:::\n";
  piece = 11;
  std::uint64_t user = 0;
  char reason[UserLookupReasonMax] = {};
  ASSERT_EQ(LookUpUser("nobody-here", user, reason), UserLookup::Unknown);
  const std::size_t count = calls.size() - 1;  // all but the close
  ASSERT_GE(count, 4u);
  for (std::size_t n = 1; n <= count; ++n) {
    SCOPED_TRACE("failing " + calls[n - 1]);
    calls.clear();
    fail_at = n;
    char said[UserLookupReasonMax] = {};
    EXPECT_EQ(LookUpUser("nobody-here", user, said), UserLookup::Failed);
    EXPECT_STREQ(said, "/etc/passwd: error 13");
    EXPECT_EQ(open_files, 0);
  }
}

#ifndef _WIN32
// The system's own database, read through the real calls.
TEST(SystemUsersTest, RootIsUserZero) {
  std::uint64_t user = 12345;
  char reason[UserLookupReasonMax] = {};
  EXPECT_EQ(LookUpUser("root", user, reason), UserLookup::Found);
  EXPECT_EQ(user, 0u);
  EXPECT_EQ(LookUpUser("no-such-user-here", user, reason), UserLookup::Unknown);
  EXPECT_STREQ(reason, "");
}
#endif

}  // namespace
