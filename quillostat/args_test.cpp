#include "quillostat/args.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Parsed {
  bool Ok;
  StatOptions Options;  // Command points into Arguments
  std::string Error;
  std::shared_ptr<const std::vector<std::string>> Arguments;
};

Parsed Parse(std::vector<std::string> given, bool utf8_text = true) {
  given.insert(given.begin(), "quillostat");
  // Kept alive, and never moved, as long as the result.
  const auto arguments =
      std::make_shared<const std::vector<std::string>>(std::move(given));
  std::vector<const char*> argv;
  for (const std::string& argument : *arguments)
    argv.push_back(argument.c_str());
  Parsed parsed{};
  parsed.Arguments = arguments;
  char error[ArgumentErrorMax] = {};
  parsed.Ok = ParseArguments(static_cast<int>(argv.size()), argv.data(),
                             utf8_text, parsed.Options, error);
  parsed.Error = error;
  return parsed;
}

TEST(ArgumentsTest, AcceptsEachModeAndBothValueSpellings) {
  Parsed p = Parse({});
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(p.Options.Mode, RunMode::Snapshot);
  EXPECT_EQ(p.Options.Form, OutputForm::KeyValue);
  EXPECT_EQ(p.Options.WatchSeconds, 0u);

  p = Parse({"--watch", "5", "--json"});
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(p.Options.Form, OutputForm::Json);
  EXPECT_EQ(p.Options.WatchSeconds, 5u);

  p = Parse({"--prometheus"});
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(p.Options.Form, OutputForm::Prometheus);
  EXPECT_EQ(p.Options.WatchSeconds, 0u);

  p = Parse({"--watch=1000000"});
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(p.Options.Form, OutputForm::KeyValue);
  EXPECT_EQ(p.Options.WatchSeconds, 1000000u);

  p = Parse({"--send", ":status"});
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(p.Options.Mode, RunMode::Send);
  EXPECT_EQ(std::string(p.Options.Command, p.Options.CommandSize), ":status");
  EXPECT_EQ(p.Options.TimeoutSeconds, 30u);

  // A command may begin with '-' and hold '=': the value is taken whole.
  p = Parse({"--timeout=7", "--send", "--x=1 "});
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(std::string(p.Options.Command, p.Options.CommandSize), "--x=1 ");
  EXPECT_EQ(p.Options.TimeoutSeconds, 7u);

  p = Parse({"--send=" + std::string(99, 'c')});
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(p.Options.CommandSize, 99u);

  EXPECT_EQ(Parse({"--explain"}).Options.Mode, RunMode::Explain);
  EXPECT_EQ(Parse({}).Options.Owner, nullptr);
  // --owner goes with every mode that attaches; the name is kept as given.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--owner", "quillo"},
        {"--explain", "--owner=quillo"},
        {"--owner", "quillo", "--send", ":status", "--timeout", "5"},
        {"--prometheus", "--owner", "quillo"},
        {"--watch", "5", "--json", "--owner", "quillo"}}) {
    p = Parse(arguments);
    ASSERT_TRUE(p.Ok) << p.Error;
    ASSERT_NE(p.Options.Owner, nullptr);
    EXPECT_EQ(std::string(p.Options.Owner), "quillo");
  }
  EXPECT_EQ(Parse({"--explain", "--help"}).Options.Mode, RunMode::Help);
  EXPECT_EQ(Parse({"--json", "--help"}).Options.Mode, RunMode::Help);
  EXPECT_EQ(Parse({"--version"}).Options.Mode, RunMode::Version);
}

TEST(ArgumentsTest, RefusesWhatItCannotTakeWithAReason) {
  struct Case {
    std::vector<std::string> Arguments;
    std::string Reason;
  };
  const std::vector<Case> cases = {
      {{"--verbose"}, "unknown option '--verbose'"},
      {{"-j"}, "unknown option '-j'"},
      {{"--\x1B[2J"}, "unknown option '--?[2J'"},
      {{"stat"}, "unexpected argument 'stat'"},
      {{"--watch"}, "option --watch needs a value"},
      {{"--send"}, "option --send needs a value"},
      {{"--json=1"}, "option --json takes no value"},
      {{"--watch", "0"},
       "--watch needs whole seconds from 1 to 1000000, not '0'"},
      {{"--watch", "-5"},
       "--watch needs whole seconds from 1 to 1000000, not '-5'"},
      {{"--watch", "2.5"},
       "--watch needs whole seconds from 1 to 1000000, not '2.5'"},
      {{"--watch", "five"},
       "--watch needs whole seconds from 1 to 1000000, not 'five'"},
      {{"--watch", ""},
       "--watch needs whole seconds from 1 to 1000000, not ''"},
      {{"--watch", "1000001"},
       "--watch needs whole seconds from 1 to 1000000, not '1000001'"},
      {{"--watch", "99999999999999999999"},
       "--watch needs whole seconds from 1 to 1000000, not "
       "'99999999999999999999'"},
      {{"--send", ":a", "--timeout", "0"},
       "--timeout needs whole seconds from 1 to 1000000, not '0'"},
      {{"--json", "--prometheus"},
       "--json and --prometheus exclude each other"},
      {{"--json", "--json"}, "option --json given twice"},
      {{"--prometheus", "--watch", "1"}, "--prometheus takes no --watch"},
      {{"--watch=5", "--prometheus"}, "--prometheus takes no --watch"},
      {{"--timeout", "5"}, "--timeout belongs to --send"},
      {{"--explain", "--json"}, "--explain takes no other option but --owner"},
      {{"--prometheus", "--explain"},
       "--explain takes no other option but --owner"},
      {{"--explain", "--watch", "1"},
       "--explain takes no other option but --owner"},
      {{"--explain", "--send", ":a"},
       "--explain takes no other option but --owner"},
      {{"--timeout=5", "--explain"},
       "--explain takes no other option but --owner"},
      {{"--explain", "--explain"}, "option --explain given twice"},
      {{"--explain=1"}, "option --explain takes no value"},
      {{"--owner"}, "option --owner needs a value"},
      {{"--owner", ""}, "--owner needs a user name"},
      {{"--owner="}, "--owner needs a user name"},
      {{"--owner", "a", "--owner", "b"}, "option --owner given twice"},
      {{"--send", ":a", "--json"},
       "--send takes no --json, --prometheus or --watch"},
      {{"--send", ":a", "--watch", "1"},
       "--send takes no --json, --prometheus or --watch"},
      {{"--send", ":a", "--timeout", "5", "--json"},
       "--send takes no --json, --prometheus or --watch"},
      {{"--send", ":a", "extra"}, "unexpected argument 'extra'"},
      {{"--send", ""}, "the command is empty"},
      {{"--send", " \t "}, "the command is empty"},
      {{"--send", ":a\nb"}, "the command must not hold a line end"},
      {{"--send", std::string(100, 'c')},
       "the command is longer than 99 bytes"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Reason);
    const Parsed p = Parse(test.Arguments);
    EXPECT_FALSE(p.Ok);
    EXPECT_EQ(p.Error, test.Reason);
  }
}

// An argument shown in a usage error reaches the terminal: no control
// character (C0, DEL, C1) passes, and where the terminal does not read UTF-8
// no byte past ASCII, which an 8-bit terminal may take for a C1 control
// (0x9B CSI, 0x9D OSC ... 0x9C ST). Where it reads UTF-8, letters pass and
// each ill-formed part is one '?'.
TEST(ArgumentsTest, UsageErrorsShowNoControlOfTheTerminalsCharacterSet) {
  struct Case {
    const char* Name;
    std::string Argument;
    std::string Utf8, Ascii;  // as shown
  };
  const std::vector<Case> cases = {
      {"ESC sequence", "\x1B[2J", "?[2J", "?[2J"},
      {"DEL", "a\x7F", "a?", "a?"},
      {"raw 9B",
       "\x9B"
       "1m",
       "?1m", "?1m"},
      {"raw 9D ... 9C",
       "\x9D"
       "0;t\x9C",
       "?0;t?", "?0;t?"},
      {"C1 CSI as UTF-8 (C2 9B)",
       "\xC2\x9B"
       "1m",
       "?1m", "??1m"},
      {"C1 NEL as UTF-8 (C2 85)", "a\xC2\x85", "a?", "a??"},
      {"a with diaeresis in UTF-8", "\xC3\xA4", "\xC3\xA4", "??"},
      {"a with diaeresis in Latin-1", "\xE4", "?", "?"},
      {"U with circumflex, C3 9B in UTF-8", "\xC3\x9B", "\xC3\x9B", "??"},
      {"euro sign, 82 inside its UTF-8", "\xE2\x82\xAC", "\xE2\x82\xAC", "???"},
      {"a replacement character as such", "\xEF\xBF\xBD", "\xEF\xBF\xBD",
       "???"},
      {"a sequence cut short", "\xE2\x82x", "?x", "??x"},
      {"a letter that would cross the 60-byte cut",
       std::string(59, 'a') + "\xC3\xA4", std::string(59, 'a'),
       std::string(59, 'a') + "?"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    EXPECT_EQ(Parse({test.Argument}, true).Error,
              "unexpected argument '" + test.Utf8 + "'");
    EXPECT_EQ(Parse({test.Argument}, false).Error,
              "unexpected argument '" + test.Ascii + "'");
    EXPECT_EQ(Parse({"--watch", test.Argument}, false).Error,
              "--watch needs whole seconds from 1 to 1000000, not '" +
                  test.Ascii + "'");
  }
}

}  // namespace
