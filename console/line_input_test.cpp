/*
 * Checks ReadLine's line rules and CompleteLineWaiting against a FakeSystem that serves a set
 * input a set number of bytes per read, so each rule is tried with line ends and byte 26 split
 * across reads. Each reader is static, which keeps its 64 KiB buffer off the stack, and
 * InitLineReader resets it for every use.
 */
#include "console/line_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/output.h"
#include "tests/fake_system.h"

namespace {

// Reads every line of `input`, delivered `chunk` bytes at a time.
std::vector<std::string> ReadAll(const std::string& input, std::size_t chunk,
                                 std::vector<bool>* blanks = nullptr) {
  FakeSystem system;
  system.Input = input;
  system.ChunkSize = chunk;
  static LineReader reader;
  InitLineReader(reader);
  std::vector<std::string> lines;
  InputLine line;
  while (ReadLine(reader, line)) {
    // Built with the size, not as a C string, since kept lines can hold zero bytes.
    lines.emplace_back(line.Text, line.Size);
    if (blanks != nullptr) blanks->push_back(line.Blank);
  }
  // The end stays the end.
  EXPECT_FALSE(ReadLine(reader, line));
  return lines;
}

struct LineCase {
  const char* Title;
  std::string Input;
  std::vector<std::string> Lines;
};

const LineCase LineCases[] = {
    {"Empty", "", {}},
    {"LineFeedEnds", "stat\nquit\n", {"stat", "quit"}},
    {"CrLfEnds", "stat\r\nquit\r\n", {"stat", "quit"}},
    {"LoneCrIsDropped", "st\rat\n\r\n", {"stat", ""}},
    {"CrCrLf", "a\r\r\nb\n", {"a", "b"}},
    {"LastLineWithoutEnd", "one\ntwo", {"one", "two"}},
    {"LoneCrAtEndIsAnEmptyLine", "\r", {""}},
    {"EmptyLines", "\n\n", {"", ""}},
    {"CtrlZEndsTheText",
     std::string("ab\x1A"
                 "cd\nnext\n"),
     {"ab", "next"}},
    {"CtrlZFirst",
     std::string("\x1A"
                 "quit\n"),
     {""}},
    {"CtrlZThenCrLf", std::string("x\x1A\r\ny\n"), {"x", "y"}},
    {"NulAndHighBytesKept",
     std::string("a\0b\xFF\x80\n", 6),
     {std::string("a\0b\xFF\x80", 5)}},
    {"BlanksKept", "  QUIT \t\n", {"  QUIT \t"}},
};

TEST(LineInputTest, LineRulesHoldForEveryChunking) {
  for (const LineCase& c : LineCases) {
    // A chunk of 1 puts CR and LF in separate reads; 1 << 20 hands over each input in a single
    // read.
    for (std::size_t chunk : {1u, 2u, 3u, 7u, 1u << 20}) {
      EXPECT_EQ(ReadAll(c.Input, chunk), c.Lines)
          << c.Title << " in chunks of " << chunk;
    }
  }
}

TEST(LineInputTest, BlankMeansOnlyBytesUpTo32) {
  std::vector<bool> blanks;
  // Line by line: tab, 0x01, 0x1F and spaces are all 32 or less, so blank; 0x21 is 33, not blank;
  // 0xA0 counts as 160 once taken as unsigned, so not blank; the x after byte 26 is never kept, so
  // that line stays blank.
  ReadAll(std::string(" \t\x01\x1F \n \x21\n\xA0\n \x1Ax\n", 14), 3, &blanks);
  EXPECT_EQ(blanks, (std::vector<bool>{true, false, false, true}));
}

TEST(LineInputTest, LongLineKeepsOnlyItsStartAndIsMarkedTooLong) {
  // KeptLineBytes is 100 here: 98 and 99 fit, while 100 and more keep just 100 bytes and count as
  // too long.
  for (std::size_t length : {98u, 99u, 100u, 101u, 5000000u}) {
    std::string line(length, 'x');
    line[0] = ':';
    for (std::size_t chunk : {7u, 1u << 20}) {
      FakeSystem system;
      system.Input = line + "\nquit\n";
      system.ChunkSize = chunk;
      static LineReader reader;
      InitLineReader(reader);
      InputLine read;
      ASSERT_TRUE(ReadLine(reader, read));
      EXPECT_EQ(LineTooLong(read), length >= 100) << length;
      EXPECT_EQ(std::string(read.Text, read.Size),
                line.substr(0, length < 100 ? length : 100));
      ASSERT_TRUE(ReadLine(reader, read));
      EXPECT_EQ(std::string(read.Text, read.Size), "quit");
    }
  }
}

TEST(LineInputTest, LongBlankPrefixStillFindsTheText) {
  // 300 spaces pass the 100 kept bytes but the line is still blank, so scanning goes on and the x
  // clears Blank.
  const std::string input = std::string(300, ' ') + "x\n";
  std::vector<bool> blanks;
  ReadAll(input, 64, &blanks);
  EXPECT_EQ(blanks, (std::vector<bool>{false}));
}

TEST(LineInputTest, CtrlZBeforeTheLimitMakesALongLineShort) {
  const std::string input =
      "stat" + std::string("\x1A") + std::string(500, 'y') + "\n";
  // Byte 26 stops keeping after "stat", so the 500 y's never raise Size toward the limit.
  EXPECT_EQ(ReadAll(input, 5), (std::vector<std::string>{"stat"}));
}

TEST(LineInputTest, CompleteLineWaitingOnlyWhenALineFeedIsBuffered) {
  FakeSystem system;
  system.Input = "a\nb\nc";
  static LineReader reader;
  InitLineReader(reader);
  InputLine line;
  EXPECT_FALSE(CompleteLineWaiting(reader));  // nothing read yet
  ASSERT_TRUE(ReadLine(reader, line));
  EXPECT_TRUE(CompleteLineWaiting(reader));  // "b\n" is buffered
  ASSERT_TRUE(ReadLine(reader, line));
  EXPECT_FALSE(CompleteLineWaiting(reader));  // "c" has no line end yet
}

TEST(LineInputTest, ReadFailureRaisesWithItsStatus) {
  FakeSystem system;
  system.Input = "stat\n";
  system.FailRead = 1;
  system.FailStatus = 6;
  static LineReader reader;
  InitLineReader(reader);
  InputLine line;
  try {
    ReadLine(reader, line);
    FAIL() << "no failure raised";
  } catch (const ConsoleFailure& failure) {
    EXPECT_EQ(failure.Status, 6u);
    // ReadLine's read path raises with OnWrite false.
    EXPECT_FALSE(failure.OnWrite);
  }
}

}  // namespace
