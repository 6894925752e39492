// Self-test of the process layer: every check runs child_helper through it.
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <stdlib.h>
#endif

namespace {

// Set by the build to the helper's path, Unix-style also for Windows builds.
const std::string Helper = CHILD_HELPER;

// Safety net for waits that end long before it when all is well.
constexpr int SafetyMs = 60000;

constexpr std::size_t OneMebibyte = 1024 * 1024;

std::vector<std::string> HelperWith(std::vector<std::string> steps) {
  steps.insert(steps.begin(), Helper);
  return steps;
}

// Bytes of every value, without a period that could line up with pipe
// buffer sizes and hide a lost or repeated chunk.
std::string NoiseBytes(std::size_t size) {
  std::minstd_rand generator(12345);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

std::string Repeated(const std::string& text, std::size_t size) {
  std::string result;
  while (result.size() < size) result += text;
  result.resize(size);
  return result;
}

// Compares without printing megabytes: sizes and the first differing offset.
::testing::AssertionResult SameBytes(const std::string& actual,
                                     const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  const auto difference =
      std::mismatch(actual.begin(), actual.end(), expected.begin(),
                    expected.end());
  return ::testing::AssertionFailure()
         << "got " << actual.size() << " bytes, expected " << expected.size()
         << ", first difference at offset "
         << (difference.first - actual.begin());
}

TEST(WindowsPathTest, MapsUnixPathsToWinesDriveZ) {
  struct Case {
    std::string Path;
    std::string Expected;
  };
  const Case cases[] = {
      {"/tmp/build/child_helper.exe", "Z:\\tmp\\build\\child_helper.exe"},
      {"/", "Z:\\"},
      {"relative/dir/prog.exe", "relative\\dir\\prog.exe"},
      {"C:/Windows/notepad.exe", "C:\\Windows\\notepad.exe"},
      {"C:\\already\\native", "C:\\already\\native"},
      {"//server/share/x", "\\\\server\\share\\x"},
      {"NUL", "NUL"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WindowsPath(c.Path), c.Expected) << "for " << c.Path;
  }
}

TEST(RunProcessTest, InputComesBackByteForByte) {
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  struct Case {
    const char* Name;
    std::string Input;
  };
  const Case cases[] = {
      {"empty", ""},
      {"NUL, CR, Ctrl-Z, 0xFF", std::string("\0\r\x1a\xff", 4)},
      {"line ends untranslated", "a\r\nb\nc\r\r\n\x1a"},
      {"every byte value", every_byte},
      {"no final newline", "last line"},
      {"1 MiB", NoiseBytes(OneMebibyte)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const ProcessResult result = RunProcess(HelperWith({"cat"}), c.Input);
    EXPECT_FALSE(result.TimedOut);
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_TRUE(SameBytes(result.Out, c.Input));
    EXPECT_EQ(result.Err, "");
  }
}

// The child fills stdout and stderr while we still feed its input: any
// order of blocking reads and writes on our side deadlocks here.
TEST(RunProcessTest, LargeOutputOnBothStreamsWhileFeedingInput) {
  const std::string input = NoiseBytes(OneMebibyte);
  const ProcessResult result = RunProcess(HelperWith({"tee"}), input);
  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_TRUE(SameBytes(result.Out, input));
  EXPECT_TRUE(SameBytes(result.Err, input));
}

TEST(RunProcessTest, StdoutAndStderrStaySeparate) {
  const ProcessResult result = RunProcess(
      HelperWith({"out", "A", "err", "B", "out", "C", "err", "D"}), "");
  EXPECT_EQ(result.Out, "AC");
  EXPECT_EQ(result.Err, "BD");
  EXPECT_EQ(result.ExitCode, 0);
}

TEST(RunProcessTest, ReportsExitCode) {
  for (const int code : {0, 1, 3, 255}) {
    const ProcessResult result =
        RunProcess(HelperWith({"exit", std::to_string(code)}), "");
    EXPECT_EQ(result.ExitCode, code);
    EXPECT_FALSE(result.TimedOut);
  }
}

// On Windows this checks the command-line quoting against the C runtime's
// parser; on POSIX that the arguments are passed as they are.
TEST(RunProcessTest, ArgumentsArriveUnchanged) {
  const std::vector<std::string> arguments = {
      "plain",     "two words", "",         "say \"hi\"", "back\\slash",
      "trailing\\", "\\\"",     "a\\\\\"b", "tab\there",  "  padded  ",
  };
  std::vector<std::string> argv = HelperWith({"args"});
  std::string expected;
  for (const std::string& argument : arguments) {
    argv.push_back(argument);
    expected += "<" + argument + ">\n";
  }
  const ProcessResult result = RunProcess(argv, "");
  EXPECT_EQ(result.Out, expected);
  EXPECT_EQ(result.ExitCode, 0);
}

// 1 MiB is more than any pipe holds, so our writes outlive the child's
// reading end. That must cost neither the test process (SIGPIPE) nor the
// result.
TEST(RunProcessTest, ChildThatIgnoresItsInput) {
  const ProcessResult result =
      RunProcess(HelperWith({"out", "done"}), NoiseBytes(OneMebibyte));
  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Out, "done");
}

// The second case has our input writer stuck on a full pipe when the
// timeout fires.
TEST(RunProcessTest, TimeoutKillsTheProcess) {
  for (const std::size_t input_size : {std::size_t{0}, OneMebibyte}) {
    SCOPED_TRACE(input_size);
    ProcessOptions options;
    options.TimeoutMs = 500;
    const ProcessResult result =
        RunProcess(HelperWith({"sleep"}), NoiseBytes(input_size), options);
    EXPECT_TRUE(result.TimedOut);
    EXPECT_EQ(result.ExitCode, -1);
  }
}

TEST(RunProcessTest, ProgramThatCannotBeStarted) {
  const ProcessResult result = RunProcess({"/no/such/program"}, "input");
  EXPECT_EQ(result.ExitCode, -1);
  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.Out, "");
  EXPECT_NE(result.Err.find("cannot start /no/such/program: "),
            std::string::npos)
      << result.Err;

  EXPECT_EQ(StartChild({"/no/such/program"}), nullptr);
}

class EnvironmentTest : public ::testing::Test {
 protected:
  static constexpr const char* Name = "QUILLOU_PROCESS_TEST";

  // Sets (or with null, removes) the variable in the test process, which
  // children inherit.
  static void SetInParent(const char* value) {
#ifdef _WIN32
    SetEnvironmentVariableA(Name, value);
#else
    if (value) {
      setenv(Name, value, 1);
    } else {
      unsetenv(Name);
    }
#endif
  }

  void TearDown() override { SetInParent(nullptr); }
};

TEST_F(EnvironmentTest, ChildSeesInheritedAndExtraVariables) {
  struct Case {
    const char* Name;
    const char* InParent;  // null: not set
    std::vector<std::string> ExtraEnv;
    std::string Expected;
  };
  const Case cases[] = {
      {"inherited", "from parent", {}, "from parent\n"},
      {"absent", nullptr, {}, "(unset)\n"},
      {"added", nullptr, {"QUILLOU_PROCESS_TEST=added"}, "added\n"},
      {"replaces inherited", "old", {"QUILLOU_PROCESS_TEST=new"}, "new\n"},
      {"value holding '='", nullptr, {"QUILLOU_PROCESS_TEST=a=b"}, "a=b\n"},
      {"empty value", nullptr, {"QUILLOU_PROCESS_TEST="}, "\n"},
      {"longer name is another variable",
       "kept",
       {"QUILLOU_PROCESS_TEST_LONGER=x"},
       "kept\n"},
      {"shorter name is another variable",
       "kept",
       {"QUILLOU_PROCESS=x"},
       "kept\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SetInParent(c.InParent);
    ProcessOptions options;
    options.ExtraEnv = c.ExtraEnv;
    const ProcessResult result =
        RunProcess(HelperWith({"env", Name}), "", options);
    EXPECT_EQ(result.Out, c.Expected);
  }
}

TEST(RunProcessTest, StdoutPathReceivesTheOutput) {
  const std::string path =
      ::testing::TempDir() + "quillou_process_test_stdout.txt";
  {
    std::ofstream stale(path, std::ios::binary);
    stale << "stale contents, longer than the new ones";
  }
  ProcessOptions options;
  options.StdoutPath = path;
  const ProcessResult result =
      RunProcess(HelperWith({"out", "to file\r\n"}), "", options);
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Out, "");
  std::ifstream file(path, std::ios::binary);
  const std::string contents{std::istreambuf_iterator<char>(file),
                             std::istreambuf_iterator<char>()};
  EXPECT_EQ(contents, "to file\r\n");
  file.close();
  std::remove(path.c_str());
}

// The reader of stdout takes `keep` bytes and goes away while the child
// goes on writing.
void CheckClosedStdoutReader(std::size_t keep) {
  SCOPED_TRACE(keep);
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz\n";
  ProcessOptions options;
  options.StdoutPipeClosedAfterBytes = true;
  options.CloseReaderAfter = keep;
  const ProcessResult result =
      RunProcess(HelperWith({"yes", text}), "", options);
  EXPECT_FALSE(result.TimedOut);
  EXPECT_TRUE(SameBytes(result.Out, Repeated(text, keep)));
#ifdef _WIN32
  EXPECT_EQ(result.ExitCode, 9);
  EXPECT_EQ(result.Err, "stdout write failed\n");
#else
  EXPECT_EQ(result.ExitCode, 128 + SIGPIPE);
  EXPECT_EQ(result.Err, "");
#endif
}

const std::size_t KeptBytes[] = {0, 10, 100000};

#ifdef _WIN32
TEST(RunProcessTest, ClosedStdoutReaderFailsTheChildsWrites) {
  for (const std::size_t keep : KeptBytes) CheckClosedStdoutReader(keep);
}
#else
// The test process ignores SIGPIPE here; the child must still start with
// the default action and die of it.
class IgnoredSigpipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved_);
  }
  void TearDown() override { sigaction(SIGPIPE, &saved_, nullptr); }

 private:
  struct sigaction saved_ = {};
};

TEST_F(IgnoredSigpipeTest, ClosedStdoutReaderKillsTheChildBySigpipe) {
  for (const std::size_t keep : KeptBytes) CheckClosedStdoutReader(keep);
}

TEST(RunProcessTest, StdoutOnDevFullFailsTheChildsWrites) {
  ProcessOptions options;
  options.StdoutPath = "/dev/full";
  const ProcessResult result =
      RunProcess(HelperWith({"out", "lost"}), "", options);
  EXPECT_EQ(result.ExitCode, 9);
  EXPECT_EQ(result.Out, "");
  EXPECT_EQ(result.Err, "stdout write failed\n");
}
#endif

TEST(ChildTest, TalkToARunningChild) {
  Child* child = StartChild(HelperWith({"err", "note", "cat", "exit", "4"}));
  ASSERT_NE(child, nullptr);

  EXPECT_TRUE(WriteToChild(child, "first\n"));
  EXPECT_TRUE(WaitForOutput(child, "first\n", SafetyMs));
  EXPECT_EQ(ChildOutput(child), "first\n");

  const std::string raw("\0\r\n\x1a\xff", 5);
  EXPECT_TRUE(WriteToChild(child, raw));
  CloseChildInput(child);
  EXPECT_FALSE(WriteToChild(child, "after close"));

  const ProcessResult result = FinishChild(child, SafetyMs);
  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.ExitCode, 4);
  EXPECT_EQ(result.Out, "first\n" + raw);
  EXPECT_EQ(result.Err, "note");
}

TEST(ChildTest, WaitForOutputGivesUpWhenTheChildExits) {
  Child* child = StartChild(HelperWith({"out", "something else"}));
  ASSERT_NE(child, nullptr);
  EXPECT_FALSE(WaitForOutput(child, "never printed", SafetyMs));
  const ProcessResult result = FinishChild(child, SafetyMs);
  EXPECT_EQ(result.Out, "something else");
  EXPECT_EQ(result.ExitCode, 0);
}

TEST(ChildTest, FinishChildKillsOnTimeoutAndKeepsItsOutput) {
  // stderr first: once "started" shows, both are written.
  Child* child =
      StartChild(HelperWith({"err", "e", "out", "started", "sleep"}));
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(WaitForOutput(child, "started", SafetyMs));
  const ProcessResult result = FinishChild(child, 0);
  EXPECT_TRUE(result.TimedOut);
  EXPECT_EQ(result.ExitCode, -1);
  EXPECT_EQ(result.Out, "started");
  EXPECT_EQ(result.Err, "e");
}

// If the second child inherited our end of the first child's input, the
// first would never see end of input while the second runs.
TEST(ChildTest, LaterChildDoesNotHoldEarlierChildsInputOpen) {
  Child* first = StartChild(HelperWith({"cat"}));
  ASSERT_NE(first, nullptr);
  Child* second = StartChild(HelperWith({"sleep"}));
  ASSERT_NE(second, nullptr);

  EXPECT_TRUE(WriteToChild(first, "x"));
  CloseChildInput(first);
  const ProcessResult result = FinishChild(first, SafetyMs);
  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Out, "x");

  EXPECT_TRUE(FinishChild(second, 0).TimedOut);
}

#ifndef _WIN32
TEST(ChildTest, SignalledChildReportsTheSignal) {
  Child* child = StartChild(HelperWith({"out", "ready", "sleep"}));
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(WaitForOutput(child, "ready", SafetyMs));
  SignalChild(child, SIGTERM);
  const ProcessResult result = FinishChild(child, SafetyMs);
  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.ExitCode, 128 + SIGTERM);
}
#endif

}  // namespace
