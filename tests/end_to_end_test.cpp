// The real quillou against the real quillosim, as separate processes, over
// real shared memory. Every byte of output is compared.
//
// Usage: end_to_end_test QUILLOU QUILLOSIM [gtest options]
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ioarea/io_area.h"
#include "tests/record.h"
#include "tests/support/process.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

namespace {

// Set once by main from the command line before any test runs; every test starts these two
// programs by these paths.
std::string quillou_path;
std::string quillosim_path;

constexpr int Patience = 30000;  // ms; a safety net, never a measure

const std::string Prompt = "> ";
const std::string End = "\r\n";
// A quit turn is the prompt, its line end and one more line end; a command turn adds one further
// line end after the manager's empty answer, so it is one End longer.
const std::string QuitTurn = Prompt + End + End;
const std::string CommandTurn = Prompt + End + End + End;  // empty answer

#ifdef _WIN32
constexpr bool Windows = true;
#else
constexpr bool Windows = false;
#endif

// Binary mode keeps carriage returns as they are, so dumps and answers compare byte for byte.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Truncating means a shorter write leaves no tail from an earlier test's file of the same name.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every call rewrites the same file with a full IoAreaSize record from FillEdgeRecord and returns
// its path for quillosim's --image option.
std::string EdgeImage() {
  std::string record(IoAreaSize, '\0');
  FillEdgeRecord(record.data());
  WriteFile("e2e-edge.img", record);
  return "e2e-edge.img";
}

// A running quillosim; stopped (and checked) when it goes out of scope.
class Manager {
 public:
  // The prefix comes before the simulator's path so a wrapper such as AsNobody can run it, and
  // "--until-stdin-closes" is always appended so the simulator keeps running until its input
  // closes.
  explicit Manager(std::vector<std::string> options,
                   std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(quillosim_path);
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--until-stdin-closes");
    child_ = StartChild(argv);
    if (child_ == nullptr) {
      ADD_FAILURE() << "quillosim did not start";
      return;
    }
    // Waiting for "ready\n" means the shared object exists before any tool run; on a timeout the
    // child is finished at once and child_ cleared, which turns Stop into a no-op.
    if (!WaitForOutput(child_, "ready\n", Patience)) {
      ProcessResult result = FinishChild(child_, Patience);
      child_ = nullptr;
      ADD_FAILURE() << "quillosim not ready: " << result.Err;
    }
  }
  ~Manager() { Stop(); }
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Clearing child_ makes a second call, including the destructor's, do nothing; tests call Stop
  // early so the file named by --dump can be read afterwards.
  void Stop() {
    if (child_ == nullptr) return;
    const ProcessResult result = FinishChild(child_, Patience);
    child_ = nullptr;
    EXPECT_EQ(result.ExitCode, 0) << "quillosim: " << result.Err;
  }

#ifndef _WIN32
  // Used only by the shrink test, which sends SIGUSR1 and SIGUSR2.
  void Signal(int signal_number) { SignalChild(child_, signal_number); }
#endif

 private:
  // Null when the start failed or after Stop.
  Child* child_ = nullptr;
};

#ifndef _WIN32
// Tests that must switch to another user check the effective user id and skip unless it is 0.
bool RunningAsRoot() { return geteuid() == 0; }

// Runs a program as the unprivileged user "nobody", so that objects root
// created are someone else's.
const std::vector<std::string> AsNobody = {"/usr/bin/setpriv", "--reuid=65534",
                                           "--regid=65534", "--clear-groups"};
#endif

// Options are taken by value because TimeoutMs is always overwritten with Patience, so a caller's
// timeout never applies; the extra argument is always passed, and the expected outputs show it
// changes nothing.
ProcessResult RunQuillou(const std::string& input, ProcessOptions options = {},
                         const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.push_back(quillou_path);
  argv.push_back("ignored-argument");
  options.TimeoutMs = Patience;
  return RunProcess(argv, input, options);
}

// A session passes only if it did not time out, exited with 0, wrote nothing to standard error and
// wrote exactly the expected bytes to standard output.
void ExpectSession(const ProcessResult& result, const std::string& out) {
  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Err, "");
  EXPECT_EQ(result.Out, out);
}

// Replaces the first occurrence of the 32-character network name in the edge report, e.g. with
// "GLOBAL"; if the name were missing, find would give npos and replace would throw.
std::string Report(const char* network_name) {
  std::string report = EdgeReportText();
  const std::string edge = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  report.replace(report.find(edge), edge.size(), network_name);
  return report;
}

// --- Attaching ---------------------------------------------------------------

TEST(EndToEnd, NoIoAreaGivesNoneWithoutStat) {
  // With no manager running the tool starts in None mode; stat is refused for lacking READ, a
  // colon command for lacking WRITE, and each refusal ends with an empty line.
  ExpectSession(RunQuillou("stat\n:x\nquit\n"),
                StartupText(AccessMode::None) + Prompt + End +
                    Lines({"The execution has been denied.",
                           "You do not have READ access.", ""}) +
                    Prompt + End +
                    Lines({"The execution has been denied.",
                           "You do not have WRITE access.", ""}) +
                    QuitTurn);
}

TEST(EndToEnd, OwnManagerGivesAllAndTheFullReport) {
  // Each name gets its own manager, destroyed at the end of its iteration before the next one
  // starts.
  for (const char* name : {"Global\\QUILLO_IO", "QUILLO_IO"}) {
    Manager manager({"--name", name, "--image", EdgeImage()});
    ExpectSession(RunQuillou("STAT\nquit\n"), StartupText(AccessMode::All) + Prompt +
                                                  End + EdgeReportText() + End +
                                                  QuitTurn);
  }
}

// Both objects exist at once and the report shows GLOBAL, so the global object is the one
// attached.
TEST(EndToEnd, GlobalNameWinsOverLocal) {
  Manager global({"--global", "--image", EdgeImage(), "--set", "NetworkName=GLOBAL"});
  Manager local({"--image", EdgeImage(), "--set", "NetworkName=LOCAL"});
  ExpectSession(RunQuillou("stat\nquit\n"), StartupText(AccessMode::All) + Prompt +
                                                End + Report("GLOBAL") + End + QuitTurn);
}

#ifdef _WIN32
// Wine's ntdll has this export; Windows' has not.
bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#endif

TEST(EndToEnd, ShortSectionIsSkipped) {
#ifdef _WIN32
  // Windows refuses a 984-byte view of a 100-byte section
  // (ERROR_ACCESS_DENIED); Wine maps it, a page long, so there the global
  // section would be attached. The case needs a real Windows.
  if (UnderWine())
    GTEST_SKIP() << "Wine maps views longer than their section";
#endif
  // A global section only 100 bytes long is passed over and the local one is attached instead.
  Manager global({"--global", "--size", "100"});
  Manager local({"--image", EdgeImage(), "--set", "NetworkName=LOCAL"});
  ExpectSession(RunQuillou("stat\nquit\n"), StartupText(AccessMode::All) + Prompt +
                                                End + Report("LOCAL") + End + QuitTurn);
}

// The rights another process grants, and the mode they give. On POSIX the
// tool then runs as another user than the manager, so it does not own the
// object (owning it is what "all" means there).
struct GrantCase {
  // The value given to quillosim's --access; it also becomes the test name suffix.
  const char* Grant;
  AccessMode Mode;
};

class GrantTest : public ::testing::TestWithParam<GrantCase> {};

// Expected output is built turn by turn: stat gives the report or a READ refusal, and connect
// gives the empty answer with Write or All, otherwise a WRITE refusal.
TEST_P(GrantTest, ModeFollowsTheManagersGrant) {
  std::vector<std::string> prefix;
#ifndef _WIN32
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to run the tool as another user";
  // On POSIX all means owning the object, and the tool runs as another user, so it cannot be
  // reached there.
  if (GetParam().Mode == AccessMode::All)
    GTEST_SKIP() << "on POSIX only the owner gets all";
  prefix = AsNobody;
#endif
  Manager manager({"--global", "--image", EdgeImage(), "--access", GetParam().Grant});
  const AccessMode mode = GetParam().Mode;
  std::string out = StartupText(mode) + Prompt + End;
  if (mode == AccessMode::None)
    out += Lines({"The execution has been denied.", "You do not have READ access."});
  else
    out += EdgeReportText();
  out += End + Prompt + End;
  if (mode == AccessMode::Write || mode == AccessMode::All)
    out += End;  // the plain command's empty answer
  else
    out += Lines({"The execution has been denied.", "You do not have WRITE access."});
  out += End + QuitTurn;
  ExpectSession(RunQuillou("stat\nconnect\nquit\n", {}, prefix), out);
}

// The name generator returns Grant, so the four cases are named all, write, read and none.
INSTANTIATE_TEST_SUITE_P(Grants, GrantTest,
                         ::testing::Values(GrantCase{"all", AccessMode::All},
                                           GrantCase{"write", AccessMode::Write},
                                           GrantCase{"read", AccessMode::Read},
                                           GrantCase{"none", AccessMode::None}),
                         [](const ::testing::TestParamInfo<GrantCase>& param_info) {
                           return std::string(param_info.param.Grant);
                         });

// The tool ends up in Read mode, so the read-only global object wins over the writable local one.
TEST(EndToEnd, ReadOnlyGlobalBeatsWritableLocal) {
  std::vector<std::string> prefix;
#ifndef _WIN32
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to run the tool as another user";
  prefix = AsNobody;
#endif
  Manager global({"--global", "--access", "read"});
  // On POSIX the local manager grants write, since all there means owning and the tool runs as
  // nobody.
  Manager local({"--access", Windows ? "all" : "write"});
  ExpectSession(RunQuillou("quit\n", {}, prefix),
                StartupText(AccessMode::Read) + QuitTurn);
}

#ifndef _WIN32
// The tool runs as root here, yet an object that nobody created is left alone and the mode stays
// None.
TEST(EndToEnd, ObjectOfAnotherOrdinaryUserIsNeverAttached) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to start a manager as another user";
  // Readable and writable by everyone, but planted by "nobody".
  Manager planted({"--global", "--access", "all"}, AsNobody);
  ExpectSession(RunQuillou("quit\n"), StartupText(AccessMode::None) + QuitTurn);
}
#endif

// --- The loop ------------------------------------------------------------------

TEST(EndToEnd, LineRules) {
  // Trace: the two blank lines give two bare turns; "STAT ", " QUIT" and "abc" give three command
  // turns; "qUiT" quits regardless of case, so the last line is never read.
  Manager manager({"--image", EdgeImage()});
  const std::string input =
      "\r\n  \t\n"             // blank lines
      "STAT \r\n"              // not STAT: a command
      " QUIT\n"                // not QUIT: a command
      "ab\r\rc\x1A" "ignored\n"  // CR dropped, Ctrl-Z ends the text
      "qUiT\r\n"
      "stat\n";  // never read
  ExpectSession(RunQuillou(input),
                StartupText(AccessMode::All) + (Prompt + End) + (Prompt + End) +
                    CommandTurn + CommandTurn + CommandTurn + QuitTurn);
}

// What reaches the manager is the line as typed, less its line end, dropped
// carriage returns and whatever follows a Ctrl-Z.
TEST(EndToEnd, CommandBytesAsTyped) {
  // Each expected value ends with the zero byte that the tool writes after the command.
  const struct {
    const char* Typed;
    std::string Written;
  } cases[] = {
      {"STAT \r\n", std::string("STAT \0", 6)},
      {" QUIT\n", std::string(" QUIT\0", 6)},
      {"  Connect Now\n", std::string("  Connect Now\0", 14)},
      {"ab\r\rc\x1A" "ignored\n", std::string("abc\0", 4)},
  };
  for (const auto& c : cases) {
    std::remove("e2e-dump.bin");
    // The old dump is removed first and a fresh manager filled with 255 is started for each case,
    // so the dump holds this session alone.
    Manager manager({"--fill", "255", "--dump", "e2e-dump.bin"});
    ExpectSession(RunQuillou(std::string(c.Typed) + "quit\n"),
                  StartupText(AccessMode::All) + CommandTurn + QuitTurn);
    manager.Stop();
    // The command area starts at offset 20 in the dump.
    EXPECT_EQ(ReadFile("e2e-dump.bin").substr(20, c.Written.size()), c.Written)
        << c.Typed;
  }
}

TEST(EndToEnd, EndOfInputEndsTheSessionCleanly) {
  Manager manager({"--image", EdgeImage()});
  // Input without a final newline still runs its last line, and empty input prints one prompt;
  // both sessions end with exit code 0.
  ExpectSession(RunQuillou("stat"), StartupText(AccessMode::All) + Prompt + End +
                                        EdgeReportText() + End + Prompt + End);
  ExpectSession(RunQuillou(""), StartupText(AccessMode::All) + Prompt + End);
}

TEST(EndToEnd, GermanLocalePrintsADecimalComma) {
  Manager manager({"--image", EdgeImage()});
  ProcessOptions options;
  // The locale comes only from the environment, and the report's two fractional numbers switch to
  // a comma.
  options.ExtraEnv = {"LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8"};
  std::string report = EdgeReportText();
  report.replace(report.find("0.5 "), 4, "0,5 ");
  report.replace(report.find("4294967.295"), 11, "4294967,295");
  ExpectSession(RunQuillou("stat\nquit\n", options),
                StartupText(AccessMode::All) + Prompt + End + report + End + QuitTurn);
}

// --- Commands ------------------------------------------------------------------

TEST(EndToEnd, ColonCommandWaitsForALateAnswer) {
  // The answer arrives 350 ms after the command, and it is still printed, so a colon command waits
  // for its answer.
  Manager manager({"--answer", "late answer", "--answer-delay", "350"});
  ExpectSession(RunQuillou(":status\nquit\n"),
                StartupText(AccessMode::All) + Prompt + End + "late answer" + End +
                    End + QuitTurn);
}

// Without --answer the simulator answers each command with the command itself; the repeated ":two"
// shows that an identical command still gets its own answer.
TEST(EndToEnd, EchoedAnswersMatchTheirCommands) {
  Manager manager({});
  ExpectSession(RunQuillou(":one\n:two\n:two\nquit\n"),
                StartupText(AccessMode::All) + Prompt + End + ":one" + End + End +
                    Prompt + End + ":two" + End + End + Prompt + End + ":two" + End +
                    End + QuitTurn);
}

TEST(EndToEnd, AnswerWithoutZeroByteIsPrintedWhole) {
  // The answer has 600 bytes and no zero byte; 'A' and 'Z' mark its two ends, so a cut at either
  // end shows.
  std::string answer(600, 'x');
  answer[0] = 'A';
  answer[599] = 'Z';
  WriteFile("e2e-answer.bin", answer);
  Manager manager({"--answer-file", "e2e-answer.bin"});
  ExpectSession(RunQuillou(":long\nquit\n"),
                StartupText(AccessMode::All) + Prompt + End + answer + End + End +
                    QuitTurn);
}

// Fills every byte with a marker, runs a mixed session, and checks that
// nothing outside the command and answer areas changed.
TEST(EndToEnd, NothingOutsideCommandAndAnswerIsEverWritten) {
  std::remove("e2e-dump.bin");
  // Marker 165 fills every byte, so any byte the tool writes outside its areas shows in the dump.
  Manager manager({"--fill", "165", "--dump", "e2e-dump.bin"});
  std::string input = "stat\n";
  // Lengths 100 and 10000 exceed 99 characters and are refused, giving the two refusals counted
  // below; 98 and 99 fit.
  for (std::size_t length : {1u, 98u, 99u, 100u, 10000u}) {
    std::string command(length, 'c');
    input += command + "\nstat\n";
  }
  input += ":answer me\nstat\n:" + std::string(98, 'q') + "\nquit\n";
  const ProcessResult result = RunQuillou(input);
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Err, "");
  const std::string refused = Lines({"The execution has been denied.",
                                     "The command is longer than 99 characters."});
  // One prompt per line read: the first stat, ten from the loop, then ":answer me", stat, the long
  // colon command and quit give 15.
  EXPECT_EQ(std::count(result.Out.begin(), result.Out.end(), '>'), 15);
  std::size_t refusals = 0;
  for (std::size_t at = result.Out.find(refused); at != std::string::npos;
       at = result.Out.find(refused, at + 1))
    ++refusals;
  EXPECT_EQ(refusals, 2u);
  EXPECT_NE(result.Out.find(End + ":answer me" + End), std::string::npos);
  manager.Stop();
  const std::string dump = ReadFile("e2e-dump.bin");
  ASSERT_EQ(dump.size(), IoAreaSize);
  for (std::size_t i = 0; i < IoAreaSize; ++i) {
    // Writable bytes are the command area, offsets 20 to 119 (99 characters and a zero byte), and
    // everything from offset 384 on.
    const bool writable = (i >= 20 && i < 120) || i >= 384;
    if (!writable) {
      EXPECT_EQ(static_cast<unsigned char>(dump[i]), 165u) << "offset " << i;
    }
  }
  // The last command and its zero byte, the 99-byte one's tail behind it.
  EXPECT_EQ(dump.substr(20, 100), ":" + std::string(98, 'q') + '\0');
}

// --- Console failures ---------------------------------------------------------

void ExpectFailureReport(const ProcessResult& result, const std::string& message) {
  // Trace of the expected standard error: head, eight hex digits, ".\r\n", the message, then
  // "\r\n\r\n"; so the size is head + 8 + 3 + message + 4.
  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.ExitCode, 1);
  const std::string module = Windows ? "quillou.exe" : "quillou";
  const std::string head = "Exception EInOutError in Modul " + module + " bei ";
  ASSERT_EQ(result.Err.size(), head.size() + 8 + 3 + message.size() + 4) << result.Err;
  EXPECT_EQ(result.Err.substr(0, head.size()), head);
  for (std::size_t i = head.size(); i < head.size() + 8; ++i) {
    EXPECT_TRUE(std::strchr("0123456789ABCDEF", result.Err[i]) != nullptr) << result.Err;
  }
  EXPECT_EQ(result.Err.substr(head.size() + 8), ".\r\n" + message + "\r\n\r\n");
}

TEST(EndToEnd, FullDiskEndsWithTheReport) {
  Manager manager({});
  ProcessOptions options;
  // Every write to this device fails because there is no space left.
  options.StdoutPath = "/dev/full";
  // Wine reports the disk-full error code itself; POSIX maps ENOSPC.
  ExpectFailureReport(RunQuillou("stat\nquit\n", options),
                      Windows ? "E/A-Fehler 112." : "Zu wenig Speicherplatz.");
}

TEST(EndToEnd, ClosedPipeEndsWithTheReport) {
  Manager manager({"--image", EdgeImage()});
  ProcessOptions options;
  // The output reader closes early, and 500 stat turns keep the tool writing long enough to hit
  // the closed pipe.
  options.StdoutPipeClosedAfterBytes = true;
  options.CloseReaderAfter = 1;
  std::string input;
  for (int i = 0; i < 500; ++i) input += "stat\n";
  // EPIPE (32) on POSIX, ERROR_NO_DATA (232) on Windows.
  ExpectFailureReport(RunQuillou(input + "quit\n", options),
                      Windows ? "E/A-Fehler 232." : "E/A-Fehler 32.");
}

#ifndef _WIN32
// --- A manager that shrinks its object while the tool runs ---------------------

bool WaitForObjectSize(const char* path, off_t size) {
  // Polls every 10 ms, up to Patience / 10 = 3000 times, about 30 seconds in all.
  for (int i = 0; i < Patience / 10; ++i) {
    struct stat info {};
    if (stat(path, &info) == 0 && info.st_size == size) return true;
    usleep(10000);
  }
  return false;
}

TEST(EndToEnd, ShrunkObjectGivesMessagesNotACrash) {
  // SIGUSR1 makes the manager shrink the object to size 0 and SIGUSR2 restores IoAreaSize; the
  // tool keeps running through both changes.
  Manager manager({"--image", EdgeImage(), "--answer", "back"});
  Child* tool = StartChild({quillou_path});
  ASSERT_NE(tool, nullptr);
  const std::string read_error =
      Lines({"An error has occurred.", "Probably you do not have READ access."});
  const std::string write_error =
      Lines({"An error has occurred.", "Probably you do not have WRITE access."});
  // The expected text grows turn by turn, and each wait is for the whole text seen so far.
  std::string expected = StartupText(AccessMode::All) + Prompt;
  ASSERT_TRUE(WaitForOutput(tool, expected, Patience));

  manager.Signal(SIGUSR1);
  ASSERT_TRUE(WaitForObjectSize("/dev/shm/QUILLO_IO", 0));
  const struct {
    const char* Line;
    std::string Output;
  } turns[] = {{"stat\n", read_error}, {"connect\n", write_error}, {":wait\n", write_error}};
  for (const auto& turn : turns) {
    ASSERT_TRUE(WriteToChild(tool, turn.Line));
    expected += End + turn.Output + End + Prompt;
    ASSERT_TRUE(WaitForOutput(tool, expected, Patience)) << ChildOutput(tool);
  }

  manager.Signal(SIGUSR2);
  ASSERT_TRUE(WaitForObjectSize("/dev/shm/QUILLO_IO", IoAreaSize));
  ASSERT_TRUE(WriteToChild(tool, "stat\n:again\nquit\n"));
  // After the restore the same running tool reports and answers normally, with no restart.
  expected += End + EdgeReportText() + End + Prompt + End + "back" + End + End + QuitTurn;
  const ProcessResult result = FinishChild(tool, Patience);
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Err, "");
  EXPECT_EQ(result.Out, expected);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s QUILLOU QUILLOSIM [gtest options]\n", argv[0]);
    // Exit code 2 marks a usage error, kept apart from test failures.
    return 2;
  }
  quillou_path = argv[1];
  quillosim_path = argv[2];
  return RUN_ALL_TESTS();
}
