// quillostat in-process against the fake OS layer: which right it asks for,
// what it writes where, and its exit codes.
#include "quillostat/quillostat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "quillostat/file_platform.h"
#include "quillostat/snapshot.h"
#include "quillostat/stat_platform.h"
#include "tests/fake_system.h"
#include "tests/record.h"

// Counts heap allocations while a test asks for it.
namespace {
bool counting_allocations = false;
std::size_t allocations = 0;
}  // namespace

// Out of line, so the compiler never pairs a new-expression with the free()
// below.
__attribute__((noinline)) void* operator new(std::size_t size) {
  if (counting_allocations) ++allocations;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

const std::string Global = "Global\\QUILLO_IO";
const std::string Local = "QUILLO_IO";
const std::string Read = "READ";
const std::string Write = "WRITE";

// The character set of the user's terminal, as the test sets it.
bool terminal_utf8 = true;
bool FakeTerminalTakesUtf8() { return terminal_utf8; }

// A clock that moves only when the tool sleeps or waits.
std::uint32_t fake_now = 0;
std::uint32_t FakeMilliseconds() { return fake_now; }

// The calendar's clock, set by the test; a watch's fake waits move it.
std::int64_t fake_utc = 0;
std::int64_t FakeUtcSeconds() { return fake_utc; }
// 2026-12-13T15:40:00Z
constexpr std::int64_t SomeUtc = 1797176400;

// Whether the fake user database (UseFakeUserDatabase) cannot be read.
bool passwd_denied = false;

// The senders' lock and the attachment check, played by the test; both
// record their calls among the fake system's.
FakeSystem* fake_system = nullptr;
std::vector<SenderLock> lock_answers;  // in turn; the last one repeats
std::size_t lock_tries = 0;
SenderLock FakeTryLock(SectionHandle /*handle*/, const char* name,
                       char* reason) {
  fake_system->Calls.push_back("lock " + std::string(name));
  const SenderLock answer =
      lock_answers.empty()
          ? SenderLock::Taken
          : lock_answers[std::min(lock_tries, lock_answers.size() - 1)];
  ++lock_tries;
  if (answer == SenderLock::Unavailable)
    std::strcpy(reason, "the IO area's lock: fcntl(F_OFD_SETLK): Bad file");
  if (answer == SenderLock::Busy)
    std::strcpy(reason, "another quillostat --send holds it");
  return answer;
}
void FakeUnlock() { fake_system->Calls.push_back("unlock"); }

std::vector<Attachment> attachment_answers;  // in turn; then Current
std::size_t attachment_checks = 0;
Attachment FakeCheckAttachment(SectionHandle /*handle*/, const char* name) {
  fake_system->Calls.push_back("check " + std::string(name));
  return attachment_checks < attachment_answers.size()
             ? attachment_answers[attachment_checks++]
             : Attachment::Current;
}

class QuillostatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FillEdgeRecord(record);
    std::memcpy(before, record, IoAreaSize);
    fake_now = 0xFFFFF000u;  // the clock wraps during a wait: differences only
    StatOs = DefaultStatOsCalls;
    StatOs.DecodeAnsi = DecodeWindows1252;
    StatOs.Milliseconds = FakeMilliseconds;
    fake_utc = SomeUtc;
    StatOs.UtcSeconds = FakeUtcSeconds;
    StatOs.CatchStopRequests = [] {};
    StatOs.WriteOutputUnlessStopped = [](const char* bytes, std::size_t size) {
      return Os.WriteOutput(bytes, size);
    };
    fake_system = &system;
    lock_answers.clear();
    lock_tries = 0;
    StatOs.TryLockSenders = FakeTryLock;
    StatOs.UnlockSenders = FakeUnlock;
    attachment_answers.clear();
    attachment_checks = 0;
    Os.CheckAttachment = FakeCheckAttachment;
    terminal_utf8 = true;
    StatOs.TerminalTakesUtf8 = FakeTerminalTakesUtf8;
    system.OnSleep = [](std::size_t) {};
  }
  void TearDown() override {
    StatOs = DefaultStatOsCalls;
    FileOs = DefaultFileOsCalls;
    passwd_denied = false;
  }

  int Run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "quillostat");
    std::vector<const char*> argv;
    for (const std::string& argument : arguments)
      argv.push_back(argument.c_str());
    return RunQuillostat(static_cast<int>(argv.size()), argv.data());
  }

  void Grant(const std::string& name, std::vector<AccessMode> rights) {
    system.Sections.push_back(
        FakeSection{name, std::move(rights), record, false, {}});
  }

  // A copy of the record whose last 500 bytes lie on page 1 of `pages`, so
  // that protecting that page makes reading the view fault; granted as
  // `name` with `rights`.
  void GrantAtPageEnd(TestPages& pages, const std::string& name,
                      std::vector<AccessMode> rights) {
    char* view = pages.Page(1) - 500;
    std::memcpy(view, record, IoAreaSize);
    system.Sections.push_back(
        FakeSection{name, std::move(rights), view, false, {}});
  }

  // An object whose owner, link count and size the test gives, as POSIX
  // tells them.
  void Place(const std::string& name, std::vector<AccessMode> rights,
             const SectionFacts& facts) {
    system.Sections.push_back(
        FakeSection{name, std::move(rights), record, false, facts});
  }

  // Offsets where the record differs from how the manager left it.
  std::vector<std::size_t> Changed() const {
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < IoAreaSize; ++i)
      if (record[i] != before[i]) changed.push_back(i);
    return changed;
  }

  FakeSystem system;
  char record[IoAreaSize];
  char before[IoAreaSize];
};

TEST_F(QuillostatTest, SnapshotAsksForReadAccessOnlyAndWritesNothing) {
  Grant(Global, {AccessMode::All, AccessMode::Write, AccessMode::Read});
  EXPECT_EQ(Run({}), ExitSuccess);
  EXPECT_EQ(system.Calls,
            (std::vector<std::string>{"open " + Global + " " + Read,
                                      "map 1 " + Read + " 984", "unmap 984",
                                      "close 1"}));
  EXPECT_TRUE(system.Out.starts_with("struct_length=1000\nstruct_version=7\n"));
  EXPECT_TRUE(system.Out.ends_with("\nerror_message='E 42'\n"));
  EXPECT_EQ(system.Err, "");
  EXPECT_TRUE(Changed().empty());
  EXPECT_EQ(system.OpenHandles, 0u);
}

// key=value gives a program the exact text; a terminal gets the control
// characters escaped, and one whose character set is not UTF-8 (the C
// locale, ISO-8859-15) ASCII alone. The other forms escape the controls
// wherever they go.
TEST_F(QuillostatTest, ControlCharactersAreEscapedOnlyForATerminal) {
  SetText(record, QUILLOU_IO_FIELD(ErrorMessage), "E\x1B]0;x\x07\xDB");
  Grant(Global, {AccessMode::Read});
  // The bytes as a terminal gets them; a Windows console takes UTF-16
  // instead, which the console output's own tests cover.
  StatOs.WriteConsoleUnits = nullptr;
  struct Case {
    bool Console, Utf8;
    std::vector<std::string> Arguments;
    std::string Ending;
  };
  for (const Case& test : std::vector<Case>{
           {false, true, {}, "\nerror_message='E\x1B]0;x\x07\xC3\x9B'\n"},
           {false, false, {}, "\nerror_message='E\x1B]0;x\x07\xC3\x9B'\n"},
           {true,
            true,
            {},
            "\nerror_message='E'$'\\x1b'']0;x'$'\\x07''\xC3\x9B'\n"},
           {true,
            false,
            {},
            "\nerror_message='E'$'\\x1b'']0;x'$'\\x07\\xc3\\x9b'\n"},
           {false,
            false,
            {"--json"},
            ",\"error_message\":\"E\\u001b]0;x\\u0007\xC3\x9B\"}\n"},
           {true,
            true,
            {"--json"},
            ",\"error_message\":\"E\\u001b]0;x\\u0007\xC3\x9B\"}\n"},
           {true,
            false,
            {"--json"},
            ",\"error_message\":\"E\\u001b]0;x\\u0007\\u00db\"}\n"},
       }) {
    SCOPED_TRACE(test.Ending);
    system.Out.clear();
    system.OutputConsole = test.Console;
    terminal_utf8 = test.Utf8;
    EXPECT_EQ(Run(test.Arguments), ExitSuccess);
    EXPECT_TRUE(system.Out.ends_with(test.Ending)) << system.Out;
  }
}

// A manager that changes the record between any two reads: the last read is
// printed, and the warning says the snapshot may mix two moments.
std::uint8_t restless_counter = 0;
bool RestlessRead(void* destination, const void* view, std::size_t size) {
  std::memcpy(destination, view, size);
  static_cast<unsigned char*>(destination)[offsetof(IoArea, SignalRaw)] =
      ++restless_counter;
  return true;
}

TEST_F(QuillostatTest, RecordThatNeverSettlesIsPrintedWithAWarning) {
  Grant(Global, {AccessMode::Read});
  restless_counter = 0;
  Os.ReadView = RestlessRead;
  EXPECT_EQ(Run({"--json"}), ExitSuccess);
  EXPECT_EQ(
      system.Err,
      "quillostat: the IO area kept changing while it was read; this snapshot "
      "may mix two moments\n");
  // Every one of the tries was made; the last is what is printed.
  EXPECT_EQ(restless_counter, SnapshotTries);
  EXPECT_NE(
      system.Out.find("\"signal_raw\":" + std::to_string(SnapshotTries) + ","),
      std::string::npos)
      << system.Out;
}

TEST_F(QuillostatTest, WithoutAReadableIoAreaExitsTwoAndPrintsNothing) {
  EXPECT_EQ(Run({"--json"}), ExitNoIoArea);
  EXPECT_EQ(system.Calls,
            (std::vector<std::string>{"open " + Global + " " + Read,
                                      "open " + Local + " " + Read}));
  EXPECT_EQ(system.Out, "");
  EXPECT_EQ(system.Err,
            "quillostat: no IO area that may be read (Global\\QUILLO_IO: not "
            "there; QUILLO_IO: not there)\n");
}

// What a POSIX system tells of an object: the caller is user 1000.
SectionFacts Object(std::uint64_t owner, std::uint64_t size = IoAreaSize) {
  SectionFacts facts;
  facts.RegularFile = true;
  facts.Names = 1;
  facts.Owner = owner;
  facts.OwnedByCaller = owner == 1000;
  facts.OwnedByRoot = owner == 0;
  facts.CallerIsRoot = false;
  facts.Size = size;
  return facts;
}

const std::vector<AccessMode> AllRights = {AccessMode::All, AccessMode::Write,
                                           AccessMode::Read};

// When neither name can be used, the message says why for each, in the
// policy's words for the weakest right tried (Read).
TEST_F(QuillostatTest, NoIoAreaMessagesSayWhyForEachName) {
  Place(Global, AllRights, Object(1001));
  Place(Local, AllRights, Object(1000, 100));
  const std::string reasons =
      "(Global\\QUILLO_IO: belongs to user 1001, neither you nor root; "
      "QUILLO_IO: too short (100 bytes, 984 needed))";
  EXPECT_EQ(Run({}), ExitNoIoArea);
  EXPECT_EQ(system.Err,
            "quillostat: no IO area that may be read " + reasons + "\n");
  system.Err.clear();
  EXPECT_EQ(Run({"--send", ":status"}), ExitNoIoArea);
  EXPECT_EQ(system.Err,
            "quillostat: no IO area " + reasons + "; nothing was sent\n");
  EXPECT_EQ(system.Out, "");
  EXPECT_EQ(system.OpenHandles, 0u);
  EXPECT_TRUE(Changed().empty());
}

// --explain over the situations a user meets: one line per name in
// QuilloU's order, the right QuilloU would hold or the reason it would not
// attach; exit 0 only when a name would be attached. Nothing stays attached
// and nothing is written.
TEST_F(QuillostatTest, ExplainSaysForEachNameWhatQuilloUWouldDo) {
  struct Placed {
    const std::string* Name;
    std::vector<AccessMode> Rights;
    SectionFacts Facts;
  };
  struct Case {
    const char* Situation;
    std::vector<Placed> Objects;
    std::string Out;
    int Code;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing there",
            {},
            "Global\\QUILLO_IO: not there\nQUILLO_IO: not there\n",
            ExitNoIoArea},
           {"another user's on Global, ours on the local name",
            {{&Global, AllRights, Object(1001)},
             {&Local, AllRights, Object(1000)}},
            "Global\\QUILLO_IO: belongs to user 1001, neither you nor root\n"
            "QUILLO_IO: would attach with ALL\n",
            ExitSuccess},
           {"too short",
            {{&Global, AllRights, Object(1000, 983)}},
            "Global\\QUILLO_IO: too short (983 bytes, 984 needed)\n"
            "QUILLO_IO: not there\n",
            ExitNoIoArea},
           {"both attachable",
            {{&Global, AllRights, Object(1000)},
             {&Local, AllRights, Object(1000)}},
            "Global\\QUILLO_IO: would attach with ALL\n"
            "QUILLO_IO: would attach with ALL, but Global\\QUILLO_IO comes "
            "first\n",
            ExitSuccess},
           {"read-only grant",
            {{&Global, {AccessMode::Read}, Object(1000)}},
            "Global\\QUILLO_IO: would attach with READ\n"
            "QUILLO_IO: not there\n",
            ExitSuccess},
           {"root's object: ALL for root alone",
            {{&Local, AllRights, Object(0)}},
            "Global\\QUILLO_IO: not there\n"
            "QUILLO_IO: would attach with WRITE\n",
            ExitSuccess},
           {"no right at all",
            {{&Global, {}, Object(1000)}},
            "Global\\QUILLO_IO: access denied\nQUILLO_IO: not there\n",
            ExitNoIoArea},
       }) {
    SCOPED_TRACE(c.Situation);
    system.Sections.clear();
    system.Out.clear();
    system.Err.clear();
    for (const Placed& placed : c.Objects)
      Place(*placed.Name, placed.Rights, placed.Facts);
    EXPECT_EQ(Run({"--explain"}), c.Code);
    EXPECT_EQ(system.Out, c.Out);
    EXPECT_EQ(system.Err, "");
    EXPECT_EQ(system.OpenHandles, 0u);
    EXPECT_EQ(system.MappedViews, 0u);
    EXPECT_TRUE(Changed().empty());
  }
}

// --explain --json: one object a name, with the words of the lines above
// as its reason, for scripts (run.sh) that must not parse sentences.
TEST_F(QuillostatTest, ExplainAsJsonGivesEachNamesVerdictForScripts) {
  const auto path = [](const std::string& name) {
    std::string escaped;
    for (const char c : name) {
      if (c == '\\') escaped += '\\';
      escaped += c;
    }
    return SectionFolder == nullptr
               ? std::string("null")
               : "\"" + std::string(SectionFolder) + escaped + "\"";
  };
  Place(Global, AllRights, Object(1001));
  Place(Local, {AccessMode::Write, AccessMode::Read}, Object(1000));
  EXPECT_EQ(Run({"--explain", "--json"}), ExitSuccess);
  EXPECT_EQ(system.Out,
            "{\"name\":\"Global\\\\QUILLO_IO\",\"path\":" + path(Global) +
                ",\"verdict\":\"other_owner\",\"access\":null,\"first\":false,"
                "\"trusted\":false,\"reason\":\"belongs to user 1001, neither "
                "you nor root\"}\n"
                "{\"name\":\"QUILLO_IO\",\"path\":" +
                path(Local) +
                ",\"verdict\":\"attached\",\"access\":\"WRITE\",\"first\":"
                "true,\"trusted\":false,\"reason\":\"would attach with "
                "WRITE\"}\n");
  EXPECT_EQ(system.Err, "");
  EXPECT_EQ(system.OpenHandles, 0u);

  system.Sections.clear();
  system.Out.clear();
  EXPECT_EQ(Run({"--json", "--explain"}), ExitNoIoArea);
  EXPECT_EQ(system.Out,
            "{\"name\":\"Global\\\\QUILLO_IO\",\"path\":" + path(Global) +
                ",\"verdict\":\"not_there\",\"access\":null,\"first\":false,"
                "\"trusted\":false,\"reason\":\"not there\"}\n"
                "{\"name\":\"QUILLO_IO\",\"path\":" +
                path(Local) +
                ",\"verdict\":\"not_there\",\"access\":null,\"first\":false,"
                "\"trusted\":false,\"reason\":\"not there\"}\n");
}

// A fake user database: quillo is user 1001; one that cannot be read when
// `passwd_denied`. Its calls are recorded among the fake system's.
const std::string fake_passwd =
    "root:x:0:0:root:/root:/bin/sh\nquillo:x:1001:1001:::\n";
std::size_t fake_passwd_at = 0;
void UseFakeUserDatabase() {
  FileOs.UserDatabase = "/etc/passwd";
  FileOs.OpenToRead = [](const char* path, FileHandle& file, FileError& error) {
    fake_system->Calls.push_back("user database " + std::string(path));
    if (passwd_denied) {
      error = FileError{FileErrorKind::Other, 13};
      return false;
    }
    file = 99;
    fake_passwd_at = 0;
    return true;
  };
  FileOs.Read = [](FileHandle, char* bytes, std::size_t size, std::size_t& got,
                   FileError&) {
    got = std::min(size, fake_passwd.size() - fake_passwd_at);
    std::memcpy(bytes, fake_passwd.data() + fake_passwd_at, got);
    fake_passwd_at += got;
    return true;
  };
  FileOs.Close = [](FileHandle, FileError&) { return true; };
  FileOs.DescribeError = [](std::uint32_t code, char* text, std::size_t size) {
    std::snprintf(text, size, "%s",
                  code == 13 ? "Permission denied" : "other error");
  };
}

// --owner USER trusts USER's objects besides the caller's and root's: a
// snapshot, --send and --explain take the manager run by that account, and
// every message that passes an object over names the trusted user. Another
// user's object stays refused.
TEST_F(QuillostatTest, OwnerTrustsThatUsersObjectsAndSaysSo) {
  UseFakeUserDatabase();
  Place(Global, AllRights, Object(1002));
  Place(Local, AllRights, Object(1001));
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--owner", "quillo"}, {"--owner=1001"}}) {
    system.Out.clear();
    system.Err.clear();
    EXPECT_EQ(Run(arguments), ExitSuccess);
    EXPECT_NE(system.Out.find("network_name='"), std::string::npos);
    EXPECT_EQ(system.Err, "");
  }

  system.Out.clear();
  EXPECT_EQ(Run({"--explain", "--owner", "quillo"}), ExitSuccess);
  EXPECT_EQ(system.Out,
            "Global\\QUILLO_IO: belongs to user 1002, neither you, root nor "
            "the trusted user 1001\n"
            "QUILLO_IO: would attach with WRITE through --owner (user 1001's; "
            "QuilloU would not)\n");
  // Without --owner the same objects are QuilloU's: neither is attached.
  system.Out.clear();
  EXPECT_EQ(Run({"--explain"}), ExitNoIoArea);
  EXPECT_EQ(system.Out,
            "Global\\QUILLO_IO: belongs to user 1002, neither you nor root\n"
            "QUILLO_IO: belongs to user 1001, neither you nor root\n");

  system.Out.clear();
  system.Calls.clear();
  EXPECT_EQ(Run({"--send", "connect", "--owner", "quillo"}), ExitSuccess);
  EXPECT_NE(
      std::find(system.Calls.begin(), system.Calls.end(), "map 2 WRITE 984"),
      system.Calls.end());
  EXPECT_FALSE(Changed().empty());

  // Trusting another user leaves both passed over, and the message says
  // whom quillostat trusted.
  std::memcpy(record, before, IoAreaSize);
  system.Sections.clear();
  Place(Global, AllRights, Object(1002));
  system.Err.clear();
  system.Out.clear();
  EXPECT_EQ(Run({"--prometheus", "--owner", "1003"}), ExitNoIoArea);
  EXPECT_EQ(system.Err,
            "quillostat: no IO area that may be read (Global\\QUILLO_IO: "
            "belongs to user 1002, neither you, root nor the trusted user "
            "1003; QUILLO_IO: not there)\n");
  EXPECT_TRUE(system.Out.ends_with("quillo_up 0\n"));
  EXPECT_EQ(system.OpenHandles, 0u);
}

// An --owner that names nobody is a usage error, before anything is
// attached; a user database that cannot be read ends the run with its
// reason; where objects have no owner (Windows) --owner is refused.
TEST_F(QuillostatTest, OwnerThatCannotBeResolvedIsAUsageError) {
  Place(Local, AllRights, Object(1000));
  const struct {
    std::vector<std::string> Arguments;
    bool Lookup;  // a user database at all
    std::string Message;
    bool Usage;
  } cases[] = {
      {{"--owner", "nosuchuser"},
       true,
       "quillostat: --owner: no user named 'nosuchuser'\n",
       true},
      {{"--explain", "--owner=qu\x1b[2Jillo"},
       true,
       "quillostat: --owner: no user named 'qu?[2Jillo'\n",
       true},
      // Beyond any user id: not taken for a number.
      {{"--owner", "4294967296"},
       true,
       "quillostat: --owner: no user named '4294967296'\n",
       true},
      {{"--owner", "broken"},
       true,
       "quillostat: --owner: cannot look the user up (/etc/passwd: "
       "Permission denied)\n",
       false},
      {{"--send", ":status", "--owner", "quillo"},
       false,
       "quillostat: --owner is for POSIX systems only: a Windows section has "
       "no owner to trust, only the rights its creator granted\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    UseFakeUserDatabase();
    if (!c.Lookup) FileOs.UserDatabase = nullptr;
    passwd_denied = std::find(c.Arguments.begin(), c.Arguments.end(),
                              "broken") != c.Arguments.end();
    system.Calls.clear();
    system.Err.clear();
    system.Out.clear();
    EXPECT_EQ(Run(c.Arguments), ExitUsage);
    for (const std::string& call : system.Calls)
      EXPECT_TRUE(call.starts_with("user ")) << call;
    EXPECT_EQ(system.Out, "");
    const std::string usage = "Usage: quillostat [--json | --prometheus]";
    EXPECT_EQ(system.Err.substr(0, c.Message.size()), c.Message);
    EXPECT_EQ(system.Err.size() > c.Message.size(), c.Usage);
    if (c.Usage) {
      EXPECT_TRUE(system.Err.substr(c.Message.size()).starts_with(usage));
    }
  }
  EXPECT_TRUE(Changed().empty());
  // --help needs no user.
  UseFakeUserDatabase();
  passwd_denied = false;
  system.Calls.clear();
  EXPECT_EQ(Run({"--help", "--owner", "nosuchuser"}), ExitSuccess);
  EXPECT_TRUE(system.Calls.empty());
}

// --explain takes no other option; output that cannot be written is a
// failure, not an answer.
TEST_F(QuillostatTest, ExplainRefusesOtherOptionsAndReportsOutputFailure) {
  Grant(Global, AllRights);
  EXPECT_EQ(Run({"--explain", "--watch", "1"}), ExitUsage);
  EXPECT_TRUE(system.Err.starts_with(
      "quillostat: --explain takes no other option but --json and "
      "--owner\nUsage:"))
      << system.Err;
  EXPECT_EQ(system.Calls, std::vector<std::string>{});
  system.Err.clear();
  system.FailWrite = 2;
  EXPECT_EQ(Run({"--explain"}), ExitUsage);
  EXPECT_EQ(system.Out, "Global\\QUILLO_IO: would attach with ALL\n");
  EXPECT_EQ(system.Err, "quillostat: cannot write standard output (error 5)\n");
  EXPECT_EQ(system.OpenHandles, 0u);
}

// A scrape still gets an exposition when no snapshot can be taken: quillo_up
// at 0 alone, with the exit code that says why. When even that cannot be
// written, the output failure wins, so no script publishes a cut file.
TEST_F(QuillostatTest, PrometheusWithoutASnapshotPrintsUpZero) {
  const std::string up_zero =
      "# HELP quillo_up 1 when the IO area was read, 0 when it could not be "
      "read.\n"
      "# TYPE quillo_up gauge\n"
      "quillo_up 0\n";
  EXPECT_EQ(Run({"--prometheus"}), ExitNoIoArea);
  EXPECT_EQ(system.Out, up_zero);
  EXPECT_EQ(system.Err,
            "quillostat: no IO area that may be read (Global\\QUILLO_IO: not "
            "there; QUILLO_IO: not there)\n");

  system.Out.clear();
  system.Err.clear();
  system.Writes = 0;
  system.FailWrite = 1;
  EXPECT_EQ(Run({"--prometheus"}), ExitUsage);
  EXPECT_EQ(system.Out, "");
  EXPECT_TRUE(system.Err.ends_with(
      "quillostat: cannot write standard output (error 5)\n"))
      << system.Err;

  // Attached, but the view fails on the first read.
  InitPlatform();
  TestPages pages(2);
  GrantAtPageEnd(pages, Global, {AccessMode::Read});
  pages.Protect(1, false, false);
  system.Out.clear();
  system.Err.clear();
  system.FailWrite = 0;
  EXPECT_EQ(Run({"--prometheus"}), ExitViewFailed);
  pages.Protect(1, true, true);
  EXPECT_EQ(system.Out, up_zero);
  EXPECT_TRUE(
      system.Err.starts_with("quillostat: the IO area can no longer be read"));
  EXPECT_EQ(system.OpenHandles, 0u);
}

TEST_F(QuillostatTest, UsageErrorsExitOneBeforeAnyAttempt) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--watch", "0"},
        {"--bogus"},
        {"--send", std::string(100, 'x')},
        {"--send", ":a", "--timeout", "x"}}) {
    system.Calls.clear();
    system.Err.clear();
    EXPECT_EQ(Run(arguments), ExitUsage);
    EXPECT_TRUE(system.Calls.empty());
    EXPECT_TRUE(system.Err.starts_with("quillostat: ")) << system.Err;
    EXPECT_NE(system.Err.find("\nUsage: quillostat [--json | --prometheus]"),
              std::string::npos);
  }
  EXPECT_EQ(system.Out, "");
  EXPECT_TRUE(Changed().empty());
}

TEST_F(QuillostatTest, SendWritesQuilloUsExchangeAndPrintsTheAnswer) {
  Grant(Local, {AccessMode::Write, AccessMode::Read});
  // Leftovers of an earlier exchange, which must be cleared first.
  SetText(record, QUILLOU_IO_FIELD(AnswerText), "stale answer");
  SetText(record, QUILLOU_IO_FIELD(CommandText), std::string(60, 'o'));
  std::memcpy(before, record, IoAreaSize);
  system.OnSleep = [this](std::size_t sleeps) {
    if (system.Calls.back() != "sleep 100") return;  // the answer's re-read
    fake_now += 100;
    // The answer area must be empty while the tool waits.
    EXPECT_EQ(record[offsetof(IoArea, AnswerText)], '\0');
    if (sleeps == 3)
      SetText(record, QUILLOU_IO_FIELD(AnswerText), "Connected \xE4\x1B");
  };
  EXPECT_EQ(Run({"--send", ":status now"}), ExitSuccess);
  EXPECT_EQ(system.Out, "Connected \xC3\xA4\\x1b\n");
  EXPECT_EQ(system.Err, "");
  EXPECT_EQ(system.Calls,
            (std::vector<std::string>{
                "open " + Global + " " + Write, "open " + Global + " " + Read,
                "open " + Local + " " + Write, "map 1 " + Write + " 984",
                "lock " + Local, "check " + Local, "check " + Local,
                "sleep 100", "sleep 100", "sleep 100", "sleep 20", "unlock",
                "unmap 984", "close 1"}));
  EXPECT_EQ(std::string(record + 20, 12), std::string(":status now\0", 12));
  EXPECT_EQ(std::string(record + 32, 48), std::string(48, 'o'));
  for (const std::size_t offset : Changed())
    EXPECT_TRUE((offset >= 20 && offset < 120) ||
                (offset >= 384 && offset < 984))
        << offset;
}

// The answer as each destination gets it: a stored 0xDB is C3 9B in UTF-8,
// and 0x9B is CSI to a terminal that does not read UTF-8.
TEST_F(QuillostatTest, AnswerOnATerminalThatDoesNotReadUtf8IsAscii) {
  Grant(Global, {AccessMode::Write});
  StatOs.WriteConsoleUnits = nullptr;
  system.OnViewWrite = [this](char* destination, std::size_t size) {
    if (destination == record + 20 + 7 && size == 1)
      std::memcpy(record + 384,
                  "\xDB\x9D"
                  "0;t\x1B\0",
                  7);
  };
  struct Case {
    bool Console, Utf8;
    std::string Out;
  };
  for (const Case& test : std::vector<Case>{
           {false, false, "\xC3\x9B\\x9d0;t\\x1b\n"},
           {true, true, "\xC3\x9B\\x9d0;t\\x1b\n"},
           {true, false, "\\xdb\\x9d0;t\\x1b\n"},
       }) {
    SCOPED_TRACE(test.Out);
    system.Out.clear();
    system.OutputConsole = test.Console;
    terminal_utf8 = test.Utf8;
    EXPECT_EQ(Run({"--send", ":status"}), ExitSuccess);
    EXPECT_EQ(system.Out, test.Out);
  }
}

// The argument a usage error shows goes to standard error, likely the
// terminal: no C1 control passes, as no C0 one does, and where the terminal
// does not read UTF-8 no byte past ASCII.
TEST_F(QuillostatTest, UsageErrorsShowNoControlFromTheArguments) {
  for (const bool utf8 : {true, false}) {
    system.Err.clear();
    terminal_utf8 = utf8;
    EXPECT_EQ(Run({"--\xC2\x9B"
                   "2J\x1B\xC3\xA4"}),
              ExitUsage);
    EXPECT_TRUE(system.Err.starts_with(
        utf8 ? "quillostat: unknown option '--?2J?\xC3\xA4'\n"
             : "quillostat: unknown option '--??2J???"
               "'\n"))
        << system.Err;
  }
}

TEST_F(QuillostatTest, PlainCommandIsNotWaitedForAndPrintsNothing) {
  Grant(Local, {AccessMode::Write});
  SetText(record, QUILLOU_IO_FIELD(AnswerText), "stale");
  EXPECT_EQ(Run({"--send", "disconnect"}), ExitSuccess);
  EXPECT_EQ(system.Out, "");
  EXPECT_EQ(system.Sleeps, 0u);
  EXPECT_EQ(std::string(record + 20, 11), std::string("disconnect\0", 11));
  EXPECT_EQ(std::string(record + 384, 600), std::string(600, '\0'));
}

TEST_F(QuillostatTest, SendWithoutWriteAccessTouchesNothingAndExitsTwo) {
  Grant(Global, {AccessMode::Read});
  EXPECT_EQ(Run({"--send", ":status"}), ExitNoIoArea);
  EXPECT_EQ(
      system.Err,
      "quillostat: the IO area grants no write access; nothing was sent\n");
  EXPECT_EQ(system.Out, "");
  EXPECT_TRUE(Changed().empty());
  EXPECT_EQ(system.OpenHandles, 0u);

  system.Sections.clear();
  system.Err.clear();
  EXPECT_EQ(Run({"--send", ":status"}), ExitNoIoArea);
  EXPECT_EQ(system.Err,
            "quillostat: no IO area (Global\\QUILLO_IO: not there; QUILLO_IO: "
            "not there); nothing was sent\n");
}

// QuilloU takes the first name it can attach at all; a command must go to
// that manager, never to one a later name happens to grant writing to.
TEST_F(QuillostatTest, SendStopsAtAReadOnlyFirstNameEvenIfALaterOneIsWritable) {
  Grant(Global, {AccessMode::Read});
  Grant(Local, {AccessMode::All, AccessMode::Write, AccessMode::Read});
  EXPECT_EQ(Run({"--send", ":status"}), ExitNoIoArea);
  EXPECT_EQ(
      system.Err,
      "quillostat: the IO area grants no write access; nothing was sent\n");
  EXPECT_EQ(system.Calls,
            (std::vector<std::string>{
                "open " + Global + " " + Write, "open " + Global + " " + Read,
                "map 1 " + Read + " 984", "unmap 984", "close 1"}));
  EXPECT_EQ(system.Out, "");
  EXPECT_TRUE(Changed().empty());
  EXPECT_EQ(system.OpenHandles, 0u);
}

// Another sender's lock: waited for in steps, the wait counted against
// --timeout, nothing written while it is held.
TEST_F(QuillostatTest, SendWaitsForTheSendersLockWithinTheTimeOut) {
  Grant(Global, {AccessMode::Write});
  system.OnSleep = [this](std::size_t) {
    fake_now += std::stoul(system.Calls.back().substr(6));
    if (system.Calls.back() == "sleep 50") {
      EXPECT_TRUE(Changed().empty()) << "written before the lock was taken";
    }
  };
  // Held by another sender for 1.5 s of a 2 s time-out: the answer is then
  // waited for during the 0.5 s left.
  lock_answers.assign(30, SenderLock::Busy);
  lock_answers.push_back(SenderLock::Taken);
  EXPECT_EQ(Run({"--send", ":status", "--timeout", "2"}), ExitTimeOut);
  EXPECT_EQ(std::count(system.Calls.begin(), system.Calls.end(), "sleep 50"),
            30);
  EXPECT_EQ(std::count(system.Calls.begin(), system.Calls.end(), "sleep 100"),
            5);
  EXPECT_EQ(system.Calls.back(), "close 1");
  EXPECT_EQ(system.Calls[system.Calls.size() - 3], "unlock");
  EXPECT_EQ(system.Err, "quillostat: no answer within 2 seconds\n");

  // Held for the whole time-out: nothing is written.
  std::memcpy(before, record, IoAreaSize);
  system.Calls.clear();
  system.Err.clear();
  system.OnSleep = [this](std::size_t) {
    fake_now += std::stoul(system.Calls.back().substr(6));
  };
  lock_answers = {SenderLock::Busy};
  lock_tries = 0;
  EXPECT_EQ(Run({"--send", "disconnect", "--timeout", "1"}), ExitTimeOut);
  EXPECT_EQ(lock_tries, 21u);  // at 0, 50, ..., 1000 ms
  EXPECT_EQ(std::count(system.Calls.begin(), system.Calls.end(), "unlock"), 0);
  EXPECT_EQ(system.Err,
            "quillostat: the senders' lock was held for 1 seconds (another "
            "quillostat --send holds it); nothing was sent\n");
  EXPECT_TRUE(Changed().empty());
  EXPECT_EQ(system.Out, "");
  EXPECT_EQ(system.OpenHandles, 0u);
}

// The order that keeps a command from going into an object its manager has
// left: the name attached, the lock taken on that object, and the object
// looked at again once the lock is held (one whose name now names another
// is let go and the name attached anew), once the command is placed, and
// about every second of the wait for an answer. A lock that cannot be had
// sends nothing.
TEST_F(QuillostatTest, SendLocksTheAttachedObjectAndEndsWhenItGoes) {
  const std::string removed =
      "quillostat: the IO area was removed or replaced (the manager ended or "
      "restarted)\n";
  const std::string lock_unavailable =
      "quillostat: cannot take the senders' lock (the IO area's lock: "
      "fcntl(F_OFD_SETLK): Bad file); nothing was sent\n";
  // The object of a manager that ended while the sender waited for the
  // lock, and the one its successor made under the same name.
  char left_behind[IoAreaSize];
  std::memcpy(left_behind, record, IoAreaSize);
  struct Case {
    const char* What;
    std::string Command;
    std::vector<SenderLock> Locks;   // the lock's answers in turn
    bool Restarted;                  // a new manager takes the name at once
    std::vector<Attachment> Checks;  // CheckAttachment's answers in turn
    int Code;
    std::string Err;
    std::size_t Polls;  // sleeps of 100 ms while waiting for the answer
    bool Written;       // the command is in the new manager's record
    int Attaches;       // opens of the name for writing
  };
  const std::vector<Case> cases = {
      {"restart while the lock is held elsewhere, plain command",
       "connect",
       {SenderLock::Busy, SenderLock::Busy, SenderLock::Taken},
       true,
       {Attachment::Removed},
       ExitSuccess,
       "",
       0,
       true,
       2},
      {"restart while the lock is held elsewhere, ':' command",
       ":status",
       {SenderLock::Busy, SenderLock::Taken},
       true,
       {Attachment::Removed},
       ExitTimeOut,
       "quillostat: no answer within 3 seconds\n",
       29,
       true,
       2},
      {"removed as the plain command was placed",
       "connect",
       {},
       false,
       {Attachment::Current, Attachment::Removed},
       ExitViewFailed,
       removed,
       0,
       true,
       1},
      {"removed as the ':' command was placed",
       ":status",
       {},
       false,
       {Attachment::Current, Attachment::Removed},
       ExitViewFailed,
       removed,
       0,
       true,
       1},
      {"removed during the wait: ends at the next look, not the time-out",
       ":status",
       {},
       false,
       {Attachment::Current, Attachment::Current, Attachment::Current,
        Attachment::Removed},
       ExitViewFailed,
       removed,
       20,
       true,
       1},
      {"cannot tell (Windows): waits out the time-out",
       ":status",
       {},
       false,
       {Attachment::Unknown, Attachment::Unknown, Attachment::Unknown,
        Attachment::Unknown},
       ExitTimeOut,
       "quillostat: no answer within 3 seconds\n",
       30,
       true,
       1},
      {"lock unavailable: nothing written",
       ":status",
       {SenderLock::Unavailable},
       false,
       {},
       ExitTimeOut,
       lock_unavailable,
       0,
       false,
       1},
      {"lock unavailable after waiting for it",
       "connect",
       {SenderLock::Busy, SenderLock::Unavailable},
       false,
       {},
       ExitTimeOut,
       lock_unavailable,
       0,
       false,
       1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.What);
    std::memcpy(record, before, IoAreaSize);
    std::memcpy(left_behind, before, IoAreaSize);
    system.Sections.clear();
    system.Calls.clear();
    system.Err.clear();
    system.Out.clear();
    system.Sections.push_back(
        FakeSection{Global, {AccessMode::Write}, left_behind, false, {}});
    lock_answers = test.Locks;
    lock_tries = 0;
    attachment_answers = test.Checks;
    attachment_checks = 0;
    std::size_t polls = 0;
    system.OnSleep = [this, &test, &polls](std::size_t) {
      const std::string& call = system.Calls.back();
      fake_now += std::stoul(call.substr(6));
      if (call == "sleep 100") ++polls;
      if (call == "sleep 50" && test.Restarted) {
        system.Sections[0].Memory = record;
      }
    };
    EXPECT_EQ(Run({"--send", test.Command, "--timeout", "3"}), test.Code);
    EXPECT_EQ(system.Err, test.Err);
    EXPECT_EQ(system.Out, "");
    EXPECT_EQ(polls, test.Polls);
    EXPECT_EQ(std::count(system.Calls.begin(), system.Calls.end(),
                         "open " + Global + " " + Write),
              test.Attaches);
    // Each lock taken is let go, and each is taken on an attached object
    // and looked at before anything is written.
    const auto taken = static_cast<long>(
        std::count(test.Locks.begin(), test.Locks.end(), SenderLock::Taken) +
        (test.Locks.empty() ? 1 : 0) + (test.Restarted ? 1 : 0));
    EXPECT_EQ(std::count(system.Calls.begin(), system.Calls.end(), "unlock"),
              test.Err == lock_unavailable ? 0 : taken);
    for (std::size_t i = 0; i < system.Calls.size(); ++i) {
      if (system.Calls[i] != "lock " + Global) continue;
      EXPECT_TRUE(system.Calls[i - 1].starts_with("map 1 ") ||
                  system.Calls[i - 1].starts_with("sleep 50"))
          << system.Calls[i - 1];
    }
    // The object that holds the name when the command is written takes
    // it; the one left behind by an ended manager never does.
    const char* const written_into = test.Restarted ? record : left_behind;
    const char* const untouched = test.Restarted ? left_behind : record;
    EXPECT_EQ(std::memcmp(written_into + 20, test.Command.c_str(),
                          test.Command.size() + 1) == 0,
              test.Written);
    EXPECT_EQ(std::memcmp(untouched, before, IoAreaSize), 0);
    EXPECT_EQ(system.OpenHandles, 0u);
    EXPECT_EQ(system.MappedViews, 0u);
  }
}

TEST_F(QuillostatTest, NoAnswerWithinTheTimeOutExitsThree) {
  Grant(Global, {AccessMode::Write});
  std::size_t sleeps = 0;
  system.OnSleep = [&sleeps](std::size_t) {
    ++sleeps;
    fake_now += 100;
  };
  EXPECT_EQ(Run({"--send", ":status", "--timeout", "2"}), ExitTimeOut);
  // Reads at 0, 100, ..., 2000 ms: 20 sleeps between 21 reads.
  EXPECT_EQ(sleeps, 20u);
  EXPECT_EQ(system.Out, "");
  EXPECT_EQ(system.Err, "quillostat: no answer within 2 seconds\n");
  EXPECT_EQ(system.OpenHandles, 0u);
}

TEST_F(QuillostatTest, ViewThatFaultsExitsFour) {
  InitPlatform();
  TestPages pages(2);
  GrantAtPageEnd(pages, Global, {AccessMode::Read, AccessMode::Write});
  pages.Protect(1, false, false);
  EXPECT_EQ(Run({}), ExitViewFailed);
  EXPECT_EQ(system.Out, "");
  EXPECT_TRUE(
      system.Err.starts_with("quillostat: the IO area can no longer be read"));
  pages.Protect(1, true, false);
  system.Err.clear();
  EXPECT_EQ(Run({"--send", ":x"}), ExitViewFailed);
  EXPECT_TRUE(
      system.Err.starts_with("quillostat: the IO area can no longer be read"));
  pages.Protect(1, true, true);
  EXPECT_EQ(system.OpenHandles, 0u);
}

// --get: one snapshot's values, bare, one a line, in the order asked.
TEST_F(QuillostatTest, GetPrintsBareValuesInTheOrderAsked) {
  SetText(record, QUILLOU_IO_FIELD(NetworkName), "it's\n\"x\"\\\x1B[2J");
  std::memcpy(before, record, IoAreaSize);
  Grant(Global, {AccessMode::Read});
  EXPECT_EQ(Run({"--get",
                 "signal_dbm,network_name,network_mode,program_version,lac,"
                 "signal_dbm,status_message"}),
            ExitSuccess);
  EXPECT_EQ(system.Out,
            "-75\n"
            "it's\\n\"x\"\\\\\\x1b[2J\n"
            "unknown\n"
            "0.12\n"
            "\n"
            "-75\n"
            "Verbunden \xC3\xA4\xC3\xB6\xC3\xBC\n");
  EXPECT_EQ(system.Err, "");
  EXPECT_EQ(system.Calls, (std::vector<std::string>{
                              "open " + Global + " " + Read, "map 1 READ 984",
                              "unmap 984", "close 1"}));
  EXPECT_TRUE(Changed().empty());

  // A terminal that does not read UTF-8 gets ASCII alone.
  StatOs.WriteConsoleUnits = nullptr;
  system.OutputConsole = true;
  terminal_utf8 = false;
  system.Out.clear();
  EXPECT_EQ(Run({"--get", "status_message"}), ExitSuccess);
  EXPECT_EQ(system.Out, "Verbunden \\xe4\\xf6\\xfc\n");
}

TEST_F(QuillostatTest, GetWithoutAManagerOrWithAFaultyViewPrintsNothing) {
  EXPECT_EQ(Run({"--get", "signal_dbm"}), ExitNoIoArea);
  EXPECT_EQ(system.Out, "");
  EXPECT_EQ(system.Err,
            "quillostat: no IO area that may be read (Global\\QUILLO_IO: not "
            "there; QUILLO_IO: not there)\n");

  system.Err.clear();
  Grant(Global, {AccessMode::Read});
  Os.ReadView = [](void*, const void*, std::size_t) { return false; };
  EXPECT_EQ(Run({"--get", "signal_dbm"}), ExitViewFailed);
  EXPECT_EQ(system.Out, "");
  EXPECT_TRUE(
      system.Err.starts_with("quillostat: the IO area can no longer be read"));
  EXPECT_EQ(system.OpenHandles, 0u);
}

// --watch, with the waits played by the test.
std::size_t waits = 0;
std::size_t stop_after = 0;
std::vector<std::uint32_t> waited;
std::function<void()> on_wait;
bool FakeWait(std::uint32_t milliseconds) {
  waited.push_back(milliseconds);
  fake_utc += milliseconds / 1000;
  if (on_wait) on_wait();
  return ++waits >= stop_after;
}

class WatchTest : public QuillostatTest {
 protected:
  void SetUp() override {
    QuillostatTest::SetUp();
    waits = 0;
    waited.clear();
    waited.reserve(1000);
    on_wait = nullptr;
    StatOs.WaitUnlessStopped = FakeWait;
  }
};

TEST_F(WatchTest, OneJsonObjectPerLineUntilStopped) {
  Grant(Global, {AccessMode::Read});
  stop_after = 3;
  on_wait = [this] { ++record[offsetof(IoArea, SignalRaw)]; };
  EXPECT_EQ(Run({"--watch", "2", "--json"}), ExitSuccess);
  EXPECT_EQ(waited, (std::vector<std::uint32_t>{2000, 2000, 2000}));
  ASSERT_EQ(system.OutWrites.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string& line = system.OutWrites[i];
    EXPECT_TRUE(line.starts_with("{\"time\":\"2026-12-13T15:40:0" +
                                 std::to_string(2 * i) +
                                 "Z\",\"up\":true,\"struct_length\":1000,"))
        << line;
    EXPECT_TRUE(line.ends_with("}\n"));
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_NE(line.find("\"signal_raw\":" + std::to_string(200 + i) + ","),
              std::string::npos);
  }
  EXPECT_EQ(system.OpenHandles, 0u);
}

TEST_F(WatchTest, KeyValueSnapshotsAreSetApartByAnEmptyLine) {
  Grant(Global, {AccessMode::Read});
  stop_after = 2;
  EXPECT_EQ(Run({"--watch", "1"}), ExitSuccess);
  ASSERT_EQ(system.OutWrites.size(), 2u);
  EXPECT_TRUE(system.OutWrites[0].starts_with(
      "time=2026-12-13T15:40:00Z\nup=1\nstruct_length="));
  EXPECT_EQ(system.OutWrites[1],
            "\ntime=2026-12-13T15:40:01Z" + system.OutWrites[0].substr(25));
}

// --follow: each loss of the manager is said once on standard error and
// marked once in the output, however long it lasts; the watch goes on with
// whatever manager holds the names next, and a stop ends it with 0 even in
// a gap.
TEST_F(WatchTest, FollowMarksEachGapOnceAndGoesOnWithTheNextManager) {
  const std::string removed =
      "quillostat: the IO area was removed or replaced (the manager ended or "
      "restarted); waiting for a manager\n";
  const std::string none =
      "quillostat: no IO area that may be read (Global\\QUILLO_IO: not "
      "there; QUILLO_IO: not there); waiting for a manager\n";
  // Entries: 'S' a snapshot with the signal as it was then, 'G' a gap.
  struct Case {
    const char* What;
    bool ThereAtStart;
    // At the wait with this number (from 0): the name goes ("gone"), the
    // object is reported removed, or a manager (the signal one higher)
    // takes the name.
    std::size_t Goes, Back;
    bool Restart;  // the name holds a new object at the next check
    std::string Entries;
    std::string Err;
  };
  const std::vector<Case> cases = {
      {"ends, comes back later", true, 0, 2, false, "S0/0 G1 S3/1", removed},
      {"restarts between two snapshots", true, 1, 99, true,
       "S0/0 S1/0 G2 S2/1 S3/1", removed},
      {"not there at the start", false, 99, 1, false, "G0 S2/1 S3/1", none},
      {"never there", false, 99, 99, false, "G0", none},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.What);
    system.Sections.clear();
    system.OutWrites.clear();
    system.Err.clear();
    fake_utc = SomeUtc;
    record[offsetof(IoArea, SignalRaw)] = 0;
    if (test.ThereAtStart) Grant(Global, {AccessMode::Read});
    waits = 0;
    stop_after = 4;
    attachment_answers.clear();
    attachment_checks = 0;
    on_wait = [this, &test] {
      if (waits == test.Goes) {
        attachment_answers = {Attachment::Removed};
        attachment_checks = 0;
        if (test.Restart) {
          ++record[offsetof(IoArea, SignalRaw)];
        } else {
          system.Sections[0].Name = "gone";
        }
      }
      if (waits == test.Back) {
        ++record[offsetof(IoArea, SignalRaw)];
        if (system.Sections.empty()) {
          Grant(Global, {AccessMode::Read});
        } else {
          system.Sections[0].Name = Global;
        }
      }
    };
    EXPECT_EQ(Run({"--watch", "1", "--json", "--follow"}), ExitSuccess);
    // Each entry as its kind, the second of its time and, for a snapshot,
    // "/" and its signal.
    std::string entries;
    const std::size_t second =
        std::string("{\"time\":\"2026-12-13T15:40:0").size();
    for (const std::string& entry : system.OutWrites) {
      if (!entries.empty()) entries += ' ';
      if (entry.find("\"up\":false") != std::string::npos) {
        EXPECT_EQ(entry.substr(second + 1), "Z\",\"up\":false}\n");
        entries += 'G';
        entries += entry[second];
        continue;
      }
      EXPECT_NE(entry.find("Z\",\"up\":true,\"struct_length\":"),
                std::string::npos)
          << entry;
      const std::size_t at = entry.find("\"signal_raw\":") + 13;
      entries += 'S';
      entries += entry[second];
      entries += '/';
      entries += entry.substr(at, entry.find(',', at) - at);
    }
    EXPECT_EQ(entries, test.Entries);
    EXPECT_EQ(system.Err, test.Err);
    EXPECT_EQ(system.OpenHandles, 0u);
    EXPECT_EQ(system.MappedViews, 0u);
  }
}

TEST_F(WatchTest, ManagerShrinkingTheObjectEndsTheWatchWithFour) {
  InitPlatform();
  TestPages pages(2);
  GrantAtPageEnd(pages, Global, {AccessMode::Read});
  stop_after = 100;
  on_wait = [&pages] {
    if (waits == 1) pages.Protect(1, false, false);
  };
  EXPECT_EQ(Run({"--watch", "1", "--json"}), ExitViewFailed);
  pages.Protect(1, true, true);
  EXPECT_EQ(system.OutWrites.size(), 2u);
  EXPECT_TRUE(
      system.Err.starts_with("quillostat: the IO area can no longer be read"));
  EXPECT_EQ(system.OpenHandles, 0u);
}

// A view that faults is a gap too, said and marked once however many
// tries it lasts (the name is still there, so each try attaches it again).
TEST_F(WatchTest, FollowTakesAViewThatFaultsForAGap) {
  InitPlatform();
  TestPages pages(2);
  GrantAtPageEnd(pages, Global, {AccessMode::Read});
  stop_after = 5;
  on_wait = [&pages] {
    if (waits == 1) pages.Protect(1, false, false);
    if (waits == 3) pages.Protect(1, true, true);
  };
  EXPECT_EQ(Run({"--watch", "1", "--follow"}), ExitSuccess);
  pages.Protect(1, true, true);
  ASSERT_EQ(system.OutWrites.size(), 4u);
  EXPECT_TRUE(system.OutWrites[1].starts_with(
      "\ntime=2026-12-13T15:40:01Z\nup=1\nstruct_length="));
  EXPECT_EQ(system.OutWrites[2], "\ntime=2026-12-13T15:40:02Z\nup=0\n");
  EXPECT_TRUE(system.OutWrites[3].starts_with(
      "\ntime=2026-12-13T15:40:04Z\nup=1\nstruct_length="));
  EXPECT_EQ(system.Err,
            "quillostat: the IO area can no longer be read or written (the "
            "manager shrank or removed it); waiting for a manager\n");
  EXPECT_EQ(system.OpenHandles, 0u);
}

// A removed or replaced object ends the watch with 4 before anything of it
// is printed again; where the system cannot tell, the name is attached anew
// and a name that is gone ends the watch in the same way.
TEST_F(WatchTest, RemovedObjectEndsTheWatchWithFour) {
  const std::string removed =
      "quillostat: the IO area was removed or replaced (the manager ended or "
      "restarted)\n";
  struct Case {
    const char* What;
    std::vector<Attachment> Answers;
    bool NameGoes;  // the section leaves the fake system after the 2nd wait
    std::size_t Snapshots;
    int Code;
  };
  const std::vector<Case> cases = {
      {"removed",
       {Attachment::Current, Attachment::Removed},
       false,
       2,
       ExitViewFailed},
      {"unknown, name gone",
       {Attachment::Unknown, Attachment::Unknown},
       true,
       2,
       ExitViewFailed},
      {"unknown, name still there",
       {Attachment::Unknown, Attachment::Unknown, Attachment::Unknown},
       false,
       4,
       ExitSuccess},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.What);
    system.Sections.clear();
    system.Calls.clear();
    system.OutWrites.clear();
    system.Err.clear();
    Grant(Global, {AccessMode::Read});
    waits = 0;
    stop_after = 4;
    attachment_answers = test.Answers;
    attachment_checks = 0;
    on_wait = [this, &test] {
      if (test.NameGoes && waits == 1) system.Sections[0].Name = "gone";
    };
    EXPECT_EQ(Run({"--watch", "1", "--json"}), test.Code);
    EXPECT_EQ(system.OutWrites.size(), test.Snapshots);
    EXPECT_EQ(system.Err, test.Code == ExitSuccess ? "" : removed);
    EXPECT_EQ(system.OpenHandles, 0u);
    EXPECT_EQ(system.MappedViews, 0u);
  }
  // Attached anew by the same name and right, never another name.
  EXPECT_EQ(std::count(system.Calls.begin(), system.Calls.end(),
                       "open " + Global + " " + Read),
            4);
  EXPECT_EQ(
      std::count(system.Calls.begin(), system.Calls.end(), "check " + Global),
      3);
}

// A stop that came while a write waited on its reader ends the watch as a
// stop does, with no error.
TEST_F(WatchTest, StopDuringABlockedWriteEndsTheWatchQuietly) {
  Grant(Global, {AccessMode::Read});
  stop_after = 100;
  StatOs.WriteOutputUnlessStopped = [](const char* bytes, std::size_t size) {
    return waits == 2 ? WriteStopped : Os.WriteOutput(bytes, size);
  };
  EXPECT_EQ(Run({"--watch", "1"}), ExitSuccess);
  EXPECT_EQ(system.OutWrites.size(), 2u);
  EXPECT_EQ(system.Err, "");
  EXPECT_EQ(system.OpenHandles, 0u);
}

ConsoleStatus closed_status = 0;
TEST_F(WatchTest, ClosedOutputEndsTheWatchQuietlyButFailsASingleSnapshot) {
  Grant(Global, {AccessMode::Read});
  stop_after = 100;
  closed_status = 4242;
  StatOs.IsClosedOutput = [](ConsoleStatus status) {
    return status == closed_status;
  };
  system.FailStatus = closed_status;
  system.FailWrite = 3;
  EXPECT_EQ(Run({"--watch", "1"}), ExitSuccess);
  EXPECT_EQ(waits, 2u);
  EXPECT_EQ(system.Err, "");

  system.Writes = 0;
  system.FailWrite = 1;
  EXPECT_EQ(Run({}), ExitUsage);
  EXPECT_EQ(system.Err, "quillostat: standard output was closed\n");

  // Any other failure of standard output is one, with its error code.
  system.Writes = 0;
  system.Err.clear();
  system.FailStatus = 5;
  EXPECT_EQ(Run({"--watch", "1"}), ExitUsage);
  EXPECT_EQ(system.Err, "quillostat: cannot write standard output (error 5)\n");
}

// Once running, a watch takes nothing from the heap: memory stays constant
// however long it runs.
std::string* sink = nullptr;
ConsoleStatus IntoSink(const char* bytes, std::size_t size) {
  sink->append(bytes, size);
  return 0;
}
TEST_F(WatchTest, NoAllocationPerSnapshot) {
  // The counter itself sees an allocation.
  allocations = 0;
  counting_allocations = true;
  int* volatile probe = new int(1);
  counting_allocations = false;
  delete probe;
  ASSERT_EQ(allocations, 1u);

  Grant(Global, {AccessMode::Read});
  // The recording fake allocates for its record of calls.
  Os.CheckAttachment = [](SectionHandle, const char*) {
    return Attachment::Current;
  };
  static std::string out;
  out.reserve(1 << 20);
  sink = &out;
  Os.WriteOutput = IntoSink;
  stop_after = 50;
  // Counted from the first wait to the last: 48 whole snapshots, none of
  // start-up or the release at the end.
  on_wait = [] {
    if (waits == 0) {
      allocations = 0;
      counting_allocations = true;
    }
    if (waits == stop_after - 1) counting_allocations = false;
  };
  for (const char* form : {"--json", "--watch"}) {
    waits = 0;
    out.clear();
    std::vector<std::string> arguments = {"--watch", "1"};
    if (std::string(form) != "--watch") arguments.push_back(form);
    EXPECT_EQ(Run(arguments), ExitSuccess);
    EXPECT_EQ(allocations, 0u) << form;
    EXPECT_EQ(waits, stop_after);
    EXPECT_GT(out.size(), 50u * 400u);
  }
}

}  // namespace

// --live against a fake screen: what is drawn on each tick, and that the
// view gives the screen back however it ends.
namespace live {
std::vector<std::string> calls;  // begin, end, and each drawn row
std::vector<LiveEvent> events;   // LiveWait's answers in turn; then Quit
std::size_t waits = 0;
std::size_t columns = 80;
std::size_t rows = 24;
}  // namespace live

TEST_F(QuillostatTest, LiveRefusesAnythingButATerminal) {
  system.OutputConsole = false;
  StatOs.BeginLive = [] {
    live::calls.push_back("begin");
    return LiveStart::Started;
  };
  live::calls.clear();
  EXPECT_EQ(Run({"--live"}), ExitUsage);
  EXPECT_TRUE(system.Err.starts_with(
      "quillostat: --live needs a terminal, and standard output is none\n"
      "Usage: quillostat"))
      << system.Err;
  EXPECT_TRUE(live::calls.empty());
  EXPECT_TRUE(system.Calls.empty());

  system.OutputConsole = true;
  system.Err.clear();
  StatOs.BeginLive = [] { return LiveStart::DumbTerminal; };
  EXPECT_EQ(Run({"--live", "0.25"}), ExitUsage);
  EXPECT_TRUE(system.Err.starts_with(
      "quillostat: --live needs a terminal that can move its cursor (TERM is "
      "unset, empty or dumb)\nUsage: quillostat"))
      << system.Err;
  EXPECT_EQ(system.Out, "");
  EXPECT_TRUE(system.Calls.empty());
}

TEST_F(QuillostatTest, LiveDrawsChangedRowsFollowsTheManagerAndGivesBack) {
  system.OutputConsole = true;
  Grant(Local, {AccessMode::Read});
  StatOs.BeginLive = [] {
    live::calls.push_back("begin");
    return LiveStart::Started;
  };
  StatOs.EndLive = [] { live::calls.push_back("end"); };
  StatOs.LiveSize = [](std::size_t& columns, std::size_t& rows) {
    columns = live::columns;
    rows = live::rows;
    return true;
  };
  StatOs.DrawRow = [](std::size_t row, const char* bytes, std::size_t size) {
    live::calls.push_back(std::to_string(row) + ":" + std::string(bytes, size));
    return ConsoleStatus{0};
  };
  // Tick 1 with the manager; before tick 2 it ends (its name is gone);
  // then a resize redraws at once; before tick 3 a manager is back; then q.
  live::calls.clear();
  live::waits = 0;
  live::events = {LiveEvent::TimedOut, LiveEvent::Resized, LiveEvent::TimedOut,
                  LiveEvent::TimedOut};
  attachment_answers = {Attachment::Removed};
  static std::function<void()> on_wait;
  on_wait = [this] {
    if (live::waits == 1) system.Sections.clear();
    if (live::waits == 3) Grant(Local, {AccessMode::Read});
  };
  StatOs.LiveWait = [](std::uint32_t milliseconds) {
    const LiveEvent event = live::waits < live::events.size()
                                ? live::events[live::waits]
                                : LiveEvent::Quit;
    ++live::waits;
    if (event == LiveEvent::TimedOut) fake_now += milliseconds;
    live::calls.push_back("wait");
    on_wait();
    return event;
  };
  const auto rows_of = [](std::size_t from, std::size_t to) {
    std::vector<std::string> rows;
    for (std::size_t i = from; i < to; ++i)
      if (live::calls[i].find(':') != std::string::npos)
        rows.push_back(live::calls[i]);
    return rows;
  };
  EXPECT_EQ(Run({"--live"}), ExitSuccess);
  EXPECT_EQ(system.Err, "");
  EXPECT_EQ(system.Out, "");
  ASSERT_GE(live::calls.size(), 2u);
  EXPECT_EQ(live::calls.front(), "begin");
  EXPECT_EQ(live::calls.back(), "end");
  // The first draw is every row; each later one only what changed.
  std::vector<std::size_t> waits_at;
  for (std::size_t i = 0; i < live::calls.size(); ++i)
    if (live::calls[i] == "wait") waits_at.push_back(i);
  ASSERT_EQ(waits_at.size(), 5u);
  const std::string status = "1:Status   Verbunden \u00e4\u00f6\u00fc";
  const std::vector<std::string> first = rows_of(0, waits_at[0]);
  ASSERT_EQ(first.size(), 24u);
  EXPECT_TRUE(first[1].starts_with(status)) << first[1];
  // Tick 2: the manager is gone, and the screen says so.
  const std::vector<std::string> second = rows_of(waits_at[0], waits_at[1]);
  ASSERT_FALSE(second.empty());
  EXPECT_LT(second.size(), 24u);
  EXPECT_TRUE(second[0].starts_with(
      "1:Status   No connection manager; waiting for one to start"))
      << second[0];
  // The resize: every row again, with no new sample.
  const std::vector<std::string> resized = rows_of(waits_at[1], waits_at[2]);
  ASSERT_EQ(resized.size(), 24u);
  EXPECT_TRUE(resized[1].starts_with("1:Status   No connection manager"));
  // Tick 3 and on: back with the new manager.
  const std::vector<std::string> third = rows_of(waits_at[2], waits_at[3]);
  ASSERT_FALSE(third.empty());
  EXPECT_TRUE(third[0].starts_with(status)) << third[0];
  EXPECT_EQ(system.OpenHandles, 0u);
}
