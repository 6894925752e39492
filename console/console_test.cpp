// The console run in-process against FakeSystem: every byte it prints, every
// byte it writes into the record, and every OS call it makes.
#include "console/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "console/line_input.h"
#include "console/output.h"
#include "tests/fake_system.h"
#include "tests/record.h"

namespace {

std::string Startup(AccessMode mode) { return StartupText(mode); }

const std::string Prompt = "> ";
const std::string End = "\r\n";
// A QUIT turn: the prompt, the line end after reading, the loop's empty line.
const std::string QuitTurn = Prompt + End + End;

std::vector<AccessMode> Rights(AccessMode mode) {
  switch (mode) {
    case AccessMode::All:
      return {AccessMode::All, AccessMode::Write, AccessMode::Read};
    case AccessMode::Write:
      return {AccessMode::Write, AccessMode::Read};
    case AccessMode::Read:
      return {AccessMode::Read};
    default:
      return {};
  }
}

// One run of the console over a record in TestPages. The record starts
// `offset` bytes before the end of the first page, so tests can make the
// fields from `offset` on fault by protecting the second page.
struct Session {
  explicit Session(AccessMode mode, std::size_t offset = 0) {
    Record = offset == 0 ? Pages.Page(0) : Pages.Page(1) - offset;
    FillEdgeRecord(Record);
    if (mode != AccessMode::None)
      System.Sections.push_back(
          FakeSection{"Global\\QUILLO_IO", Rights(mode), Record, false, {}});
  }
  ~Session() { Pages.Protect(1, true, true); }

  int Run(const std::string& input) {
    System.Input = input;
    return RunQuillou();
  }

  std::string RecordBytes() const { return std::string(Record, IoAreaSize); }

  TestPages Pages{2};
  FakeSystem System;
  char* Record = nullptr;
  int Exit = -1;
};

TEST(ConsoleTest, StartsWithoutIoAreaAndQuits) {
  Session session(AccessMode::None);
  EXPECT_EQ(session.Run("quit\n"), 0);
  EXPECT_EQ(session.System.Out, Startup(AccessMode::None) + QuitTurn);
  EXPECT_EQ(session.System.Err, "");
  EXPECT_EQ(session.System.Calls.size(), 6u);  // six attempts, no release
}

TEST(ConsoleTest, QuitInAnyLetterCaseReleasesTheIoArea) {
  for (const char* quit : {"QUIT", "quit", "QuIt", "qUIT"}) {
    Session session(AccessMode::All);
    EXPECT_EQ(session.Run(std::string(quit) + "\r\nstat\r\n"), 0) << quit;
    EXPECT_EQ(session.System.Out, Startup(AccessMode::All) + QuitTurn) << quit;
    EXPECT_EQ(session.System.OpenHandles, 0u);
    EXPECT_EQ(session.System.MappedViews, 0u);
    EXPECT_EQ(session.System.Calls.back(), "close 1");
  }
}

TEST(ConsoleTest, BlankLinesOnlyPromptAgain) {
  Session session(AccessMode::All);
  EXPECT_EQ(session.Run("\n   \n\t\x01\r\nquit\n"), 0);
  EXPECT_EQ(session.System.Out, Startup(AccessMode::All) + (Prompt + End) +
                                    (Prompt + End) + (Prompt + End) + QuitTurn);
}

TEST(ConsoleTest, EndOfInputEndsLikeQuit) {
  Session session(AccessMode::All);
  EXPECT_EQ(session.Run(""), 0);
  EXPECT_EQ(session.System.Out, Startup(AccessMode::All) + Prompt + End);
  EXPECT_EQ(session.System.OpenHandles, 0u);
  EXPECT_EQ(session.System.MappedViews, 0u);
}

TEST(ConsoleTest, LastLineWithoutLineEndIsStillALine) {
  Session session(AccessMode::Read);
  EXPECT_EQ(session.Run("stat"), 0);
  EXPECT_EQ(session.System.Out, Startup(AccessMode::Read) + Prompt + End +
                                    EdgeReportText() + End + Prompt + End);
}

TEST(ConsoleTest, StatPrintsTheWholeReportWithEveryAccess) {
  for (AccessMode mode :
       {AccessMode::Read, AccessMode::Write, AccessMode::All}) {
    Session session(mode);
    const std::string before = session.RecordBytes();
    EXPECT_EQ(session.Run("StAt\nquit\n"), 0);
    EXPECT_EQ(session.System.Out,
              Startup(mode) + Prompt + End + EdgeReportText() + End + QuitTurn)
        << AccessModeName(mode);
    EXPECT_EQ(session.RecordBytes(), before) << "STAT wrote into the record";
  }
}

TEST(ConsoleTest, StatWithoutAccessIsDenied) {
  Session session(AccessMode::None);
  EXPECT_EQ(session.Run("STAT\nquit\n"), 0);
  EXPECT_EQ(session.System.Out,
            Startup(AccessMode::None) + Prompt + End +
                Lines({"The execution has been denied.",
                       "You do not have READ access.", ""}) +
                QuitTurn);
}

TEST(ConsoleTest, StatStopsAtTheLineThatFaultsAndTheLoopGoesOn) {
  // Fields from offset 152 (SignalDbm) on lie on the second page.
  Session session(AccessMode::Read, 152);
  session.Pages.Protect(1, false, false);
  EXPECT_EQ(session.Run("stat\nstat\nquit\n"), 0);
  std::string partial;
  for (int i = 0; i < 15; ++i) partial += std::string(EdgeReport[i]) + End;
  const std::string failed =
      partial + Lines({"An error has occurred.",
                       "Probably you do not have READ access."});
  EXPECT_EQ(session.System.Out, Startup(AccessMode::Read) + Prompt + End +
                                    failed + End + Prompt + End + failed + End +
                                    QuitTurn);
  EXPECT_EQ(session.System.OpenHandles, 0u);
}

TEST(ConsoleTest, StatAndQuitMustBeTheWholeLine) {
  Session session(AccessMode::All);
  EXPECT_EQ(session.Run(" QUIT\nSTAT \nquit\n"), 0);
  const std::string command_turn = Prompt + End + End + End;  // empty answer
  EXPECT_EQ(session.System.Out,
            Startup(AccessMode::All) + command_turn + command_turn + QuitTurn);
  EXPECT_EQ(std::string(session.Record + 20, 6), std::string("STAT \0", 6));
}

// Everything but the command and answer areas, which the tool may write.
std::string Untouchable(const std::string& record) {
  return record.substr(0, 20) + record.substr(120, 384 - 120);
}

TEST(ConsoleTest, PlainCommandIsWrittenInOrderAndNotWaitedFor) {
  Session session(AccessMode::Write);
  const std::string before = session.RecordBytes();
  EXPECT_EQ(session.Run("Connect  now\nquit\n"), 0);
  // The three empty lines: after reading, the empty answer, after the command.
  EXPECT_EQ(session.System.Out,
            Startup(AccessMode::Write) + Prompt + End + End + End + QuitTurn);
  const std::string after = session.RecordBytes();
  EXPECT_EQ(after.substr(20, 13), std::string("Connect  now\0", 13));
  EXPECT_EQ(after.substr(33, 120 - 33), before.substr(33, 120 - 33));
  EXPECT_EQ(after.substr(384), std::string(600, '\0'));
  EXPECT_EQ(Untouchable(after), Untouchable(before));
  EXPECT_EQ(session.System.Sleeps, 0u);
}

TEST(ConsoleTest, ColonCommandWaitsForTheAnswerPollingEvery100ms) {
  Session session(AccessMode::All);
  char* record = session.Record;
  std::string seen_at_first_poll;
  session.System.OnSleep = [&](std::size_t sleeps) {
    if (sleeps == 1) seen_at_first_poll = std::string(record, IoAreaSize);
    if (sleeps == 3) std::memcpy(record + 384, "answer: OK\0", 11);
  };
  EXPECT_EQ(session.Run(":status\nquit\n"), 0);
  // Three polls, then one re-read of the answer, which agrees.
  EXPECT_EQ(session.System.Sleeps, 4u);
  EXPECT_EQ(std::count(session.System.Calls.begin(), session.System.Calls.end(),
                       "sleep 100"),
            3);
  EXPECT_EQ(std::count(session.System.Calls.begin(), session.System.Calls.end(),
                       "sleep 20"),
            1);
  EXPECT_EQ(seen_at_first_poll.substr(20, 8), std::string(":status\0", 8));
  EXPECT_EQ(seen_at_first_poll.substr(384), std::string(600, '\0'));
  EXPECT_EQ(session.System.Out, Startup(AccessMode::All) + Prompt + End +
                                    "answer: OK" + End + End + QuitTurn);
}

// A busy manager may take minutes, even hours: the wait has no time-out, so
// however many polls the answer takes, every poll sleeps 100 ms and the
// answer is printed in the end, after the one short re-read that finds it
// settled. The rows sit around where a counter would
// wrap (8 and 16 bits) or a give-up after 30 s, 60 s or 100 s would bite;
// 36,000 polls are an hour.
TEST(ConsoleTest, ColonCommandWaitsAsManyPollsAsTheAnswerTakes) {
  const std::size_t PollCounts[] = {1,     2,     10,    255,  256,  300,
                                    301,   600,   601,   1000, 1001, 3000,
                                    36000, 65535, 65536, 65537};
  for (const std::size_t polls : PollCounts) {
    SCOPED_TRACE("answer after " + std::to_string(polls) + " polls");
    Session session(AccessMode::All);
    session.System.OnSleep = [&](std::size_t sleeps) {
      if (sleeps == polls) std::memcpy(session.Record + 384, "at last\0", 8);
    };
    EXPECT_EQ(session.Run(":slow\nquit\n"), 0);
    EXPECT_EQ(session.System.Sleeps, polls + 1);
    std::vector<std::string> sleeps;
    std::copy_if(session.System.Calls.begin(), session.System.Calls.end(),
                 std::back_inserter(sleeps), [](const std::string& call) {
                   return call.rfind("sleep ", 0) == 0;
                 });
    std::vector<std::string> expected(polls, "sleep 100");
    expected.push_back("sleep 20");
    EXPECT_EQ(sleeps, expected);
    EXPECT_EQ(session.System.Out, Startup(AccessMode::All) + Prompt + End +
                                      "at last" + End + End + QuitTurn);
  }
}

TEST(ConsoleTest, AnswerFillingTheWholeAreaIsPrintedWhole) {
  Session session(AccessMode::All);
  std::string answer(600, 'a');
  answer[0] = '\xFE';
  answer[599] = 'z';
  session.System.OnSleep = [&](std::size_t) {
    std::memcpy(session.Record + 384, answer.data(), 600);
  };
  EXPECT_EQ(session.Run(":long\nquit\n"), 0);
  EXPECT_EQ(session.System.Out, Startup(AccessMode::All) + Prompt + End +
                                    answer + End + End + QuitTurn);
}

TEST(ConsoleTest, BlankThenColonIsNotWaitedFor) {
  Session session(AccessMode::All);
  EXPECT_EQ(session.Run(" :status\nquit\n"), 0);
  EXPECT_EQ(session.System.Sleeps, 0u);
  EXPECT_EQ(std::string(session.Record + 20, 9), std::string(" :status\0", 9));
}

TEST(ConsoleTest, CommandLengthsUpTo99AreSentLongerOnesRefused) {
  for (std::size_t length : {1u, 98u, 99u, 100u, 101u, 10000u}) {
    Session session(AccessMode::All);
    const std::string before = session.RecordBytes();
    std::string command(length, 'c');
    command[0] = 'C';
    EXPECT_EQ(session.Run(command + "\nquit\n"), 0);
    const std::string after = session.RecordBytes();
    if (length <= 99) {
      EXPECT_EQ(session.System.Out,
                Startup(AccessMode::All) + Prompt + End + End + End + QuitTurn);
      EXPECT_EQ(after.substr(20, length + 1), command + '\0') << length;
      EXPECT_EQ(Untouchable(after), Untouchable(before));
    } else {
      EXPECT_EQ(session.System.Out,
                Startup(AccessMode::All) + Prompt + End +
                    Lines({"The execution has been denied.",
                           "The command is longer than 99 characters.", ""}) +
                    QuitTurn)
          << length;
      EXPECT_EQ(after, before) << "a refused command touched the record";
    }
  }
}

TEST(ConsoleTest, CommandsNeedWriteAccess) {
  for (AccessMode mode : {AccessMode::None, AccessMode::Read}) {
    Session session(mode);
    const std::string before = session.RecordBytes();
    EXPECT_EQ(session.Run(":status\n" + std::string(150, 'x') + "\nquit\n"), 0);
    const std::string denied = Lines({"The execution has been denied.",
                                      "You do not have WRITE access.", ""});
    EXPECT_EQ(session.System.Out, Startup(mode) + Prompt + End + denied +
                                      Prompt + End + denied + QuitTurn);
    EXPECT_EQ(session.RecordBytes(), before);
    EXPECT_EQ(session.System.Sleeps, 0u);
  }
}

TEST(ConsoleTest, CommandFaultReportsAndTheLoopGoesOn) {
  // The answer area lies on the second page, made read-only: clearing it
  // faults.
  Session session(AccessMode::All, 384);
  session.Pages.Protect(1, true, false);
  EXPECT_EQ(session.Run("connect\nstat\nquit\n"), 0);
  EXPECT_EQ(session.System.Out,
            Startup(AccessMode::All) + Prompt + End +
                Lines({"An error has occurred.",
                       "Probably you do not have WRITE access.", ""}) +
                Prompt + End + EdgeReportText() + End + QuitTurn);
}

TEST(ConsoleTest, FaultWhileWaitingForTheAnswerEndsTheWait) {
  Session session(AccessMode::All, 384);
  session.System.OnSleep = [&](std::size_t sleeps) {
    if (sleeps == 2) session.Pages.Protect(1, false, false);
  };
  EXPECT_EQ(session.Run(":wait\nquit\n"), 0);
  EXPECT_EQ(session.System.Sleeps, 2u);
  EXPECT_EQ(session.System.Out,
            Startup(AccessMode::All) + Prompt + End +
                Lines({"An error has occurred.",
                       "Probably you do not have WRITE access.", ""}) +
                QuitTurn);
}

// A ':' command may wait for ever. A script that redirects QuilloU into a
// file and puts a time limit around it must find there everything printed
// before the wait, such as a whole STAT report.
TEST(ConsoleTest, HeldOutputIsWrittenOutBeforeAnAnswerIsAwaited) {
  Session session(AccessMode::All);
  std::string out_at_first_poll;
  session.System.OnSleep = [&](std::size_t sleeps) {
    if (sleeps != 1) return;
    out_at_first_poll = session.System.Out;
    std::memcpy(session.Record + 384, "ok\0", 3);
  };
  EXPECT_EQ(session.Run("STAT\n:status\nquit\n"), 0);
  EXPECT_EQ(out_at_first_poll, Startup(AccessMode::All) + Prompt + End +
                                   EdgeReportText() + End + Prompt + End);
}

// Where in the record each read went, as [offset, offset + size).
struct ReadSpan {
  std::size_t Offset;
  std::size_t Size;
};
std::vector<ReadSpan>* recorded_reads = nullptr;
const char* recorded_record = nullptr;

bool RecordingReadView(void* destination, const void* view_source,
                       std::size_t size) {
  recorded_reads->push_back(
      {static_cast<std::size_t>(static_cast<const char*>(view_source) -
                                recorded_record),
       size});
  return DefaultOsCalls.ReadView(destination, view_source, size);
}

// The manager keeps bytes 8-19, 151 and 350-383 for itself; a STAT, a ':'
// command and a plain one read none of them, and nothing past the record.
TEST(ConsoleTest, ReservedBytesAreNeverRead) {
  Session session(AccessMode::All);
  std::vector<ReadSpan> reads;
  recorded_reads = &reads;
  recorded_record = session.Record;
  Os.ReadView = RecordingReadView;
  session.System.OnSleep = [&](std::size_t) {
    std::memcpy(session.Record + 384, "ok\0", 3);
  };
  EXPECT_EQ(session.Run("STAT\n:status\nconnect\nquit\n"), 0);
  recorded_reads = nullptr;
  ASSERT_GE(reads.size(), 20u) << "the reads were not recorded";
  const ReadSpan reserved[] = {{8, 12}, {151, 1}, {350, 34}};
  for (const ReadSpan& read : reads) {
    EXPECT_LE(read.Offset + read.Size, IoAreaSize)
        << "read of " << read.Size << " bytes at " << read.Offset;
    for (const ReadSpan& kept : reserved)
      EXPECT_TRUE(read.Offset + read.Size <= kept.Offset ||
                  kept.Offset + kept.Size <= read.Offset)
          << "read of " << read.Size << " bytes at " << read.Offset
          << " takes reserved bytes " << kept.Offset << "-"
          << kept.Offset + kept.Size - 1;
  }
}

TEST(ConsoleTest, PromptIsWrittenOutBeforeEveryBlockingRead) {
  Session session(AccessMode::All);
  session.System.ChunkSize = 1;
  EXPECT_EQ(session.Run("stat\nx\n\nquit\n"), 0);
  ASSERT_FALSE(session.System.OutBeforeRead.empty());
  for (const std::string& out : session.System.OutBeforeRead) {
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out.substr(out.size() - 2), Prompt);
  }
}

TEST(ConsoleTest, PipedInputIsWrittenInFewWrites) {
  Session session(AccessMode::All);
  std::string input;
  for (int i = 0; i < 20; ++i) input += "stat\n";
  EXPECT_EQ(session.Run(input + "quit\n"), 0);
  EXPECT_EQ(session.System.Reads, 1u);
  // The 64 KiB buffer holds all 20 reports; nothing waits for a prompt.
  EXPECT_LE(session.System.Writes, 3u);
  EXPECT_GT(session.System.Out.size(), 20 * EdgeReportText().size());
}

// --- Console and pipe reads -------------------------------------------------

// Consoles before Windows 8 fail reads and writes of 64 KB; pipes and files
// are read a whole buffer at a time.
TEST(ConsoleIoTest, ConsoleReadsAskForAtMost8KiBPipesForTheWholeBuffer) {
  std::string input;
  for (int i = 0; i < 3000; ++i) input += "  \n";  // 9 KB of blank lines
  for (const bool console : {true, false}) {
    Session session(AccessMode::All);
    session.System.InputConsole = console;
    EXPECT_EQ(session.Run(input + "quit\n"), 0);
    const std::vector<std::size_t>& sizes = session.System.ReadSizes;
    ASSERT_GE(sizes.size(), console ? 2u : 1u);
    for (const std::size_t size : sizes) {
      if (console)
        EXPECT_LE(size, 8192u);
      else
        EXPECT_EQ(size, sizeof(LineReader::Buffer));
    }
    EXPECT_EQ(
        session.System.Out, Startup(AccessMode::All) +
                                [] {
                                  std::string turns;
                                  for (int i = 0; i < 3000; ++i)
                                    turns += Prompt + End;
                                  return turns;
                                }() +
                                QuitTurn)
        << (console ? "console" : "pipe");
  }
}

TEST(ConsoleIoTest, ConsoleWritesAreSplitInto8KiBPieces) {
  const std::string bytes(20000, 'w');
  for (const bool console : {true, false}) {
    FakeSystem system;
    system.OutputConsole = console;
    InitOutput();
    PutBytes(bytes.data(), bytes.size());
    FlushOutput();
    EXPECT_EQ(system.Out, bytes);
    std::vector<std::size_t> sizes;
    for (const std::string& write : system.OutWrites)
      sizes.push_back(write.size());
    const std::vector<std::size_t> expected =
        console ? std::vector<std::size_t>{8192, 8192, 3616}
                : std::vector<std::size_t>{20000};
    EXPECT_EQ(sizes, expected);
  }
}

// A console read of nothing is Ctrl+C (whose default handling ends the
// process from another thread) or Ctrl+Z: it is taken as the end of input
// only after a pause, with nothing done before it.
TEST(ConsoleIoTest, NothingFromAConsoleIsTheEndAfterAPause) {
  Session session(AccessMode::All);
  session.System.InputConsole = true;
  session.System.ChunkSize = 5;  // a console gives a line per read
  session.System.NothingAt = {2};
  std::string out_at_pause;
  std::size_t views_at_pause = 0;
  std::size_t reads_at_pause = 0;
  session.System.OnSleep = [&](std::size_t) {
    out_at_pause = session.System.Out;
    views_at_pause = session.System.MappedViews;
    reads_at_pause = session.System.Reads;
  };
  EXPECT_EQ(session.Run("stat\nquit\n"), 0);
  EXPECT_EQ(std::count(session.System.Calls.begin(), session.System.Calls.end(),
                       "sleep 250"),
            1);
  EXPECT_EQ(session.System.Sleeps, 1u);
  // At the pause: the prompt shown and nothing after it, the IO area held.
  const std::string before =
      Startup(AccessMode::All) + Prompt + End + EdgeReportText() + End + Prompt;
  EXPECT_EQ(out_at_pause, before);
  EXPECT_EQ(views_at_pause, 1u);
  EXPECT_EQ(reads_at_pause, 2u);
  // Then the end of input: no further read, and "quit" never read.
  EXPECT_EQ(session.System.Reads, 2u);
  EXPECT_EQ(session.System.Out, before + End);
  EXPECT_EQ(session.System.MappedViews, 0u);
  EXPECT_EQ(session.System.Err, "");
}

// From a pipe a read of nothing is a writer's 0-byte write: read on. The end
// is the end the system reports, wherever the empty reads fall.
TEST(ConsoleIoTest, NothingFromAPipeIsReadAgain) {
  const struct {
    std::string Input;
    std::vector<std::size_t> NothingAt;
    std::string Turns;
  } cases[] = {
      {"stat\nquit\n",
       {1, 2, 3},
       Prompt + End + EdgeReportText() + End + QuitTurn},
      {"stat\nquit\n", {2}, Prompt + End + EdgeReportText() + End + QuitTurn},
      // After the last byte, before the end.
      {"stat\n", {2, 3}, Prompt + End + EdgeReportText() + End + Prompt + End},
  };
  for (const auto& c : cases) {
    Session session(AccessMode::All);
    session.System.ChunkSize = 5;
    session.System.NothingAt = c.NothingAt;
    EXPECT_EQ(session.Run(c.Input), 0);
    EXPECT_EQ(session.System.Out, Startup(AccessMode::All) + c.Turns);
    EXPECT_EQ(session.System.Sleeps, 0u);
    EXPECT_GT(session.System.Reads, c.NothingAt.back());
    EXPECT_EQ(session.System.Err, "");
  }
}

std::string ExpectedMessage(ConsoleStatus status) {
  char message[128];
  Os.ConsoleErrorMessage(status, message, sizeof(message));
  return message;
}

void ExpectFailureReport(const std::string& err, ConsoleStatus status) {
  std::string message = ExpectedMessage(status);
  if (!message.empty() && message.back() != '.') message += '.';
  const std::regex report(
      "Exception EInOutError in Modul [^ \\\\/]+ bei [0-9A-F]{8}\\.\r\n" +
      std::regex_replace(message, std::regex("[.()]"), "\\$&") + "\r\n\r\n");
  EXPECT_TRUE(std::regex_match(err, report)) << err;
}

// A session with STAT, a plain and a ":" command, read line by line so every
// prompt is written on its own.
const std::string ScriptedInput = "stat\nconnect\n:status\n\nquit\n";

// Runs ScriptedInput with `chunk`-byte reads, the manager answering every
// poll, and read or write number `fail` failing with `status` (0: none).
std::unique_ptr<Session> RunScripted(std::size_t chunk, bool on_write,
                                     std::size_t fail, ConsoleStatus status) {
  auto session = std::make_unique<Session>(AccessMode::All);
  Session& run = *session;
  run.System.ChunkSize = chunk;
  (on_write ? run.System.FailWrite : run.System.FailRead) = fail;
  run.System.FailStatus = status;
  run.System.OnSleep = [&run](std::size_t) {
    std::memcpy(run.Record + 384, "ok\0", 3);
  };
  run.Exit = run.Run(ScriptedInput);
  return session;
}

// Every write (line-by-line input makes every prompt a write of its own) and
// every read of a whole session is made to fail in turn.
TEST(ConsoleTest, EveryFailedConsoleCallEndsWithTheReportAndReleases) {
  const struct {
    bool OnWrite;
    std::size_t Chunk;
    ConsoleStatus Status;
  } cases[] = {{true, 1, 28}, {false, 3, 6}};
  for (const auto& c : cases) {
    std::size_t calls = 0;
    {
      const auto clean = RunScripted(c.Chunk, c.OnWrite, 0, 0);
      ASSERT_EQ(clean->Exit, 0);
      calls = c.OnWrite ? clean->System.Writes : clean->System.Reads;
    }
    ASSERT_GE(calls, 5u);
    for (std::size_t n = 1; n <= calls; ++n) {
      const auto session = RunScripted(c.Chunk, c.OnWrite, n, c.Status);
      const FakeSystem& system = session->System;
      const char* what = c.OnWrite ? "write " : "read ";
      EXPECT_EQ(session->Exit, 1) << what << n;
      ExpectFailureReport(system.Err, c.Status);
      if (c.OnWrite) {
        EXPECT_EQ(system.OutWrites.size(), n - 1) << "output after the failure";
      } else {
        // What was held when the read failed is written, nothing after it.
        EXPECT_EQ(system.Out, system.OutBeforeRead[n - 1]) << what << n;
      }
      EXPECT_EQ(system.OpenHandles, 0u) << what << n;
      EXPECT_EQ(system.MappedViews, 0u) << what << n;
    }
  }
}

// The locale comes from Os: the separator, read once at start, and the
// lower-casing of every line that may be STAT or QUIT.
TEST(ConsoleLocaleTest, QuitIsQuitInATurkishLocale) {
  // Turkish writes speeds with a decimal comma, and its capital dotted I
  // (0xDD in ISO-8859-9) lower-cases to an ASCII i.
  for (const std::string quit : {"QUIT", "QU\xDDT"}) {
    Session session(AccessMode::All);
    session.System.DecimalSeparator = ',';
    session.System.LocaleLowerCase = {{0xDD, 'i'}};
    EXPECT_EQ(session.Run("STAT\n" + quit + "\nstat\n"), 0);
    std::string report = EdgeReportText();
    report.replace(report.find("0.5 "), 4, "0,5 ");
    report.replace(report.find("4294967.295"), 11, "4294967,295");
    EXPECT_EQ(session.System.Out,
              Startup(AccessMode::All) + Prompt + End + report + End + QuitTurn)
        << quit;
  }
}

TEST(ConsoleLocaleTest, SpeedsUseTheLocalesSeparator) {
  const struct {
    char Separator;
    const char* Up;
  } cases[] = {
      {',', "Upspeed  : 0,5 kBytes/s"},
      {'.', "Upspeed  : 0.5 kBytes/s"},
  };
  for (const auto& c : cases) {
    Session session(AccessMode::Read);
    session.System.DecimalSeparator = c.Separator;
    EXPECT_EQ(session.Run("stat\nquit\n"), 0);
    EXPECT_NE(session.System.Out.find(std::string(c.Up) + End),
              std::string::npos)
        << c.Separator;
    // A version is no decimal number: its point stays.
    EXPECT_NE(session.System.Out.find("Programmversion    : 0.12\r\n"),
              std::string::npos);
  }
}

}  // namespace
