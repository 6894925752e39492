// The platform layer for real: the fault guard on pages made inaccessible,
// the error messages, and (POSIX) attaching to real shared memory objects.
#include "ioarea/platform.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "tests/fake_system.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

class CopyPrimitiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitPlatform();
    std::memset(pages.Page(0), 'a', pages.size);
    std::memset(pages.Page(1), 'b', pages.size);
  }
  void TearDown() override { pages.Protect(1, true, true); }
  TestPages pages{2};
};

TEST_F(CopyPrimitiveTest, CopiesWhenTheMemoryIsThere) {
  char out[8] = {};
  ASSERT_TRUE(CopyFromView(out, pages.Page(1) - 4, 8));
  EXPECT_EQ(std::string(out, 8), "aaaabbbb");
  ASSERT_TRUE(CopyToView(pages.Page(1) - 2, "xyzw", 4));
  EXPECT_EQ(std::string(pages.Page(1) - 2, 4), "xyzw");
}

TEST_F(CopyPrimitiveTest, ReadOfAnInaccessiblePageFailsAndTheNextCopyWorks) {
  pages.Protect(1, false, false);
  char out[8] = {};
  EXPECT_FALSE(CopyFromView(out, pages.Page(1), 8));
  EXPECT_FALSE(CopyFromView(out, pages.Page(1) - 4, 8));  // faults half-way
  ASSERT_TRUE(CopyFromView(out, pages.Page(0), 8));
  EXPECT_EQ(std::string(out, 8), "aaaaaaaa");
  pages.Protect(1, true, true);
  EXPECT_TRUE(CopyFromView(out, pages.Page(1), 8));
}

TEST_F(CopyPrimitiveTest, WriteToAReadOnlyPageFailsWithoutChangingIt) {
  pages.Protect(1, true, false);
  EXPECT_FALSE(CopyToView(pages.Page(1), "12345678", 8));
  EXPECT_EQ(std::string(pages.Page(1), 8), "bbbbbbbb");
  char out[4] = {};
  EXPECT_TRUE(CopyFromView(out, pages.Page(1), 4));  // reading still works
  EXPECT_EQ(std::string(out, 4), "bbbb");
}

TEST_F(CopyPrimitiveTest, ManyFaultsInARowAreAllCaught) {
  pages.Protect(1, false, false);
  char out[1] = {};
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(CopyFromView(out, pages.Page(1) + i, 1));
}

// A fault that is not on the memory a primitive is copying is not the
// guard's business: the process dies as it would without it.
TEST_F(CopyPrimitiveTest, FaultsElsewhereStillKillTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  pages.Protect(1, false, false);
  volatile char* elsewhere = pages.Page(1);
  EXPECT_DEATH(
      {
        InitPlatform();
        *elsewhere = 'x';
      },
      "");
}

TEST(ConsoleErrorMessageTest, MessagesOfTheReport) {
  const struct {
    ConsoleStatus Status;
    const char* Message;
  } cases[] = {
#ifdef _WIN32
      {2, "Datei nicht gefunden"},
      {3, "Ung\xFCltiger Dateiname"},
      {4, "Zu viele ge\xF6" "ffnete Dateien"},
      {5, "Dateizugriff verweigert"},
      {100, "Versuch hinter dem Dateiende zu lesen"},
      {101, "Zu wenig Speicherplatz"},
      {106, "Ung\xFCltige numerische Eingabe"},
      {109, "E/A-Fehler 109"},
      {232, "E/A-Fehler 232"},
#else
      {ENOENT, "Datei nicht gefunden"},
      {ENAMETOOLONG, "Ung\u00fcltiger Dateiname"},
      {EMFILE, "Zu viele ge\u00f6ffnete Dateien"},
      {ENFILE, "Zu viele ge\u00f6ffnete Dateien"},
      {EACCES, "Dateizugriff verweigert"},
      {EPERM, "Dateizugriff verweigert"},
      {ENOSPC, "Zu wenig Speicherplatz"},
      {EDQUOT, "Zu wenig Speicherplatz"},
      {EFBIG, "Zu wenig Speicherplatz"},
      {EIO, "E/A-Fehler 5"},  // not "access denied", though its number is 5
      {EPIPE, "E/A-Fehler 32"},
      {EBADF, "E/A-Fehler 9"},
#endif
  };
  for (const auto& c : cases) {
    char message[128];
    ConsoleErrorMessage(c.Status, message, sizeof(message));
    EXPECT_STREQ(message, c.Message) << c.Status;
  }
}

#ifdef _WIN32
// Wine's default code pages: 1252 for ANSI, 437 for OEM.
TEST(LowerCaseTest, AnsiLettersGoThroughTheCodePage) {
  char text[] = "QUIT\xC4";  // A with diaeresis in code page 1252
  LowerCaseBytes(text, 5);
  EXPECT_EQ(std::string(text), "quit\xE4");
}

TEST(FailureReportTest, ReportIsConvertedToTheOemCodePage) {
  const char report[] = "Ung\xFCltiger Dateiname.";
  char out[sizeof(report)] = {};
  ASSERT_EQ(ConvertFailureReport(report, sizeof(report) - 1, out),
            sizeof(report) - 1);
  EXPECT_EQ(std::string(out), "Ung\x81ltiger Dateiname.");
}
#endif

#ifndef _WIN32
TEST(LowerCaseTest, AsciiLettersAlwaysMapToAscii) {
  ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.ISO-8859-9"), nullptr);
  char text[] = "QUIT\xDD";  // and a capital dotted I
  LowerCaseBytes(text, 5);
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(std::string(text, 4), "quit");
  EXPECT_EQ(static_cast<unsigned char>(text[4]), 'i');  // the locale's own mapping
}

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// A real object under the local name, created by this test process.
class PosixObjectTest : public ::testing::Test {
 protected:
  void SetUp() override { InitPlatform(); }
  void Create(off_t size, mode_t mode) {
    shm_unlink("/QUILLO_IO");
    const int fd = shm_open("/QUILLO_IO", O_CREAT | O_EXCL | O_RDWR, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
  }
  void TearDown() override { shm_unlink("/QUILLO_IO"); }
};

TEST_F(PosixObjectTest, ShortObjectIsRefusedAndItsDescriptorClosed) {
  Create(IoAreaSize - 1, 0600);
  const std::size_t before = OpenDescriptors();
  for (const AccessAttempt& attempt : AccessAttempts) {
    SectionHandle handle = 7;
    void* view = &handle;
    EXPECT_FALSE(TryMapIoArea("QUILLO_IO", attempt.DesiredAccess, handle, view));
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(view, nullptr);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(PosixObjectTest, OwnObjectMapsWithEveryRightAndReleasesCleanly) {
  Create(IoAreaSize, 0600);
  const std::size_t before = OpenDescriptors();
  for (const AccessAttempt& attempt : AccessAttempts) {
    SectionHandle handle = 0;
    void* view = nullptr;
    ASSERT_TRUE(TryMapIoArea("QUILLO_IO", attempt.DesiredAccess, handle, view));
    char first = 1;
    EXPECT_TRUE(CopyFromView(&first, view, 1));
    EXPECT_EQ(first, 0);
    // Only a view mapped for writing takes a write.
    EXPECT_EQ(CopyToView(static_cast<char*>(view) + 20, "x", 1),
              attempt.Mode != AccessMode::Read);
    CloseIoArea(handle, view);
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

TEST_F(PosixObjectTest, MissingObjectFailsEveryAttempt) {
  shm_unlink("/QUILLO_IO");
  SectionHandle handle = 0;
  void* view = nullptr;
  EXPECT_FALSE(TryMapIoArea("QUILLO_IO", FileMapRead, handle, view));
}
#endif

}  // namespace
