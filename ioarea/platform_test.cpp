// The platform layer for real: the fault guard on pages made inaccessible,
// the error messages, the locale's lower-casing and separator, (Windows) the
// end of a real pipe, and (POSIX) attaching to real shared memory objects.
// A test that changes the locale or the environment puts back what it found.
#include "ioarea/platform.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/console.h"
#include "ioarea/attach.h"
#include "ioarea/platform_backend.h"
#include "tests/fake_system.h"
#include "tests/record.h"

#ifdef _WIN32
#include <windows.h>
#endif

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "tests/private_shm.h"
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
  for (int i = 0; i < 1000; ++i)
    ASSERT_FALSE(CopyFromView(out, pages.Page(1) + i, 1));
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
      {3, "Ung\u00fcltiger Dateiname"},
      {4, "Zu viele ge\u00f6ffnete Dateien"},
      {5, "Dateizugriff verweigert"},
      {100, "Versuch hinter dem Dateiende zu lesen"},
      {101, "Zu wenig Speicherplatz"},
      {106, "Ung\u00fcltige numerische Eingabe"},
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
    DefaultOsCalls.ConsoleErrorMessage(c.Status, message, sizeof(message));
    EXPECT_STREQ(message, c.Message) << c.Status;
  }
}

#ifdef _WIN32
// Wine's default code pages: 1252 for ANSI, 437 for OEM.
// The masks OpenFileMappingA and MapViewOfFile have always been given for
// each right; a manager's section grants by them.
TEST(SectionRightsTest, EachRightIsItsFileMapMask) {
  EXPECT_EQ(backend::DesiredAccess(AccessMode::All), 0x000F001Fu);
  EXPECT_EQ(backend::DesiredAccess(AccessMode::Write), 0x00000002u);
  EXPECT_EQ(backend::DesiredAccess(AccessMode::Read), 0x00000004u);
}

// A real section of this process's own, under a name nobody else uses: each
// right attaches it, and a name with nothing behind it is "not there".
TEST(SectionRightsTest, RealSectionAttachesWithEveryRight) {
  const std::string name =
      "quillou-unit-test-" + std::to_string(GetCurrentProcessId());
  HANDLE section =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                         IoAreaSize, name.c_str());
  ASSERT_NE(section, nullptr);
  for (const AccessMode mode : AccessOrder) {
    SectionHandle handle = 0;
    void* view = nullptr;
    const AttachVerdict verdict = AttachWith(name.c_str(), mode, handle, view);
    EXPECT_EQ(verdict.Reason, AttachReason::Attached) << AccessModeName(mode);
    CloseIoArea(handle, view);
  }
  CloseHandle(section);
  SectionHandle handle = 0;
  void* view = nullptr;
  const AttachVerdict missing =
      AttachWith(name.c_str(), AccessMode::Read, handle, view);
  EXPECT_EQ(missing.Reason, AttachReason::NotThere);
  EXPECT_EQ(missing.Detail, 2u);  // ERROR_FILE_NOT_FOUND
}

TEST(LowerCaseTest, AnsiLettersGoThroughTheCodePage) {
  char text[] = "QUIT\xC4";  // A with diaeresis in code page 1252
  DefaultOsCalls.LowerCaseBytes(text, 5);
  EXPECT_EQ(std::string(text), "quit\xE4");
}

TEST(FailureReportTest, ReportIsConvertedToTheOemCodePage) {
  const std::string report = "Ung\u00fcltiger Dateiname.";
  std::string out(report.size(), '\0');
  out.resize(DefaultOsCalls.ConvertFailureReport(report.data(), report.size(),
                                                 out.data()));
  EXPECT_EQ(out, "Ung\x81ltiger Dateiname.");
}

// The report's characters, not its bytes, decide what the console shows: the
// same report on a Western and on a Cyrillic system, whose ANSI code page
// (1251) would have made "Ung\xFCltiger" read as "Ung\u044cltiger".
TEST(FailureReportTest, EveryOemCodePageGetsTheReportsCharacters) {
  const std::string report =
      "Exception EInOutError in Modul "
      "\u043a\u0432\u0438\u043b\u043b\u043e\u0443.exe bei 0000ABCD.\r\n"
      "Ung\u00fcltiger Dateiname; ge\u00f6ffnet.\r\n\r\n";
  const struct {
    unsigned CodePage;
    std::string Bytes;
  } cases[] = {
      // Western European DOS: u and o umlaut; Cyrillic has no place there.
      {850,
       "Exception EInOutError in Modul ???????.exe bei 0000ABCD.\r\n"
       "Ung\x81ltiger Dateiname; ge\x94"
       "ffnet.\r\n\r\n"},
      // Russian DOS: the Cyrillic name as it is, the umlauts' best fit.
      {866,
       "Exception EInOutError in Modul \xAA\xA2\xA8\xAB\xAB\xAE\xE3.exe bei "
       "0000ABCD.\r\n"
       "Ungultiger Dateiname; geoffnet.\r\n\r\n"},
  };
  for (const auto& c : cases) {
    std::string out(report.size(), '\0');
    out.resize(backend::ConvertUtf8ToCodePage(c.CodePage, report.data(),
                                              report.size(), out.data()));
    EXPECT_EQ(out, c.Bytes) << "code page " << c.CodePage;
  }
}

// The thread's locale for the life of the object, then the one it had.
class ScopedThreadLocale {
 public:
  explicit ScopedThreadLocale(LCID locale) : saved_(GetThreadLocale()) {
    SetThreadLocale(locale);
  }
  ~ScopedThreadLocale() { SetThreadLocale(saved_); }
  ScopedThreadLocale(const ScopedThreadLocale&) = delete;
  ScopedThreadLocale& operator=(const ScopedThreadLocale&) = delete;

 private:
  const LCID saved_;
};

LCID Locale(WORD language, WORD sublanguage) {
  return MAKELCID(MAKELANGID(language, sublanguage), SORT_DEFAULT);
}

// The separator comes from the thread's locale, which starts as the user's
// regional settings.
TEST(DecimalSeparatorTest, IsTheThreadLocales) {
  const struct {
    const char* Name;
    LCID Locale;
    char Separator;
  } cases[] = {
      {"German (Germany)", Locale(LANG_GERMAN, SUBLANG_GERMAN), ','},
      {"French (France)", Locale(LANG_FRENCH, SUBLANG_FRENCH), ','},
      {"English (United States)", Locale(LANG_ENGLISH, SUBLANG_ENGLISH_US),
       '.'},
  };
  for (const auto& c : cases) {
    ScopedThreadLocale locale(c.Locale);
    ASSERT_EQ(GetThreadLocale(), c.Locale) << c.Name;
    EXPECT_EQ(DefaultOsCalls.ReadDecimalSeparator(), c.Separator) << c.Name;
  }
}

// The standard handle `which` for the life of the object, then the one it had.
class ScopedStdHandle {
 public:
  ScopedStdHandle(DWORD which, HANDLE handle)
      : which_(which), saved_(GetStdHandle(which)) {
    SetStdHandle(which, handle);
  }
  ~ScopedStdHandle() { SetStdHandle(which_, saved_); }
  ScopedStdHandle(const ScopedStdHandle&) = delete;
  ScopedStdHandle& operator=(const ScopedStdHandle&) = delete;

 private:
  const DWORD which_;
  const HANDLE saved_;
};

// An anonymous pipe holding `bytes`, its writer closed: what a program at
// the end of "type cmds.txt | quillou" leaves. Returns the reading end.
HANDLE PipeWithWriterGone(const std::string& bytes) {
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  if (!CreatePipe(&reader, &writer, nullptr, 0x10000)) return nullptr;
  DWORD written = 0;
  const bool wrote =
      bytes.empty() ||
      (WriteFile(writer, bytes.data(), static_cast<DWORD>(bytes.size()),
                 &written, nullptr) &&
       written == bytes.size());
  CloseHandle(writer);
  if (!wrote) {
    CloseHandle(reader);
    return nullptr;
  }
  return reader;
}

// Windows ends piped input with a failed read, ERROR_BROKEN_PIPE, once the
// writer has gone and its bytes are read; the back end must take that for
// the end of input, after every byte.
TEST(PipeEndTest, BytesArriveThenTheBrokenPipeIsTheEndOfInput) {
  {
    // What the system reports, so the cases below meet that branch.
    const HANDLE pipe = PipeWithWriterGone("");
    ASSERT_NE(pipe, nullptr);
    char byte = 0;
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(pipe, &byte, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    CloseHandle(pipe);
  }
  std::string many(3000, '\0');
  for (std::size_t i = 0; i < many.size(); ++i)
    many[i] = i % 50 == 49 ? '\n' : static_cast<char>('a' + i % 26);
  for (const std::string& input :
       {std::string(), std::string("QUIT\r\n"), std::string("STAT"), many}) {
    SCOPED_TRACE(input.size() < 10 ? input : "3000 bytes");
    const HANDLE pipe = PipeWithWriterGone(input);
    ASSERT_NE(pipe, nullptr);
    std::string received;
    ConsoleStatus status = 0;
    std::size_t got = 0;
    int reads = 0;
    {
      ScopedStdHandle standard_input(STD_INPUT_HANDLE, pipe);
      char buffer[1024];
      do {
        status = DefaultOsCalls.ReadInput(buffer, sizeof(buffer), got);
        received.append(buffer, status == 0 ? got : 0);
      } while (status == 0 && got > 0 && ++reads < 100);
    }
    CloseHandle(pipe);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(received, input);
  }
}

// An empty pipe whose writer is still there has not ended; once the writer
// has gone, it has.
TEST(PipeEndTest, PipeWriterGoneOnlyOnceTheWriterHasClosed) {
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
  EXPECT_FALSE(PipeWriterGone(reader));
  CloseHandle(writer);
  EXPECT_TRUE(PipeWriterGone(reader));
  CloseHandle(reader);
}

// The whole console on the real back end: a blank line through such a pipe,
// then its end, and QuilloU ends as after QUIT, with exit code 0.
TEST(PipeEndTest, ConsoleExitsWithZeroAtTheEndOfAPipe) {
  const HANDLE input = PipeWithWriterGone("\r\n");
  ASSERT_NE(input, nullptr);
  HANDLE output_reader = nullptr;
  HANDLE output_writer = nullptr;
  // Room for all QuilloU prints, read only after it has ended.
  ASSERT_TRUE(CreatePipe(&output_reader, &output_writer, nullptr, 0x10000));
  int exit_code = -1;
  {
    ScopedStdHandle standard_input(STD_INPUT_HANDLE, input);
    ScopedStdHandle standard_output(STD_OUTPUT_HANDLE, output_writer);
    exit_code = RunQuillou();
  }
  CloseHandle(output_writer);
  CloseHandle(input);
  std::string printed;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(output_reader, buffer, sizeof(buffer), &n, nullptr) && n > 0)
    printed.append(buffer, n);
  CloseHandle(output_reader);
  EXPECT_EQ(exit_code, 0);
  // A stand-in manager of another test may be running: any access will do.
  const std::string turns = "> \r\n> \r\n";
  bool matched = false;
  for (AccessMode mode :
       {AccessMode::None, AccessMode::Read, AccessMode::Write, AccessMode::All})
    matched = matched || printed == StartupText(mode) + turns;
  EXPECT_TRUE(matched) << printed;
}
#endif

#ifndef _WIN32
// The process's locale for the life of the object, then the one it had.
class ScopedLocale {
 public:
  ScopedLocale() : saved_(std::setlocale(LC_ALL, nullptr)) {}
  ~ScopedLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

 private:
  const std::string saved_;
};

TEST(LowerCaseTest, AsciiLettersAlwaysMapToAscii) {
  ScopedLocale restore;
  ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.ISO-8859-9"), nullptr);
  char text[] = "QUIT\xDD";  // and a capital dotted I
  DefaultOsCalls.LowerCaseBytes(text, 5);
  EXPECT_EQ(std::string(text, 4), "quit");
  EXPECT_EQ(static_cast<unsigned char>(text[4]),
            'i');  // the locale's own mapping
}

// The separator is the locale's decimal point when that is one byte.
TEST(DecimalSeparatorTest, IsTheLocalesSingleByteDecimalPoint) {
  const struct {
    const char* Locale;
    char Separator;
  } cases[] = {
      {"de_DE.UTF-8", ','}, {"tr_TR.ISO-8859-9", ','},
      {"ps_AF.UTF-8", '.'},  // its decimal point is two bytes
      {"en_US.UTF-8", '.'}, {"C", '.'},
  };
  ScopedLocale restore;
  for (const auto& c : cases) {
    ASSERT_NE(std::setlocale(LC_ALL, c.Locale), nullptr) << c.Locale;
    EXPECT_EQ(DefaultOsCalls.ReadDecimalSeparator(), c.Separator) << c.Locale;
  }
}

// The names InitPlatform leaves unloaded must really behave as the C locale
// does for everything QuilloU asks of a locale.
TEST(LocaleTest, NamesTakenForTheCLocaleBehaveAsIt) {
  ScopedLocale restore;
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  int c_lower[256];
  for (int b = 0; b < 256; ++b) c_lower[b] = std::tolower(b);
  int checked = 0;
  for (const char* name : backend::CLocaleNames) {
    ASSERT_TRUE(backend::NamesTheCLocale(name)) << name;
    if (std::setlocale(LC_ALL, name) == nullptr) continue;
    ++checked;
    for (int b = 0; b < 256; ++b)
      EXPECT_EQ(std::tolower(b), c_lower[b]) << name << " byte " << b;
    EXPECT_EQ(DefaultOsCalls.ReadDecimalSeparator(), '.') << name;
  }
  EXPECT_GE(checked, 3);
  for (const char* name : {"", "c", "de_DE.UTF-8", "C.UTF-8@euro", "en_US"})
    EXPECT_FALSE(backend::NamesTheCLocale(name)) << '"' << name << '"';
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
      {nullptr, "tr_TR.ISO-8859-9", "C", "de_DE.UTF-8", '.',
       "tr_TR.ISO-8859-9"},
      {nullptr, "", "", "de_DE.UTF-8", ',', "de_DE.UTF-8"},
  };
  const char* variables[] = {"LC_ALL", "LC_CTYPE", "LC_NUMERIC", "LANG"};
  ScopedLocale restore;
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
    EXPECT_EQ(DefaultOsCalls.ReadDecimalSeparator(), c.Separator)
        << "row " << row;
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), c.CtypeName)
        << "row " << row;
    ++row;
  }
  for (int v = 0; v < 4; ++v) {
    if (was_set[v])
      setenv(variables[v], saved[v].c_str(), 1);
    else
      unsetenv(variables[v]);
  }
}

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// The tests below create real objects in /dev/shm. They run only where
// tests/in_private_shm.sh has put them, in a /dev/shm of their own (CTest's
// unit_tests.shared_memory), so they can neither meet nor leave anything in
// the machine's own.

#define QUILLOU_SKIP_OUTSIDE_PRIVATE_SHM()                    \
  if (!InPrivateShm())                                        \
  GTEST_SKIP() << "creates objects in /dev/shm: run through " \
                  "tests/in_private_shm.sh (CTest: unit_tests.shared_memory)"

// A real object of this test process's own, under a name no manager uses, so
// the test never meets (or removes) a running manager's object.
class PosixObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLOU_SKIP_OUTSIDE_PRIVATE_SHM();
    InitPlatform();
    name_ = "quillou-unit-test-" + std::to_string(getpid());
    path_ = "/" + name_;
  }
  void Create(off_t size, mode_t mode) {
    const int fd = shm_open(path_.c_str(), O_CREAT | O_EXCL | O_RDWR, mode);
    ASSERT_GE(fd, 0);
    created_ = true;
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
  }
  // Only an object this test made: an existing one of the same name is not
  // ours to remove.
  void TearDown() override {
    if (created_) shm_unlink(path_.c_str());
  }
  const char* Name() const { return name_.c_str(); }

 private:
  std::string name_;
  std::string path_;
  bool created_ = false;
};

TEST_F(PosixObjectTest, ShortObjectIsRefusedAndItsDescriptorClosed) {
  Create(IoAreaSize - 1, 0600);
  const std::size_t before = OpenDescriptors();
  for (const AccessMode mode : AccessOrder) {
    SectionHandle handle = 7;
    void* view = &handle;
    EXPECT_FALSE((AttachWith(Name(), mode, handle, view).Reason ==
                  AttachReason::Attached));
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(view, nullptr);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(PosixObjectTest, OwnObjectMapsWithEveryRightAndReleasesCleanly) {
  Create(IoAreaSize, 0600);
  const std::size_t before = OpenDescriptors();
  for (const AccessMode mode : AccessOrder) {
    SectionHandle handle = 0;
    void* view = nullptr;
    ASSERT_TRUE((AttachWith(Name(), mode, handle, view).Reason ==
                 AttachReason::Attached));
    char first = 1;
    EXPECT_TRUE(CopyFromView(&first, view, 1));
    EXPECT_EQ(first, 0);
    // Only a view mapped for writing takes a write.
    EXPECT_EQ(CopyToView(static_cast<char*>(view) + 20, "x", 1),
              mode != AccessMode::Read);
    CloseIoArea(handle, view);
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

TEST_F(PosixObjectTest, MissingObjectFailsEveryAttempt) {
  SectionHandle handle = 0;
  void* view = nullptr;
  EXPECT_FALSE((AttachWith(Name(), AccessMode::Read, handle, view).Reason ==
                AttachReason::Attached));
}

// Objects of this test process's own, under names nobody else uses.
class HostileObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLOU_SKIP_OUTSIDE_PRIVATE_SHM();
    InitPlatform();
  }
  void TearDown() override {
    for (const std::string& path : created_) {
      if (unlink(path.c_str()) != 0) rmdir(path.c_str());
    }
  }
  std::string Name(const char* what) const {
    return "quillou-test-" + std::to_string(getpid()) + "-" + what;
  }
  // The file behind the object name; removed after the test.
  std::string PathOf(const std::string& name) {
    created_.push_back("/dev/shm/" + name);
    return created_.back();
  }
  // A regular object of the full size that every attempt may map.
  std::string GoodObject() {
    const std::string name = Name("good");
    const int fd = open(PathOf(name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, IoAreaSize), 0);
    close(fd);
    return name;
  }

 private:
  std::vector<std::string> created_;
};

// Anything but a regular file under an IO area name is refused by every
// attempt, at once (a FIFO blocked the read-only open until someone wrote to
// it), without a descriptor left open, and the next name is still tried.
TEST_F(HostileObjectTest,
       WhatIsNotARegularFileIsRefusedAtOnceAndTheSearchGoesOn) {
  const std::string good = GoodObject();
  struct Planted {
    const char* Kind;
    bool Made;
    std::string Name;
  };
  std::vector<Planted> planted;
  auto plant = [&](const char* kind, auto make) {
    const std::string name = Name(kind);
    planted.push_back({kind, make(PathOf(name)), name});
  };
  plant("fifo", [](const std::string& path) {
    return mkfifo(path.c_str(), 0666) == 0;
  });
  plant("directory",
        [](const std::string& path) { return mkdir(path.c_str(), 0777) == 0; });
  plant("socket", [](const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s",
                  path.c_str());
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address),
                            sizeof(address)) == 0;
    close(fd);
    return bound;
  });
  plant("symlink", [&](const std::string& path) {
    return symlink(("/dev/shm/" + good).c_str(), path.c_str()) == 0;
  });
  // /dev/null's numbers; only root may make a device node.
  plant("device", [](const std::string& path) {
    return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  });
  const std::size_t before = OpenDescriptors();
  for (const Planted& p : planted) {
    if (!p.Made) {
      ASSERT_STREQ(p.Kind, "device") << "could not plant a " << p.Kind;
      ASSERT_NE(geteuid(), 0u) << "root could not make a device node";
      continue;
    }
    for (const AccessMode mode : AccessOrder) {
      SectionHandle handle = 7;
      void* view = &handle;
      const AttachVerdict verdict =
          AttachWith(p.Name.c_str(), mode, handle, view);
      EXPECT_EQ(verdict.Reason, AttachReason::NotRegularFile)
          << p.Kind << ", access " << AccessModeName(mode);
      EXPECT_EQ(handle, 0u);
      EXPECT_EQ(view, nullptr);
    }
    EXPECT_EQ(OpenDescriptors(), before) << p.Kind;
    // Then the search goes on: the next name maps with the strongest right.
    SectionHandle handle = 0;
    void* view = nullptr;
    ASSERT_TRUE(
        (AttachWith(good.c_str(), AccessMode::All, handle, view).Reason ==
         AttachReason::Attached))
        << p.Kind;
    CloseIoArea(handle, view);
  }
}

// Standard descriptors as the test found them, put back however it ends.
class SavedStandardStreams {
 public:
  SavedStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) saved_[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  }
  ~SavedStandardStreams() { Restore(); }
  SavedStandardStreams(const SavedStandardStreams&) = delete;
  SavedStandardStreams& operator=(const SavedStandardStreams&) = delete;
  void Restore() {
    for (int fd = 0; fd <= 2; ++fd) {
      if (saved_[fd] < 0) continue;
      dup2(saved_[fd], fd);
      close(saved_[fd]);
      saved_[fd] = -1;
    }
  }

 private:
  int saved_[3] = {-1, -1, -1};
};

bool DescriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// With 0, 1 and 2 closed, the object is mapped with every right and still
// none of them opens: the console's reads and writes fail as on closed
// streams and never reach the record. Nothing may be printed while the
// streams are closed, so results are kept and checked afterwards.
TEST_F(HostileObjectTest, ClosedStandardStreamsAreNeverTakenByTheObject) {
  const std::string good = GoodObject();
  struct Seen {
    bool Mapped = false;
    bool StandardTaken = false;
    ConsoleStatus Read = 0;
    std::size_t Got = 0;
    ConsoleStatus Write = 0;
    ConsoleStatus WriteError = 0;
    char Record[IoAreaSize] = {};
  } seen[3];
  {
    SavedStandardStreams saved;
    for (std::size_t i = 0; i < 3; ++i) {
      close(0);
      close(1);
      close(2);
      SectionHandle handle = 0;
      void* view = nullptr;
      seen[i].Mapped =
          (AttachWith(good.c_str(), AccessOrder[i], handle, view).Reason ==
           AttachReason::Attached);
      seen[i].StandardTaken =
          DescriptorOpen(0) || DescriptorOpen(1) || DescriptorOpen(2);
      char typed[64];
      seen[i].Read =
          DefaultOsCalls.ReadInput(typed, sizeof(typed), seen[i].Got);
      seen[i].Write = DefaultOsCalls.WriteOutput("QUIT\r\n", 6);
      seen[i].WriteError = DefaultOsCalls.WriteErrorOutput("report\r\n", 8);
      if (seen[i].Mapped) CopyFromView(seen[i].Record, view, IoAreaSize);
      CloseIoArea(handle, view);
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(AccessModeName(AccessOrder[i]));
    EXPECT_TRUE(seen[i].Mapped);
    EXPECT_FALSE(seen[i].StandardTaken);
    EXPECT_EQ(seen[i].Read, static_cast<ConsoleStatus>(EBADF));
    EXPECT_EQ(seen[i].Got, 0u);
    EXPECT_EQ(seen[i].Write, static_cast<ConsoleStatus>(EBADF));
    EXPECT_EQ(seen[i].WriteError, static_cast<ConsoleStatus>(EBADF));
    EXPECT_EQ(std::string(seen[i].Record, IoAreaSize),
              std::string(IoAreaSize, '\0'));
  }
}

// What the back end and quillosim do with every descriptor they open: one
// that took a standard stream's number moves above 2, close-on-exec, and its
// number is free again; one above 2 stays; one that cannot move is closed,
// with errno saying why.
TEST(AboveStandardStreamsTest, MovesOnlyWhatTookAStandardNumber) {
  SavedStandardStreams saved;
  close(0);
  const int taken = open("/dev/null", O_RDONLY);
  ASSERT_EQ(taken, 0);
  const int moved = AboveStandardStreams(taken);
  EXPECT_GT(moved, 2);
  EXPECT_FALSE(DescriptorOpen(0));
  EXPECT_EQ(fcntl(moved, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(AboveStandardStreams(moved), moved);
  EXPECT_TRUE(DescriptorOpen(moved));
  close(moved);

  ASSERT_EQ(open("/dev/null", O_RDONLY), 0);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit only_standard = limit;
  only_standard.rlim_cur = 3;  // no descriptor above 2 left to move to
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &only_standard), 0);
  errno = 0;
  const int failed = AboveStandardStreams(0);
  const int error = errno;
  setrlimit(RLIMIT_NOFILE, &limit);
  EXPECT_EQ(failed, -1);
  EXPECT_EQ(error, EINVAL);
  EXPECT_FALSE(DescriptorOpen(0));
}

// A standard stream another process left non-blocking: a read that finds no
// input yet waits for it, a write into a full pipe waits for the reader.
TEST(NonBlockingStreamTest, ReadWaitsForInputThatComesLater) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK), 0);
  ConsoleStatus status = 1;
  std::size_t got = 0;
  char typed[64] = {};
  {
    SavedStandardStreams saved;
    dup2(pipe_fds[0], 0);
    std::thread typist([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(write(pipe_fds[1], "stat\n", 5), 5);
    });
    status = DefaultOsCalls.ReadInput(typed, sizeof(typed), got);
    typist.join();
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(std::string(typed, got), "stat\n");
}

TEST(NonBlockingStreamTest, WriteWaitsForASlowReader) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
  fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);  // the smallest pipe, full soonest
  std::string bytes(256 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>('a' + i % 26);
  std::string received;
  ConsoleStatus status = 1;
  {
    std::thread reader([&] {
      char chunk[1024];
      for (;;) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const ssize_t n = read(pipe_fds[0], chunk, sizeof(chunk));
        if (n <= 0) break;
        received.append(chunk, static_cast<std::size_t>(n));
      }
    });
    {
      SavedStandardStreams saved;
      dup2(pipe_fds[1], 1);
      close(pipe_fds[1]);
      status = DefaultOsCalls.WriteOutput(bytes.data(), bytes.size());
    }  // standard output back: the pipe's last writer is gone
    reader.join();
  }
  close(pipe_fds[0]);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes);  // not printed: a quarter megabyte
}
#endif

}  // namespace
