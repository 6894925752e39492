#include "sim/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace sim {
namespace {

using Bytes = std::vector<unsigned char>;

// Parses `arguments` as quillosim's command line (the program name is added).
bool Parse(const std::vector<std::string>& arguments, Options& options,
           std::string& error) {
  std::vector<const char*> argv = {"quillosim"};
  for (const std::string& argument : arguments)
    argv.push_back(argument.c_str());
  return ParseOptions(static_cast<int>(argv.size()), argv.data(), options,
                      error);
}

// Files for --image and --answer-file, removed when the test ends.
class OptionsTest : public ::testing::Test {
 protected:
  ~OptionsTest() override {
    for (const std::string& path : paths_) std::remove(path.c_str());
  }

  std::string File(const Bytes& bytes) {
    const std::string path = ::testing::TempDir() + "quillosim_options_" +
                             std::to_string(paths_.size()) + ".bin";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr) return path;
    paths_.push_back(path);
    if (!bytes.empty()) {
      EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    }
    EXPECT_EQ(std::fclose(file), 0);
    return path;
  }

  // The message for `arguments`, which must be refused.
  std::string Refusal(const std::vector<std::string>& arguments) {
    Options options;
    std::string error;
    EXPECT_FALSE(Parse(arguments, options, error));
    return error;
  }

  // The options for `arguments`, which must be taken.
  Options Taken(const std::vector<std::string>& arguments) {
    Options options;
    std::string error;
    EXPECT_TRUE(Parse(arguments, options, error)) << error;
    EXPECT_EQ(error, "");
    return options;
  }

 private:
  std::vector<std::string> paths_;
};

TEST_F(OptionsTest, NoArgumentsGiveTheDefaults) {
  const Options options = Taken({});
  EXPECT_FALSE(options.Help);
  EXPECT_EQ(options.Name, "QUILLO_IO");
  EXPECT_EQ(options.Size, 984u);
  EXPECT_EQ(options.Access, OthersAccess::Owner);
  EXPECT_EQ(options.Fill, 0);
  EXPECT_TRUE(options.Image.empty());
  EXPECT_TRUE(options.Sets.empty());
  EXPECT_EQ(options.Answer, AnswerMode::Echo);
  EXPECT_EQ(options.AnswerDelayMs, 0u);
  EXPECT_EQ(options.AnswerByteDelayMs, 0u);
  EXPECT_EQ(options.LogPath, "");
  EXPECT_EQ(options.DumpPath, "");
  EXPECT_FALSE(options.UntilStdinCloses);
  EXPECT_FALSE(options.Live);
}

TEST_F(OptionsTest, EveryOptionIsTaken) {
  const Options options =
      Taken({"--name", "Other", "--size", "2000", "--access", "read", "--fill",
             "255", "--answer", "ok", "--answer-delay", "4294967295",
             "--answer-byte-delay", "7", "--log", "commands.log", "--dump",
             "object.bin", "--until-stdin-closes"});
  EXPECT_FALSE(options.Help);
  EXPECT_EQ(options.Name, "Other");
  EXPECT_EQ(options.Size, 2000u);
  EXPECT_EQ(options.Access, OthersAccess::Read);
  EXPECT_EQ(options.Fill, 255);
  EXPECT_EQ(options.Answer, AnswerMode::Fixed);
  EXPECT_EQ(options.AnswerBytes, Bytes({'o', 'k'}));
  EXPECT_EQ(options.AnswerDelayMs, 4294967295u);
  EXPECT_EQ(options.AnswerByteDelayMs, 7u);
  EXPECT_EQ(options.LogPath, "commands.log");
  EXPECT_EQ(options.DumpPath, "object.bin");
  EXPECT_TRUE(options.UntilStdinCloses);
  EXPECT_FALSE(options.Live);
}

TEST_F(OptionsTest, AccessModesAndNames) {
  const struct {
    const char* Mode;
    OthersAccess Access;
  } modes[] = {{"owner", OthersAccess::Owner},
               {"all", OthersAccess::All},
               {"write", OthersAccess::Write},
               {"read", OthersAccess::Read},
               {"none", OthersAccess::None}};
  for (const auto& mode : modes) {
    EXPECT_EQ(Taken({"--access", mode.Mode}).Access, mode.Access) << mode.Mode;
  }
  EXPECT_EQ(Taken({"--global"}).Name, "Global\\QUILLO_IO");
  EXPECT_EQ(Taken({"--global", "--name", "Later"}).Name, "Later");
  EXPECT_EQ(Taken({"--name", "Earlier", "--global"}).Name, "Global\\QUILLO_IO");
}

TEST_F(OptionsTest, TheLastAnswerOptionDecides) {
  const struct {
    std::vector<std::string> Arguments;
    AnswerMode Answer;
    bool Live;
  } cases[] = {
      {{"--live"}, AnswerMode::Live, true},
      {{"--live", "--no-answer"}, AnswerMode::None, true},
      {{"--live", "--answer", "x"}, AnswerMode::Fixed, true},
      {{"--answer", "x", "--live"}, AnswerMode::Live, true},
      {{"--no-answer", "--answer", "x"}, AnswerMode::Fixed, false},
      {{"--answer", "x", "--no-answer"}, AnswerMode::None, false},
  };
  for (const auto& c : cases) {
    const Options options = Taken(c.Arguments);
    EXPECT_EQ(options.Answer, c.Answer) << c.Arguments.front();
    EXPECT_EQ(options.Live, c.Live) << c.Arguments.front();
  }
}

// Each --set's bytes, little-endian, at the field's offset.
TEST_F(OptionsTest, SetEncodesEachKindOfField) {
  const struct {
    const char* Argument;
    std::size_t Offset;
    Bytes Encoded;
  } cases[] = {
      {"StructLength=4294967295", 0, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"StructLength=984", 0, {0xD8, 0x03, 0, 0}},
      {"StructVersion=65535", 4, {0xFF, 0xFF}},
      {"ProgramVersion=2.17", 6, {17, 2}},
      {"ProgramVersion=255.255", 6, {0xFF, 0xFF}},
      {"ProgramVersion=513", 6, {0x01, 0x02}},
      {"SignalDbm=-71", 152, {0xB9, 0xFF}},
      {"SignalDbm=-32768", 152, {0x00, 0x80}},
      {"SignalDbm=32767", 152, {0xFF, 0x7F}},
      {"SignalDbm=0", 152, {0, 0}},
      // Text: a zero byte follows unless it fills the field.
      {"Plmn=26201",
       QUILLOU_IO_FIELD(Plmn).Offset,
       {'2', '6', '2', '0', '1', 0}},
      {"Plmn=1234567",
       QUILLOU_IO_FIELD(Plmn).Offset,
       {'1', '2', '3', '4', '5', '6', '7'}},
      {"Plmn=", QUILLOU_IO_FIELD(Plmn).Offset, {0}},
      {"CommandText=a=b", 20, {'a', '=', 'b', 0}},
  };
  for (const auto& c : cases) {
    const Options options = Taken({"--set", c.Argument});
    ASSERT_EQ(options.Sets.size(), 1u) << c.Argument;
    EXPECT_EQ(options.Sets[0].Argument, c.Argument);
    EXPECT_EQ(options.Sets[0].Offset, c.Offset) << c.Argument;
    EXPECT_EQ(options.Sets[0].Bytes, c.Encoded) << c.Argument;
  }
}

// The help's list of fields names each field --set takes, on lines that
// fit an 80-column terminal.
TEST_F(OptionsTest, HelpListsEveryFieldSetTakes) {
  const std::string usage = Usage();
  const std::size_t list = usage.find("Fields for --set");
  ASSERT_NE(list, std::string::npos);
  const std::string fields =
      usage.substr(list, usage.find("\nWith --live") - list);
  std::vector<std::string> words;
  std::string word;
  for (const char c : fields + "\n") {
    if (c != ' ' && c != '\n') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  for (const RecordField& field : RecordFields) {
    const std::string name(field.Name);
    EXPECT_EQ(std::count(words.begin(), words.end(), name), 1) << name;
    const Options options = Taken({"--set", name + "=0"});
    ASSERT_EQ(options.Sets.size(), 1u) << name;
    EXPECT_EQ(options.Sets[0].Offset, field.Where.Offset) << name;
  }
  std::size_t start = 0;
  while (start < usage.size()) {
    const std::size_t end = usage.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the help ends without a line feed";
    EXPECT_LE(end - start, 79u) << usage.substr(start, end - start);
    start = end + 1;
  }
}

TEST_F(OptionsTest, SetsKeepTheirOrder) {
  const Options options =
      Taken({"--set", "SignalRaw=1", "--set", "SignalRaw=2"});
  ASSERT_EQ(options.Sets.size(), 2u);
  EXPECT_EQ(options.Sets[0].Bytes, Bytes({1}));
  EXPECT_EQ(options.Sets[1].Bytes, Bytes({2}));
}

// --set and --image are checked against the size the whole line gives.
TEST_F(OptionsTest, SizeMayFollowWhatItLimits) {
  const std::string image = File({1, 2, 3, 4, 5});
  const Options options =
      Taken({"--image", image, "--set", "AnswerText=x", "--size", "984"});
  EXPECT_EQ(options.Image, Bytes({1, 2, 3, 4, 5}));
  EXPECT_EQ(Taken({"--size", "5", "--image", image}).Image.size(), 5u);
  EXPECT_EQ(Taken({"--size", "4", "--set", "StructLength=1"}).Sets.size(), 1u);
}

TEST_F(OptionsTest, AnswerFileBytesAreTheAnswer) {
  const Options options = Taken({"--answer-file", File({'h', 'i', 0, '!'})});
  EXPECT_EQ(options.Answer, AnswerMode::Fixed);
  EXPECT_EQ(options.AnswerBytes, Bytes({'h', 'i', 0, '!'}));
  EXPECT_EQ(Taken({"--answer-file", File(Bytes(600, 'a'))}).AnswerBytes.size(),
            600u);
  EXPECT_EQ(Taken({"--answer", std::string(600, 'a')}).AnswerBytes.size(),
            600u);
}

// --help ends the parsing: what follows it is not looked at, what precedes
// it is.
TEST_F(OptionsTest, HelpStopsTheParsing) {
  EXPECT_TRUE(Taken({"--help"}).Help);
  EXPECT_TRUE(Taken({"--fill", "1", "--help", "--bogus", "--size"}).Help);
  EXPECT_TRUE(Taken({"--live", "--size", "1", "--help"}).Help);
  EXPECT_EQ(Refusal({"--bogus", "--help"}),
            "unknown option '--bogus' (see --help)");
  // --version likewise.
  EXPECT_TRUE(Taken({"--version"}).Version);
  EXPECT_TRUE(Taken({"--fill", "1", "--version", "--bogus"}).Version);
  EXPECT_FALSE(Taken({"--version"}).Help);
  EXPECT_EQ(Refusal({"--bogus", "--version"}),
            "unknown option '--bogus' (see --help)");
}

TEST_F(OptionsTest, RefusalsAndTheirMessages) {
  const std::string size_max =
      std::to_string(std::numeric_limits<std::size_t>::max());
  const struct {
    std::vector<std::string> Arguments;
    std::string Message;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus' (see --help)"},
      {{"-h"}, "unknown option '-h' (see --help)"},
      {{"name"}, "unknown option 'name' (see --help)"},
      {{"--name"}, "--name: missing value"},
      {{"--size"}, "--size: missing value"},
      {{"--set"}, "--set: missing value"},
      {{"--answer-file"}, "--answer-file: missing value"},
      {{"--name", ""}, "--name: the name is empty"},
      {{"--log", ""}, "--log: the file name is empty"},
      {{"--dump", ""}, "--dump: the file name is empty"},
      {{"--size", "0"},
       "--size: bad number '0' (expected 1.." + size_max + ")"},
      {{"--size", ""}, "--size: bad number '' (expected 1.." + size_max + ")"},
      {{"--size", "+5"},
       "--size: bad number '+5' (expected 1.." + size_max + ")"},
      {{"--size", " 5"},
       "--size: bad number ' 5' (expected 1.." + size_max + ")"},
      {{"--size", "0x10"},
       "--size: bad number '0x10' (expected 1.." + size_max + ")"},
      {{"--size", size_max + "0"},
       "--size: bad number '" + size_max + "0' (expected 1.." + size_max + ")"},
      {{"--fill", "256"}, "--fill: bad number '256' (expected 0..255)"},
      {{"--fill", "-1"}, "--fill: bad number '-1' (expected 0..255)"},
      {{"--answer-delay", "4294967296"},
       "--answer-delay: bad number '4294967296' (expected 0..4294967295)"},
      {{"--answer-byte-delay", "1.5"},
       "--answer-byte-delay: bad number '1.5' (expected 0..4294967295)"},
      {{"--access", "Owner"},
       "--access: unknown mode 'Owner' (expected owner, all, write, read or "
       "none)"},
      {{"--set", "SignalRaw"}, "--set: expected FIELD=VALUE, got 'SignalRaw'"},
      {{"--set", "Nope=1"}, "--set: unknown field 'Nope' (see --help)"},
      {{"--set", "signalraw=1"},
       "--set: unknown field 'signalraw' (see --help)"},
      {{"--set", "SignalRaw=256"},
       "--set SignalRaw: bad number '256' (expected 0..255)"},
      {{"--set", "StructVersion=65536"},
       "--set StructVersion: bad number '65536' (expected 0..65535)"},
      {{"--set", "UpSpeed=4294967296"},
       "--set UpSpeed: bad number '4294967296' (expected 0..4294967295)"},
      {{"--set", "SignalDbm=-32769"},
       "--set SignalDbm: bad number '-32769' (expected -32768..32767)"},
      {{"--set", "SignalDbm=32768"},
       "--set SignalDbm: bad number '32768' (expected -32768..32767)"},
      {{"--set", "SignalDbm=-"},
       "--set SignalDbm: bad number '-' (expected -32768..32767)"},
      {{"--set", "ProgramVersion=65536"},
       "--set ProgramVersion: bad number '65536' (expected 0..65535)"},
      {{"--set", "ProgramVersion=256.0"},
       "--set ProgramVersion: bad version '256.0' (expected MAJOR.MINOR, each "
       "0..255, or 0..65535)"},
      {{"--set", "ProgramVersion=1."},
       "--set ProgramVersion: bad version '1.' (expected MAJOR.MINOR, each "
       "0..255, or 0..65535)"},
      {{"--set", "ProgramVersion=1.2.3"},
       "--set ProgramVersion: bad version '1.2.3' (expected MAJOR.MINOR, each "
       "0..255, or 0..65535)"},
      {{"--set", "Plmn=12345678"},
       "--set Plmn: text of 8 bytes is longer than the field (7 bytes)"},
      {{"--answer", ""}, "--answer: the answer is empty"},
      {{"--answer", std::string(601, 'a')},
       "--answer: the answer has 601 bytes, more than AnswerText holds (600)"},
      // Checks against the final size, after all the arguments.
      {{"--live", "--size", "983"},
       "--live: needs the whole record (--size 984 or more)"},
      {{"--size", "5", "--set", "StructVersion=1"},
       "--set StructVersion=1: writes up to byte 6, past the object's size "
       "(5)"},
      {{"--set", "AnswerText=", "--size", "384"},
       "--set AnswerText=: writes up to byte 385, past the object's size "
       "(384)"},
      // The first refusal is the one reported.
      {{"--fill", "300", "--bogus"},
       "--fill: bad number '300' (expected 0..255)"},
      {{"--size", "1", "--live", "--bogus"},
       "unknown option '--bogus' (see --help)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Refusal(c.Arguments), c.Message) << c.Arguments.front();
  }
}

TEST_F(OptionsTest, RefusedFiles) {
  const std::string missing = ::testing::TempDir() + "quillosim_no_such_file";
  std::remove(missing.c_str());
  const std::string reason = std::strerror(ENOENT);
  EXPECT_EQ(Refusal({"--answer-file", missing}),
            "--answer-file: cannot open '" + missing + "': " + reason);
  EXPECT_EQ(Refusal({"--image", missing}),
            "--image: cannot open '" + missing + "': " + reason);

  const std::string long_answer = File(Bytes(601, 'a'));
  EXPECT_EQ(Refusal({"--answer-file", long_answer}),
            "--answer-file: '" + long_answer +
                "' holds more than fits in AnswerText (600 bytes); it is not "
                "read further");
  const std::string image = File({1, 2, 3, 4, 5});
  EXPECT_EQ(Refusal({"--size", "4", "--image", image}),
            "--image: '" + image +
                "' holds more than fits in the object (4 bytes); it is not "
                "read further");
  EXPECT_EQ(Refusal({"--image", image, "--size", "4"}),
            "--image: '" + image +
                "' holds more than fits in the object (4 bytes); it is not "
                "read further");
  EXPECT_EQ(Refusal({"--answer-file", File({})}),
            "--answer-file: the answer is empty");
  EXPECT_EQ(Refusal({"--answer-file", File({0, 'x'})}),
            "--answer-file: the answer begins with a zero byte, so it would "
            "read as empty");
}

}  // namespace
}  // namespace sim
