/*
 * Tests ParseArguments and the usage and help texts through Parse, which builds an argv from
 * strings it keeps alive and returns the verdict, the options and the reason together. The cases
 * run the accepted spellings of every mode, the refused combinations with their exact one-line
 * reasons, how a shown argument is cut and has its terminal controls replaced in both character
 * sets, --live's optional decimal seconds, and the layout of the help made from the option and
 * mode tables.
 */
#include "quillostat/args.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Command, Owner, Output and GetList in Options point into the strings of Arguments, so the shared
// vector must live as long as any copy of this result; copies and assignments share one vector
// rather than copy it.
struct Parsed {
  bool Ok;
  StatOptions Options;  // Command points into Arguments
  std::string Error;
  std::shared_ptr<const std::vector<std::string>> Arguments;
};

// The program name is put in front because ParseArguments reads from argv[1]; utf8_text picks
// which of ShowArgument's two replacement rules the reasons use.
Parsed Parse(std::vector<std::string> given, bool utf8_text = true) {
  given.insert(given.begin(), "quillostat");
  // Kept alive, and never moved, as long as the result.
  const auto arguments =
      std::make_shared<const std::vector<std::string>>(std::move(given));
  // The c_str pointers stay valid because the vector is const and is never resized or moved after
  // this point.
  std::vector<const char*> argv;
  for (const std::string& argument : *arguments)
    argv.push_back(argument.c_str());
  Parsed parsed{};
  parsed.Arguments = arguments;
  // Zeroed so that a successful parse, which writes no reason, leaves Error empty.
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

  // The snapshot mode takes --watch and the forms; neither exclusive pair (--json/--prometheus,
  // --prometheus/--watch) is met here.
  p = Parse({"--watch", "5", "--json"});
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(p.Options.Form, OutputForm::Json);
  EXPECT_EQ(p.Options.WatchSeconds, 5u);

  p = Parse({"--prometheus"});
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(p.Options.Form, OutputForm::Prometheus);
  EXPECT_EQ(p.Options.WatchSeconds, 0u);

  // Seven digits is the longest ParseSeconds reads, and 1000000 is MaxSeconds itself, so the upper
  // bound is inclusive.
  p = Parse({"--watch=1000000"});
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(p.Options.Form, OutputForm::KeyValue);
  EXPECT_EQ(p.Options.WatchSeconds, 1000000u);

  // CheckSend passes ":status": it has a byte above 32, no line end, and 7 bytes against the limit
  // of 99; TimeoutSeconds keeps its default of 30.
  p = Parse({"--send", ":status"});
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(p.Options.Mode, RunMode::Send);
  EXPECT_EQ(std::string(p.Options.Command, p.Options.CommandSize), ":status");
  EXPECT_EQ(p.Options.TimeoutSeconds, 30u);

  // A command may begin with '-' and hold '=': the value is taken whole.
  p = Parse({"--timeout=7", "--send", "--x=1 "});
  // A Takes::Value option takes the next argument whatever it starts with, and the blank check
  // only needs one byte above 32, so the trailing space survives.
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(std::string(p.Options.Command, p.Options.CommandSize), "--x=1 ");
  EXPECT_EQ(p.Options.TimeoutSeconds, 7u);

  // "--send=" splits at the first '=', and 99 bytes equals MaxCommandLength, so the longest
  // command still passes.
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
  // ModeOf looks for help and version before any other mode, and ParseArguments returns as soon as
  // one wins, so --explain and --json raise no "takes no other option" error.
  EXPECT_EQ(Parse({"--explain", "--help"}).Options.Mode, RunMode::Help);
  EXPECT_EQ(Parse({"--json", "--help"}).Options.Mode, RunMode::Help);
  EXPECT_EQ(Parse({"--version"}).Options.Mode, RunMode::Version);
  EXPECT_EQ(Parse({"-h"}).Options.Mode, RunMode::Help);
  // CheckGet never runs once help wins, so the unknown field "nonsense" goes unreported; "-h" is
  // matched through the Alias column.
  EXPECT_EQ(Parse({"--get", "nonsense", "-h"}).Options.Mode, RunMode::Help);

  // --follow's Needs row is met because --watch is given.
  p = Parse({"--watch", "1", "--follow", "--json"});
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(p.Options.Mode, RunMode::Snapshot);
  EXPECT_TRUE(p.Options.Follow);
  EXPECT_FALSE(Parse({"--watch", "1"}).Options.Follow);

  // Keys in the order given, repeats and the mode's name included.
  p = Parse({"--get", "signal_dbm,network_mode,signal_dbm"});
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(p.Options.Mode, RunMode::Get);
  const SnapshotKey dbm = FindSnapshotKey("signal_dbm");
  ASSERT_EQ(p.Options.GetKeyCount, 3u);
  EXPECT_EQ(p.Options.GetKeys[0], dbm);
  EXPECT_EQ(p.Options.GetKeys[1], FindSnapshotKey("network_mode"));
  EXPECT_EQ(p.Options.GetKeys[2], dbm);
  p = Parse({"--get", "plmn", "--owner", "quillo"});
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(p.Options.Mode, RunMode::Get);
  EXPECT_STREQ(p.Options.Owner, "quillo");
  p = Parse({"--get=error_message"});
  ASSERT_TRUE(p.Ok);
  ASSERT_EQ(p.Options.GetKeyCount, 1u);
  EXPECT_EQ(p.Options.GetKeys[0], FindSnapshotKey("error_message"));
  // As many keys as fit, and not one more.
  std::string many = "plmn";
  for (std::size_t i = 1; i < MaxGetKeys; ++i) many += ",plmn";
  EXPECT_EQ(Parse({"--get", many}).Options.GetKeyCount, MaxGetKeys);
  const Parsed over = Parse({"--get", many + ",lac"});
  EXPECT_FALSE(over.Ok);
  EXPECT_EQ(over.Error, "--get takes at most 128 fields");
}

// An unknown field names every field there is, on the one line, within the
// message's bound.
TEST(ArgumentsTest, UnknownGetFieldListsEveryKnownOne) {
  // The list FormatSnapshotKeys writes: each known field name joined by ", ", in its own order.
  const std::string known =
      "struct_length, struct_version, program_version, process_counter, "
      "data_volume_kbytes, online_time_total_minutes, online_time_seconds, "
      "offline_time_seconds, up_speed_bytes_per_second, "
      "down_speed_bytes_per_second, network_mode_code, network_mode, "
      "signal_raw, signal_percent, signal_dbm, network_name, plmn, lac, "
      "cell_id, status_message, mini_message, error_message";
  struct Case {
    std::string Keys;
    std::string Shown;
  };
  // A prefix ("signal") or a different case ("Signal_dbm") is no match. In the last case the six
  // bytes ESC ] 0 ; t BEL show as "?]0;t?", and only 54 of the 80 'x' follow, since the cut falls
  // at 60 input bytes (6 + 54).
  for (const Case& test : std::vector<Case>{
           {"signal", "signal"},
           {"signal_dbm,time", "time"},
           {"signal_dbm,answer_text", "answer_text"},
           {"Signal_dbm", "Signal_dbm"},
           {"signal_dbm,\x1b[2J", "?[2J"},
           {std::string("\x1B]0;t\x07") + std::string(80, 'x'),
            "?]0;t?" + std::string(54, 'x')},
       }) {
    SCOPED_TRACE(test.Keys);
    const Parsed p = Parse({"--get", test.Keys});
    EXPECT_FALSE(p.Ok);
    EXPECT_EQ(p.Error, "unknown field '" + test.Shown +
                           "' for --get; the fields are " + known);
    // A snprintf cut would leave exactly ArgumentErrorMax - 1 characters, so a shorter message
    // shows the whole field list fitted.
    EXPECT_LT(p.Error.size(), ArgumentErrorMax - 1);
  }
}

TEST(ArgumentsTest, RefusesWhatItCannotTakeWithAReason) {
  struct Case {
    std::vector<std::string> Arguments;
    std::string Reason;
  };
  // Worth tracing: '-j' is unknown because only --help has an alias. The twenty nines fail the
  // seven-digit length test before any overflow. --watch=5 --prometheus names the pair in its
  // table order. --timeout alone names --send, the only mode whose With holds it. With --explain
  // and --send, the Send row comes first in Modes, so it is --send that refuses --explain. '-h=1'
  // is never split, because only "--" arguments split at '='. --json --follow passes the snapshot
  // mode's With, then fails --follow's Needs check.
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
      {{"--prometheus", "--watch", "1"},
       "--prometheus and --watch exclude each other"},
      {{"--watch=5", "--prometheus"},
       "--prometheus and --watch exclude each other"},
      {{"--timeout", "5"}, "--timeout belongs to --send"},
      {{"--prometheus", "--explain"},
       "--explain takes no other option but --json and --owner"},
      {{"--explain", "--watch", "1"},
       "--explain takes no other option but --json and --owner"},
      // Two modes: the first in usage order refuses the other.
      {{"--explain", "--send", ":a"},
       "--send takes no other option but --timeout and --owner"},
      {{"--timeout=5", "--explain"},
       "--explain takes no other option but --json and --owner"},
      {{"--explain", "--explain"}, "option --explain given twice"},
      {{"--explain=1"}, "option --explain takes no value"},
      {{"--owner"}, "option --owner needs a value"},
      {{"--owner", ""}, "--owner needs a user name"},
      {{"--owner="}, "--owner needs a user name"},
      {{"--owner", "a", "--owner", "b"}, "option --owner given twice"},
      {{"--send", ":a", "--json"},
       "--send takes no other option but --timeout and --owner"},
      {{"--send", ":a", "--watch", "1"},
       "--send takes no other option but --timeout and --owner"},
      {{"--send", ":a", "--timeout", "5", "--json"},
       "--send takes no other option but --timeout and --owner"},
      {{"--send", ":a", "extra"}, "unexpected argument 'extra'"},
      {{"--send", ""}, "the command is empty"},
      {{"--send", " \t "}, "the command is empty"},
      {{"--send", ":a\nb"}, "the command must not hold a line end"},
      {{"--send", std::string(100, 'c')},
       "the command is longer than 99 bytes"},
      {{"--follow"}, "--follow belongs to --watch"},
      {{"--json", "--follow"}, "--follow belongs to --watch"},
      {{"--watch", "1", "--follow", "--follow"}, "option --follow given twice"},
      {{"--follow=1"}, "option --follow takes no value"},
      {{"--get"}, "option --get needs a value"},
      {{"--get", ""}, "--get has an empty field name in ''"},
      {{"--get", "signal_dbm,"},
       "--get has an empty field name in 'signal_dbm,'"},
      {{"--get", ",plmn"}, "--get has an empty field name in ',plmn'"},
      {{"--get", "plmn,,lac"}, "--get has an empty field name in 'plmn,,lac'"},
      {{"--get", "plmn", "--get", "lac"}, "option --get given twice"},
      {{"--get", "plmn", "lac"}, "unexpected argument 'lac'"},
      {{"--get", "plmn", "--json"}, "--get takes no other option but --owner"},
      {{"--prometheus", "--get", "plmn"},
       "--get takes no other option but --owner"},
      {{"--get", "plmn", "--watch", "1"},
       "--get takes no other option but --owner"},
      {{"--get", "plmn", "--send", ":a"},
       "--get takes no other option but --owner"},
      {{"--get", "plmn", "--timeout", "5"},
       "--get takes no other option but --owner"},
      {{"--get", "plmn", "--follow"},
       "--get takes no other option but --owner"},
      {{"--get", "plmn", "--explain"},
       "--get takes no other option but --owner"},
      {{"--explain", "--watch", "1", "--follow"},
       "--explain takes no other option but --json and --owner"},
      {{"-x"}, "unknown option '-x'"},
      {{"-h=1"}, "unknown option '-h=1'"},
  };
  // SCOPED_TRACE labels each failure with the expected reason, since the arguments alone do not
  // say which case ran.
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
    // Utf8 and Ascii are the expected text when the terminal reads UTF-8 and when it does not.
    std::string Utf8, Ascii;  // as shown
  };
  // Traces: C2 9B decodes to the C1 control U+009B and shows as one '?' in UTF-8 but as two, one
  // per byte, otherwise. EF BF BD is a well-formed U+FFFD (three bytes led by 0xEF) and passes. In
  // UTF-8 the cut-short E2 82 is one ill-formed part and one '?'. A two-byte letter at offset 59
  // would end at 61 > 60, so UTF-8 drops it whole; byte by byte, C3 still fits as a 60th '?'.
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
  // The third check passes each argument as --watch's value, so the reason built by Fail through
  // SetSeconds applies the same replacement rules; no case's argument is all digits.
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

TEST(ArgumentsTest, LiveTakesOptionalSecondsDownToAQuarter) {
  const struct {
    std::vector<std::string> Given;
    std::uint32_t Milliseconds;
  } accepted[] = {
      {{"--live"}, 1000},           {{"--live", "0.25"}, 250},
      {{"--live=2.5"}, 2500},       {{"--live", "1"}, 1000},
      {{"--live", "0.333"}, 333},   {{"--live", "1000000"}, 1000000000},
      {{"--live", "--help"}, 1000},
  };
  for (const auto& c : accepted) {
    const Parsed p = Parse(c.Given);
    ASSERT_TRUE(p.Ok) << c.Given[0] << ": " << p.Error;
    // The --help case is only checked for its mode, since no --live value was parsed.
    if (c.Given.back() == "--help") {
      EXPECT_EQ(p.Options.Mode, RunMode::Help);
      continue;
    }
    EXPECT_EQ(p.Options.Mode, RunMode::Live);
    EXPECT_EQ(p.Options.LiveMilliseconds, c.Milliseconds) << c.Given.back();
  }
  // --owner applies: it changes which objects the view may attach.
  const Parsed owned = Parse({"--live", "0.5", "--owner", "quillo"});
  ASSERT_TRUE(owned.Ok) << owned.Error;
  EXPECT_EQ(owned.Options.Mode, RunMode::Live);
  EXPECT_EQ(owned.Options.LiveMilliseconds, 500u);
  EXPECT_STREQ(owned.Options.Owner, "quillo");
  // 0.2 gives 200 ms, below the least of 250. "0.2500" has four decimals. "1." has a point with no
  // digits after it, ".5" has no whole part, and 1000000.001 gives one millisecond over MaxSeconds
  // * 1000. "--live=" hands ParseLiveSeconds an empty, non-null value, which it refuses.
  const struct {
    std::vector<std::string> Given;
    std::string Error;
  } refused[] = {
      {{"--live", "0.2"},
       "--live needs seconds from 0.25 to 1000000, at most three decimals, "
       "not '0.2'"},
      {{"--live", "0.2500"},
       "--live needs seconds from 0.25 to 1000000, at most three decimals, "
       "not '0.2500'"},
      {{"--live=0"},
       "--live needs seconds from 0.25 to 1000000, at most three decimals, "
       "not '0'"},
      {{"--live", "1."},
       "--live needs seconds from 0.25 to 1000000, at most three decimals, "
       "not '1.'"},
      {{"--live", ".5"},
       "--live needs seconds from 0.25 to 1000000, at most three decimals, "
       "not '.5'"},
      {{"--live", "1000000.001"},
       "--live needs seconds from 0.25 to 1000000, at most three decimals, "
       "not '1000000.001'"},
      {{"--live="},
       "--live needs seconds from 0.25 to 1000000, at most three decimals, "
       "not ''"},
      {{"--live", "1", "--json"}, "--live takes no other option but --owner"},
      {{"--watch", "1", "--live"}, "--live takes no other option but --owner"},
      // --send and --get come before --live in the usage: theirs refuse it.
      {{"--live", "--send", ":x"},
       "--send takes no other option but --timeout and --owner"},
      {{"--live", "--explain"}, "--live takes no other option but --owner"},
      {{"--live", "1", "2"}, "unexpected argument '2'"},
      {{"--live", "--live"}, "option --live given twice"},
      {{"--live", "--get", "signal_dbm"},
       "--get takes no other option but --owner"},
      {{"--live", "--follow"}, "--live takes no other option but --owner"},
  };
  for (const auto& c : refused) {
    const Parsed p = Parse(c.Given);
    EXPECT_FALSE(p.Ok) << c.Given.back();
    EXPECT_EQ(p.Error, c.Error);
  }
}

// The usage and the help are made from the tables: every option has its
// line in the help, in the column the help sets, and is in some mode's
// synopsis, so a new option cannot be left out of either.
TEST(ArgumentsTest, UsageAndHelpNameEveryOption) {
  const std::string usage(UsageText());
  const std::string help(HelpText());
  EXPECT_TRUE(usage.starts_with("Usage: quillostat "));
  EXPECT_TRUE(help.starts_with("\nPrints the Quillo connection manager's"));
  for (const char* option :
       {"--json", "--prometheus", "--watch", "--output", "--follow", "--get",
        "--send", "--timeout", "--live", "--explain", "--owner", "--help",
        "--version"}) {
    SCOPED_TRACE(option);
    EXPECT_NE(usage.find(option), std::string::npos);
    // The help shows --help as "-h, --help", so that option is found after ", " and not at a line
    // start.
    const std::size_t line = help.find(std::string("\n  ") + option);
    const std::size_t alias = help.find(std::string(", ") + option);
    EXPECT_TRUE(line != std::string::npos || alias != std::string::npos);
  }
  // Each line of the help's option list: its text starts in column 21,
  // a continuation with 21 blanks.
  std::size_t options = 0;
  const std::size_t list_end = help.find("\n\nExit");
  // From the "(no option)" line to the blank line before the exit codes, every line must have a
  // blank at index 20 and text at index 21 (HelpIndent): an option line through MakeTexts'
  // padding, a continuation through its 21 blanks.
  for (std::size_t at = help.find("\n  ("); at < list_end;) {
    const std::size_t end = help.find('\n', at + 1);
    const std::string line = help.substr(at + 1, end - at - 1);
    ASSERT_GT(line.size(), 21u) << line;
    EXPECT_EQ(line[20], ' ') << line;
    EXPECT_NE(line[21], ' ') << line;
    // Only option lines have '-' at index 2: continuations begin with blanks and the first line
    // with '(', so 13 counts one line per row of Options.
    if (line[2] == '-') ++options;
    at = end;
  }
  EXPECT_EQ(options, 13u);
}
