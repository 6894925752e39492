// The platform layer for real: the fault guard on pages made inaccessible,
// the error messages, and (POSIX) attaching to real shared memory objects.
#include "ioarea/platform.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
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

// The names InitPlatform leaves unloaded must really behave as the C locale
// does for everything QuilloU asks of a locale.
TEST(LocaleTest, NamesTakenForTheCLocaleBehaveAsIt) {
  int c_lower[256];
  for (int b = 0; b < 256; ++b) c_lower[b] = std::tolower(b);
  int checked = 0;
  for (const char* name : CLocaleNames) {
    ASSERT_TRUE(NamesTheCLocale(name)) << name;
    if (std::setlocale(LC_ALL, name) == nullptr) continue;
    ++checked;
    for (int b = 0; b < 256; ++b)
      EXPECT_EQ(std::tolower(b), c_lower[b]) << name << " byte " << b;
    EXPECT_EQ(ReadDecimalSeparator(), '.') << name;
  }
  std::setlocale(LC_ALL, "C");
  EXPECT_GE(checked, 3);
  for (const char* name : {"", "c", "de_DE.UTF-8", "C.UTF-8@euro", "en_US"})
    EXPECT_FALSE(NamesTheCLocale(name)) << '"' << name << '"';
}

// The environment decides as setlocale(LC_ALL, "") would: LC_ALL, then the
// category's variable, then LANG; empty values do not count.
TEST(LocaleTest, InitPlatformTakesEachCategoryByTheEnvironmentsPrecedence) {
  const struct {
    const char* All;
    const char* Ctype;
    const char* Numeric;
    const char* Lang;
    char Separator;
    const char* CtypeName;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, '.', "C"},
      {nullptr, nullptr, nullptr, "C.UTF-8", '.', "C"},
      {nullptr, nullptr, nullptr, "de_DE.UTF-8", ',', "de_DE.UTF-8"},
      {"de_DE.UTF-8", nullptr, nullptr, "C", ',', "de_DE.UTF-8"},
      {"C", nullptr, "de_DE.UTF-8", "de_DE.UTF-8", '.', "C"},
      {"", nullptr, nullptr, "de_DE.UTF-8", ',', "de_DE.UTF-8"},
      {nullptr, nullptr, "de_DE.UTF-8", "C.UTF-8", ',', "C"},
      {nullptr, "tr_TR.ISO-8859-9", "C", "de_DE.UTF-8", '.', "tr_TR.ISO-8859-9"},
      {nullptr, "", "", "de_DE.UTF-8", ',', "de_DE.UTF-8"},
  };
  const char* variables[] = {"LC_ALL", "LC_CTYPE", "LC_NUMERIC", "LANG"};
  std::string saved[4];
  bool was_set[4];
  for (int v = 0; v < 4; ++v) {
    const char* value = std::getenv(variables[v]);
    was_set[v] = value != nullptr;
    if (was_set[v]) saved[v] = value;
  }
  int row = 0;
  for (const auto& c : cases) {
    const char* values[] = {c.All, c.Ctype, c.Numeric, c.Lang};
    for (int v = 0; v < 4; ++v) {
      if (values[v] == nullptr)
        unsetenv(variables[v]);
      else
        setenv(variables[v], values[v], 1);
    }
    std::setlocale(LC_ALL, "C");
    InitPlatform();
    EXPECT_EQ(ReadDecimalSeparator(), c.Separator) << "row " << row;
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), c.CtypeName) << "row " << row;
    ++row;
  }
  for (int v = 0; v < 4; ++v) {
    if (was_set[v])
      setenv(variables[v], saved[v].c_str(), 1);
    else
      unsetenv(variables[v]);
  }
  std::setlocale(LC_ALL, "C");
}

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// A real object of this test process's own, under a name no manager uses, so
// the test never meets (or removes) a running manager's object.
class PosixObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitPlatform();
    name_ = "quillou-unit-test-" + std::to_string(getpid());
    path_ = "/" + name_;
  }
  void Create(off_t size, mode_t mode) {
    const int fd = shm_open(path_.c_str(), O_CREAT | O_EXCL | O_RDWR, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
  }
  void TearDown() override { shm_unlink(path_.c_str()); }
  const char* Name() const { return name_.c_str(); }

 private:
  std::string name_;
  std::string path_;
};

TEST_F(PosixObjectTest, ShortObjectIsRefusedAndItsDescriptorClosed) {
  Create(IoAreaSize - 1, 0600);
  const std::size_t before = OpenDescriptors();
  for (const AccessAttempt& attempt : AccessAttempts) {
    SectionHandle handle = 7;
    void* view = &handle;
    EXPECT_FALSE(TryMapIoArea(Name(), attempt.DesiredAccess, handle, view));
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
    ASSERT_TRUE(TryMapIoArea(Name(), attempt.DesiredAccess, handle, view));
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
  SectionHandle handle = 0;
  void* view = nullptr;
  EXPECT_FALSE(TryMapIoArea(Name(), FileMapRead, handle, view));
}
#endif

}  // namespace
