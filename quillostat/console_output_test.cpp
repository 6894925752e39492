// The conversion for a Windows console and its split into pieces, against a
// writer that records each piece.
#include "quillostat/console_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillostat/quillostat.h"
#include "quillostat/stat_platform.h"
#include "tests/fake_system.h"
#include "tests/record.h"

namespace {

std::vector<std::u16string> pieces;
std::size_t fail_piece = 0;  // the piece (counting from 1) that fails
constexpr ConsoleStatus FailStatus = 31;

ConsoleStatus RecordPiece(const char16_t* units, std::size_t count) {
  if (pieces.size() + 1 == fail_piece) return FailStatus;
  pieces.emplace_back(units, count);
  return 0;
}

std::vector<std::u16string> Pieces(const std::string& utf8) {
  pieces.clear();
  fail_piece = 0;
  EXPECT_EQ(WriteUtf8ToConsole(utf8.data(), utf8.size(), RecordPiece), 0u);
  return pieces;
}

const std::string Ascii(std::size_t n) { return std::string(n, 'a'); }
const std::u16string AsciiUnits(std::size_t n) {
  return std::u16string(n, u'a');
}

struct SplitCase {
  const char* name;
  std::string utf8;
  std::vector<std::u16string> expected;
};

TEST(ConsoleOutputTest, PiecesOfAtMost8KiBEndingOnWholeCharacters) {
  static_assert(ConsolePieceUnits * sizeof(char16_t) == 8192);
  const std::u16string full = AsciiUnits(ConsolePieceUnits);
  const SplitCase cases[] = {
      {"nothing", "", {}},
      {"ASCII", "key=value\n", {u"key=value\n"}},
      {"2, 3 and 4 byte sequences",
       "\xC3\xA4\xD0\xB6 \xE2\x82\xAC\xE4\xB8\xAD \xF0\x9F\x98\x80\n",
       {u"\u00E4\u0436 \u20AC\u4E2D \U0001F600\n"}},
      // U+0080, the lowest of two bytes, is a C1 control: one U+FFFD.
      {"the lowest and highest of each length",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80"
       "\xF4\x8F\xBF\xBF",
       {u"\u007F\uFFFD\u07FF\u0800\uFFFF\U00010000\U0010FFFF"}},
      {"exactly 8 KiB", Ascii(4096), {full}},
      {"one unit more", Ascii(4097), {full, u"a"}},
      {"the largest snapshot, 8192 ASCII bytes", Ascii(8192), {full, full}},
      {"a 3-byte sequence filling the piece",
       Ascii(4095) + "\xE2\x82\xAC",
       {AsciiUnits(4095) + u"\u20AC"}},
      {"a 3-byte sequence after a full piece",
       Ascii(4095) + "\xE2\x82\xAC\xE2\x82\xAC",
       {AsciiUnits(4095) + u"\u20AC", u"\u20AC"}},
      {"a 2-byte sequence across the 4096th byte",
       Ascii(4095) + "\xC3\xA4" + Ascii(1),
       {AsciiUnits(4095) + u"\u00E4", u"a"}},
      {"multi-byte text longer than 8 KiB of bytes, shorter in units",
       [] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += "\xE2\x82\xAC";
         return s;
       }(),
       {std::u16string(3000, u'\u20AC')}},
      {"a surrogate pair that would straddle the boundary",
       Ascii(4095) + "\xF0\x9F\x98\x80",
       {AsciiUnits(4095), u"\U0001F600"}},
      {"a surrogate pair that ends the piece exactly",
       Ascii(4094) + "\xF0\x9F\x98\x80" + "b",
       {AsciiUnits(4094) + u"\U0001F600", u"b"}},
      {"only surrogate pairs, past one piece",
       [] {
         std::string s;
         for (int i = 0; i < 2049; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }(),
       {[] {
          std::u16string s;
          for (int i = 0; i < 2048; ++i) s += u"\U0001F600";
          return s;
        }(),
        u"\U0001F600"}},
  };
  for (const SplitCase& c : cases) {
    const std::vector<std::u16string> got = Pieces(c.utf8);
    EXPECT_EQ(got, c.expected) << c.name;
    for (const std::u16string& piece : got) {
      EXPECT_LE(piece.size(), ConsolePieceUnits) << c.name;
      EXPECT_FALSE(piece.empty()) << c.name;
      EXPECT_FALSE(piece.back() >= 0xD800 && piece.back() <= 0xDBFF) << c.name;
    }
  }
}

// quillostat writes only well-formed UTF-8, but what the console gets
// must stay well-formed UTF-16 whatever it is handed: one U+FFFD for each
// maximal part of an ill-formed sequence, never a lone surrogate.
TEST(ConsoleOutputTest, IllFormedBytesBecomeReplacementCharacters) {
  const struct {
    const char* name;
    std::string utf8;
    std::u16string expected;
  } cases[] = {
      {"lone continuation byte", "a\x80z", u"a\uFFFDz"},
      {"bytes that never begin a sequence", "\xC0\xC1\xF5\xFF",
       u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"overlong 2-byte form of '/'", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong 3-byte form", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"sequence cut short by ASCII", "\xE2\x82z", u"\uFFFDz"},
      {"sequence cut short by the end", "ok\xF0\x9F\x98", u"ok\uFFFD"},
      {"sequence cut short by another lead", "\xC3\xC3\xA4", u"\uFFFD\u00E4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Pieces(c.utf8), std::vector<std::u16string>{c.expected})
        << c.name;
}

// Every form escapes the C1 controls before a console gets them; one that
// slipped through still never reaches it, as a console that takes VT
// sequences may act on it (U+009B CSI, U+009D OSC). The letters around them,
// whose UTF-8 holds the same bytes 80-9F, stay as they are.
TEST(ConsoleOutputTest, C1ControlsNeverReachTheConsole) {
  const struct {
    const char* name;
    std::string utf8;
    std::u16string expected;
  } cases[] = {
      {"CSI",
       "\xC2\x9B"
       "2J",
       u"\uFFFD"
       u"2J"},
      {"OSC ... ST",
       "\xC2\x9D"
       "0;t\xC2\x9C",
       u"\uFFFD"
       u"0;t\uFFFD"},
      {"the first and last C1", "\xC2\x80\xC2\x9F", u"\uFFFD\uFFFD"},
      {"letters whose UTF-8 holds 9B and 9D", "\xC3\x9B\xC3\x9D\xE2\x80\xBA",
       u"\u00DB\u00DD\u203A"},
      {"the first character past C1", "\xC2\xA0", u"\u00A0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Pieces(c.utf8), std::vector<std::u16string>{c.expected})
        << c.name;
}

TEST(ConsoleOutputTest, AFailedPieceEndsTheWriteWithItsStatus) {
  const std::string text = Ascii(3 * ConsolePieceUnits);
  pieces.clear();
  fail_piece = 1;
  EXPECT_EQ(WriteUtf8ToConsole(text.data(), text.size(), RecordPiece),
            FailStatus);
  EXPECT_TRUE(pieces.empty());

  pieces.clear();
  fail_piece = 2;
  EXPECT_EQ(WriteUtf8ToConsole(text.data(), text.size(), RecordPiece),
            FailStatus);
  EXPECT_EQ(pieces, std::vector<std::u16string>{AsciiUnits(4096)});

  pieces.clear();
  fail_piece = 3;
  EXPECT_EQ(WriteUtf8ToConsole(text.data(), text.size(), RecordPiece),
            FailStatus);
  EXPECT_EQ(pieces.size(), 2u);
}

// Which way quillostat's standard output goes: UTF-16 to a console that
// takes it, UTF-8 bytes to everything else.
std::u16string console;
ConsoleStatus console_status = 0;
bool terminal_utf8 = true;  // what StatOs.TerminalTakesUtf8 answers
ConsoleStatus IntoConsole(const char16_t* units, std::size_t count) {
  if (console_status != 0) return console_status;
  console.append(units, count);
  return 0;
}

class OutputRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FillEdgeRecord(record);
    system.Sections.push_back(FakeSection{
        "Global\\QUILLO_IO", {AccessMode::Read}, record, false, {}});
    StatOs = DefaultStatOsCalls;
    StatOs.DecodeAnsi = DecodeWindows1252;
    StatOs.WriteConsoleUnits = IntoConsole;
    StatOs.TerminalTakesUtf8 = [] { return terminal_utf8; };
    terminal_utf8 = true;
    console.clear();
    console_status = 0;
  }
  void TearDown() override { StatOs = DefaultStatOsCalls; }

  int Run(const char* option = nullptr) {
    const char* argv[] = {"quillostat", option};
    return RunQuillostat(option == nullptr ? 1 : 2, argv);
  }

  FakeSystem system;
  char record[IoAreaSize];
};

TEST_F(OutputRouteTest, AConsoleGetsTheTextAsUtf16AndNoBytes) {
  system.OutputConsole = true;
  EXPECT_EQ(Run(), ExitSuccess);
  EXPECT_EQ(system.Out, "");
  EXPECT_EQ(system.Err, "");
  EXPECT_TRUE(console.starts_with(u"struct_length=1000\nstruct_version=7\n"));
  EXPECT_TRUE(
      console.ends_with(u"status_message='Verbunden \u00E4\u00F6\u00FC'\n"
                        u"mini_message=''\nerror_message='E 42'\n"));

  // The same text as the bytes a redirected run writes: three 2-byte
  // letters, one unit each.
  system.OutputConsole = false;
  EXPECT_EQ(Run(), ExitSuccess);
  EXPECT_EQ(console.size(), system.Out.size() - 3);

  console.clear();
  system.OutputConsole = true;
  EXPECT_EQ(Run("--help"), ExitSuccess);
  EXPECT_TRUE(console.starts_with(u"Usage: quillostat"));
}

TEST_F(OutputRouteTest, RedirectedOutputAndTerminalsGetUtf8Bytes) {
  system.OutputConsole = false;
  EXPECT_EQ(Run("--json"), ExitSuccess);
  EXPECT_NE(system.Out.find("Verbunden \xC3\xA4\xC3\xB6\xC3\xBC"),
            std::string::npos);
  EXPECT_EQ(console, u"");

  // A POSIX terminal: no console write in the table.
  system.Out.clear();
  system.OutputConsole = true;
  StatOs.WriteConsoleUnits = nullptr;
  EXPECT_EQ(Run("--json"), ExitSuccess);
  EXPECT_NE(system.Out.find("Verbunden \xC3\xA4\xC3\xB6\xC3\xBC"),
            std::string::npos);

  // One whose character set is not UTF-8 gets ASCII alone.
  system.Out.clear();
  terminal_utf8 = false;
  EXPECT_EQ(Run("--json"), ExitSuccess);
  EXPECT_NE(system.Out.find("Verbunden \\u00e4\\u00f6\\u00fc"),
            std::string::npos)
      << system.Out;
  system.Out.clear();
  EXPECT_EQ(Run(), ExitSuccess);
  EXPECT_NE(system.Out.find("'Verbunden '$'\\xc3\\xa4\\xc3\\xb6\\xc3\\xbc'"),
            std::string::npos)
      << system.Out;

  // Into a pipe the character set changes nothing.
  system.Out.clear();
  system.OutputConsole = false;
  EXPECT_EQ(Run(), ExitSuccess);
  EXPECT_NE(system.Out.find("'Verbunden \xC3\xA4\xC3\xB6\xC3\xBC'"),
            std::string::npos);
}

// A Windows console is handed UTF-16, which it reads whatever its code page:
// the letters arrive as letters, whatever the character set says.
TEST_F(OutputRouteTest, AConsoleGetsTheLettersWhateverTheCharacterSet) {
  system.OutputConsole = true;
  terminal_utf8 = false;
  EXPECT_EQ(Run("--json"), ExitSuccess);
  EXPECT_EQ(system.Out, "");
  EXPECT_NE(console.find(u"Verbunden \u00E4\u00F6\u00FC"), std::string::npos);
}

TEST_F(OutputRouteTest, AFailedConsoleWriteIsAnOutputFailure) {
  system.OutputConsole = true;
  console_status = 6;
  EXPECT_EQ(Run(), ExitUsage);
  EXPECT_EQ(system.Err, "quillostat: cannot write standard output (error 6)\n");
  EXPECT_EQ(system.Out, "");
  EXPECT_EQ(system.OpenHandles, 0u);
}

}  // namespace
