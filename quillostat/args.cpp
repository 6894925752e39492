#include "quillostat/args.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "ioarea/io_area.h"
#include "quillostat/live.h"
#include "quillostat/modes.h"

// The argument as a usage error shows it: cut to whole characters within
// ShownMax bytes, and with a '?' for each character a terminal could act on
// (C0, DEL, C1), so a stray escape sequence is not played on it. Where text
// is UTF-8, each maximal part of an ill-formed sequence is a '?' too; where
// it is not, every byte past ASCII is: an 8-bit terminal takes 0x80-0x9F for
// C1 controls, and the argument's bytes may be anything.
std::size_t ShowArgument(std::string_view argument, bool utf8_text,
                         char* shown) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(argument.data());
  std::size_t at = 0;
  std::size_t n = 0;
  while (at < argument.size()) {
    char32_t c = bytes[at];
    std::size_t length = 1;
    if (utf8_text && c >= 0x80)
      length = DecodeUtf8(bytes + at, argument.size() - at, c);
    if (at + length > ShownMax) break;
    // DecodeUtf8 gives U+FFFD for each maximal part of an ill-formed
    // sequence; the well-formed U+FFFD is three bytes led by 0xEF.
    const bool ill_formed = c == 0xFFFD && !(length == 3 && bytes[at] == 0xEF);
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (ill_formed || control || (c >= 0x80 && !utf8_text)) {
      shown[n++] = '?';
    } else {
      for (std::size_t i = 0; i < length; ++i) shown[n++] = argument[at + i];
    }
    at += length;
  }
  return n;
}

namespace {

// The limits as the messages below give them.
#define SecondsMaxText "1000000"
static_assert(MaxSeconds == 1000000, "SecondsMaxText names MaxSeconds");
#define LiveMinText "0.25"
static_assert(LiveMinMilliseconds == 250, "LiveMinText names the least");

bool Fail(char* error, const char* format, std::string_view detail, bool utf8) {
  char shown[ShownMax];
  const std::size_t size = ShowArgument(detail, utf8, shown);
  std::snprintf(error, ArgumentErrorMax, format, static_cast<int>(size), shown);
  return false;
}

bool Fail(char* error, const char* reason) {
  std::snprintf(error, ArgumentErrorMax, "%s", reason);
  return false;
}

// Whole seconds, 1 to MaxSeconds, decimal digits only.
bool ParseSeconds(std::string_view text, std::uint32_t& seconds) {
  if (text.empty() || text.size() > 7) return false;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value == 0 || value > MaxSeconds) return false;
  seconds = value;
  return true;
}

// Seconds with at most three decimals, as milliseconds from
// LiveMinMilliseconds to MaxSeconds * 1000: "1", "0.25", "2.5".
bool ParseLiveSeconds(std::string_view text, std::uint32_t& milliseconds) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos
                                        ? std::string_view()
                                        : text.substr(point + 1);
  if (whole.empty() || whole.size() > 7 || fraction.size() > 3) return false;
  if (point != std::string_view::npos && fraction.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : whole) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  std::uint64_t scale = 1000;
  value *= scale;
  for (const char c : fraction) {
    if (c < '0' || c > '9') return false;
    scale /= 10;
    value += static_cast<std::uint64_t>(c - '0') * scale;
  }
  if (value < LiveMinMilliseconds || value > std::uint64_t{MaxSeconds} * 1000)
    return false;
  milliseconds = static_cast<std::uint32_t>(value);
  return true;
}

// Resolves each of the comma-separated `keys` to a snapshot key, in
// `options`. Otherwise a usage error that shows the first one that is not,
// with every key there is.
bool ResolveKeys(std::string_view keys, StatOptions& options, bool utf8,
                 char* error) {
  options.GetKeyCount = 0;
  for (std::size_t at = 0;;) {
    const std::size_t comma = keys.find(',', at);
    const std::size_t end =
        comma == std::string_view::npos ? keys.size() : comma;
    const std::string_view key = keys.substr(at, end - at);
    if (key.empty())
      return Fail(error, "--get has an empty field name in '%.*s'", keys, utf8);
    const SnapshotKey found = FindSnapshotKey(key);
    if (found == NoSnapshotKey) {
      char shown[ShownMax];
      const std::size_t size = ShowArgument(key, utf8, shown);
      char known[ArgumentErrorMax];
      const std::size_t known_size = FormatSnapshotKeys(known, sizeof(known));
      std::snprintf(error, ArgumentErrorMax,
                    "unknown field '%.*s' for --get; the fields are %.*s",
                    static_cast<int>(size), shown, static_cast<int>(known_size),
                    known);
      return false;
    }
    if (options.GetKeyCount == MaxGetKeys) {
      std::snprintf(error, ArgumentErrorMax, "--get takes at most %lu fields",
                    static_cast<unsigned long>(MaxGetKeys));
      return false;
    }
    options.GetKeys[options.GetKeyCount++] = found;
    if (comma == std::string_view::npos) return true;
    at = comma + 1;
  }
}

// ---- The options and the modes, as tables --------------------------------
//
// Every option is a row of Options: its name, whether it takes a value, what
// it sets, and its line of the help. Every mode is a row of Modes: the option
// that chooses it, the options it takes besides, its line of the usage, and
// what it checks once all is parsed. Usage, --help and every "takes no other
// option" error are made from these rows, so a new option is one row of
// Options (and a mention in the Takes of the modes it goes with), a new mode
// one row of Modes.

enum Option : std::uint8_t {
  Json,
  Prometheus,
  Watch,
  Output,
  Follow,
  Get,
  Send,
  Timeout,
  Live,
  Explain,
  Owner,
  HelpOption,
  VersionOption,
  OptionCount,
};

using OptionSet = std::uint32_t;
constexpr OptionSet Bit(Option option) { return OptionSet{1} << option; }

enum class Takes : std::uint8_t { Nothing, Value, MaybeValue };

// What parsing one option has: the options being built, the argument's
// value (null for none), and where a usage error's reason goes.
struct Parsing {
  StatOptions& Options;
  const char* Value;
  bool Utf8;
  char* Error;
};

struct OptionRow {
  std::string_view Name;
  std::string_view Alias;  // another name for it, or empty
  Takes Value;
  // Sets what the option means in Options; false with the reason written.
  // Null: it sets nothing but its being given.
  bool (*Apply)(Parsing& parsing);
  // The help's left column, and its text, whose lines after the first are
  // set under the first.
  std::string_view Shown;
  std::string_view Help;
  // An option it means nothing without ("--follow belongs to --watch"),
  // where that is no mode (an option that only some modes take is refused
  // by the others' rows).
  std::optional<Option> Needs;
};

bool SetSeconds(Parsing& p, const char* name, std::uint32_t& seconds) {
  if (ParseSeconds(p.Value, seconds)) return true;
  char format[96];
  std::snprintf(format, sizeof(format),
                "%s needs whole seconds from 1 to %lu, not '%%.*s'", name,
                static_cast<unsigned long>(MaxSeconds));
  return Fail(p.Error, format, p.Value, p.Utf8);
}

static_assert(MaxCommandLength == 99, "--send's help names the limit");
static_assert(StatOptions{}.TimeoutSeconds == 30,
              "--timeout's help names its default");
static_assert(StatOptions{}.LiveMilliseconds == 1000 &&
                  LiveMinMilliseconds == 250,
              "--live's help names its default and least interval");

constexpr OptionRow Options[OptionCount] = {
    {"--json",
     "",
     Takes::Nothing,
     [](Parsing& p) {
       p.Options.Form = OutputForm::Json;
       return true;
     },
     "--json",
     "one snapshot as a JSON object on one line",
     {}},
    {"--prometheus",
     "",
     Takes::Nothing,
     [](Parsing& p) {
       p.Options.Form = OutputForm::Prometheus;
       return true;
     },
     "--prometheus",
     "one snapshot in the Prometheus text format (no --watch)",
     {}},
    {"--watch",
     "",
     Takes::Value,
     [](Parsing& p) {
       return SetSeconds(p, "--watch", p.Options.WatchSeconds);
     },
     "--watch SECONDS",
     "a snapshot every SECONDS until interrupted, each led by\n"
     "the time it was taken (UTC) and up as 1 or true",
     {}},
    {"--output",
     "",
     Takes::Value,
     [](Parsing& p) {
       if (*p.Value == '\0') return Fail(p.Error, "--output needs a file name");
       p.Options.Output = p.Value;
       return true;
     },
     "--output FILE",
     "publish one snapshot as FILE, in place: written in full\n"
     "beside it, then renamed over it (for collectors)",
     {}},
    {"--follow", "", Takes::Nothing,
     [](Parsing& p) {
       p.Options.Follow = true;
       return true;
     },
     "--follow",
     "with --watch: go on when the manager ends or restarts;\n"
     "each gap is an entry of its time and up as 0 or false",
     Watch},
    {"--get",
     "",
     Takes::Value,
     [](Parsing& p) {
       p.Options.GetList = p.Value;
       return true;
     },
     "--get FIELD,...",
     "the values of these snapshot fields alone, one a line,\n"
     "in the order asked (control characters escaped)",
     {}},
    {"--send",
     "",
     Takes::Value,
     [](Parsing& p) {
       p.Options.Command = p.Value;
       p.Options.CommandSize = std::strlen(p.Value);
       return true;
     },
     "--send COMMAND",
     "write COMMAND (at most 99 bytes) for the manager; one\n"
     "that begins with ':' waits for the answer and prints it",
     {}},
    {"--timeout",
     "",
     Takes::Value,
     [](Parsing& p) {
       return SetSeconds(p, "--timeout", p.Options.TimeoutSeconds);
     },
     "--timeout SECONDS",
     "how long --send waits for an answer (default 30)",
     {}},
    {"--live",
     "",
     Takes::MaybeValue,
     [](Parsing& p) {
       if (p.Value == nullptr ||
           ParseLiveSeconds(p.Value, p.Options.LiveMilliseconds))
         return true;
       return Fail(p.Error,
                   "--live needs seconds from " LiveMinText
                   " to " SecondsMaxText ", at most three decimals, not '%.*s'",
                   p.Value, p.Utf8);
     },
     "--live [SECONDS]",
     "a full-screen view for a terminal, redrawn every\n"
     "SECONDS (default 1, at least 0.25) until q or Ctrl+C",
     {}},
    {"--explain",
     "",
     Takes::Nothing,
     nullptr,
     "--explain",
     "for each IO area name, whether QuilloU would attach it\n"
     "and with which access, or why not (--json: one object\n"
     "a name, for scripts)",
     {}},
    {"--owner",
     "",
     Takes::Value,
     [](Parsing& p) {
       if (*p.Value == '\0') return Fail(p.Error, "--owner needs a user name");
       p.Options.Owner = p.Value;
       return true;
     },
     "--owner USER",
     "also attach an object of USER (a name, or a user id),\n"
     "not only your own and root's (POSIX)",
     {}},
    {"--help",
     "-h",
     Takes::Nothing,
     nullptr,
     "-h, --help",
     "print this help and exit",
     {}},
    {"--version",
     "",
     Takes::Nothing,
     nullptr,
     "--version",
     "print the version and exit",
     {}},
};

// The last checks of a mode, once every option is parsed; false with the
// reason written.
bool CheckSend(Parsing& p) {
  const std::string_view command(p.Options.Command, p.Options.CommandSize);
  // A line QuilloU would send is never blank and holds no line end.
  bool blank = true;
  for (const char c : command) {
    if (static_cast<unsigned char>(c) > 32) blank = false;
    if (c == '\n' || c == '\r')
      return Fail(p.Error, "the command must not hold a line end");
  }
  if (blank) return Fail(p.Error, "the command is empty");
  if (command.size() > MaxCommandLength) {
    std::snprintf(p.Error, ArgumentErrorMax,
                  "the command is longer than %lu bytes",
                  static_cast<unsigned long>(MaxCommandLength));
    return false;
  }
  return true;
}

bool CheckGet(Parsing& p) {
  return ResolveKeys(p.Options.GetList, p.Options, p.Utf8, p.Error);
}

struct ModeRow {
  // The option that chooses it; none for the mode without one (snapshots).
  std::optional<Option> Chosen;
  RunMode Mode;
  // The options it takes besides the one that chooses it.
  OptionSet With;
  // Two of them that cannot go together, each pair once.
  std::array<std::pair<Option, Option>, 2> Exclusive;
  std::size_t ExclusiveCount;
  // Its usage line, after "quillostat ".
  std::string_view Synopsis;
  bool (*Check)(Parsing& parsing);
  // What runs it (modes.h).
  int (*Run)(const StatOptions& options);
};

constexpr OptionSet Forms = Bit(Json) | Bit(Prometheus);
constexpr OptionSet AllOptions = (OptionSet{1} << OptionCount) - 1;

// In usage order. The first mode whose option is given is the one run;
// help and version, which take everything, come before all others when
// given (Chooses). A snapshot, chosen by no option, comes when none is.
constexpr ModeRow Modes[] = {
    {{},
     RunMode::Snapshot,
     Forms | Bit(Watch) | Bit(Follow) | Bit(Owner),
     {{{Json, Prometheus}, {Prometheus, Watch}}},
     2,
     "[--json | --prometheus] [--watch SECONDS [--follow]]\n"
     "[--owner USER]",
     nullptr,
     modes::RunSnapshot},
    {Output,
     RunMode::Snapshot,
     Forms | Bit(Owner),
     {{{Json, Prometheus}}},
     1,
     "[--json | --prometheus] --output FILE [--owner USER]",
     nullptr,
     modes::RunSnapshot},
    {Get,
     RunMode::Get,
     Bit(Owner),
     {},
     0,
     "--get FIELD[,FIELD...] [--owner USER]",
     CheckGet,
     modes::RunGet},
    {Send,
     RunMode::Send,
     Bit(Timeout) | Bit(Owner),
     {},
     0,
     "--send COMMAND [--timeout SECONDS] [--owner USER]",
     CheckSend,
     modes::RunSend},
    {Live,
     RunMode::Live,
     Bit(Owner),
     {},
     0,
     "--live [SECONDS] [--owner USER]",
     nullptr,
     modes::RunLive},
    {Explain,
     RunMode::Explain,
     Bit(Json) | Bit(Owner),
     {},
     0,
     "--explain [--json] [--owner USER]",
     nullptr,
     modes::RunExplain},
    {HelpOption,
     RunMode::Help,
     AllOptions,
     {},
     0,
     "--help | --version",
     nullptr,
     modes::RunHelp},
    {VersionOption,
     RunMode::Version,
     AllOptions,
     {},
     0,
     "",
     nullptr,
     modes::RunVersion},
};

// Help and version win over every other mode: they are looked for first.
bool WinsOverOthers(const ModeRow& mode) {
  return mode.Mode == RunMode::Help || mode.Mode == RunMode::Version;
}

// "A", "A and B", "A, B and C": the options of `set` in table order.
std::size_t ListOptions(OptionSet set, char* out, std::size_t room) {
  std::size_t at = 0;
  std::size_t left = 0;
  for (std::size_t i = 0; i < OptionCount; ++i)
    if ((set & (OptionSet{1} << i)) != 0) ++left;
  for (std::size_t i = 0; i < OptionCount; ++i) {
    if ((set & (OptionSet{1} << i)) == 0) continue;
    --left;
    const std::string_view separator = at == 0     ? ""
                                       : left == 0 ? " and "
                                                   : ", ";
    const int n = std::snprintf(
        out + at, room - at, "%.*s%.*s", static_cast<int>(separator.size()),
        separator.data(), static_cast<int>(Options[i].Name.size()),
        Options[i].Name.data());
    if (n > 0) at = std::min(room - 1, at + static_cast<std::size_t>(n));
  }
  return at;
}

// The mode `given` calls for: help or version when given, else the first
// mode chosen by a given option, else the one chosen by none.
const ModeRow& ModeOf(OptionSet given) {
  for (const ModeRow& mode : Modes)
    if (WinsOverOthers(mode) && (given & Bit(*mode.Chosen)) != 0) return mode;
  for (const ModeRow& mode : Modes)
    if (mode.Chosen && (given & Bit(*mode.Chosen)) != 0) return mode;
  return Modes[0];
}

// Appends `text` to the message being made in `out` at `at`.
void Append(char* out, std::size_t room, std::size_t& at,
            std::string_view text) {
  const std::size_t n = std::min(text.size(), room - 1 - at);
  std::memcpy(out + at, text.data(), n);
  at += n;
  out[at] = '\0';
}

// The usage message and the help, made once from the tables.
constexpr std::size_t UsageMax = 1024;
constexpr std::size_t HelpMax = 4096;
char usage_text[UsageMax];
std::size_t usage_size = 0;
char help_text[HelpMax];
std::size_t help_size = 0;

// Where a help text's lines after the first begin, and the widest left
// column it leaves room for.
constexpr std::size_t HelpIndent = 21;
// The usage's lines after the first, under "quillostat" in "Usage:
// quillostat"; a synopsis's own later lines, under its first word.
constexpr std::string_view UsageIndent = "       ";
constexpr std::string_view SynopsisIndent = "                  ";

void MakeTexts() {
  if (usage_size != 0) return;
  std::size_t at = 0;
  bool first = true;
  for (const ModeRow& mode : Modes) {
    if (mode.Synopsis.empty()) continue;
    Append(usage_text, UsageMax, at, first ? "Usage: " : UsageIndent);
    Append(usage_text, UsageMax, at, "quillostat ");
    // A synopsis's own later lines go under its first word.
    std::string_view rest = mode.Synopsis;
    for (bool line = true; !rest.empty(); line = false) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      if (!line) Append(usage_text, UsageMax, at, SynopsisIndent);
      Append(usage_text, UsageMax, at, rest.substr(0, end));
      Append(usage_text, UsageMax, at, "\n");
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    first = false;
  }
  usage_size = at;

  at = 0;
  Append(help_text, HelpMax, at,
         "\n"
         "Prints the Quillo connection manager's IO area for scripts and "
         "monitoring,\n"
         "or passes it one command.\n"
         "\n"
         "  (no option)        one snapshot as key=value lines\n");
  for (const OptionRow& option : Options) {
    Append(help_text, HelpMax, at, "  ");
    Append(help_text, HelpMax, at, option.Shown);
    Append(help_text, HelpMax, at,
           std::string_view("                   ")
               .substr(0, HelpIndent - 2 -
                              std::min(option.Shown.size(), HelpIndent - 3)));
    std::string_view rest = option.Help;
    for (bool line = true; !rest.empty(); line = false) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      if (!line)
        Append(help_text, HelpMax, at,
               std::string_view("                     ").substr(0, HelpIndent));
      Append(help_text, HelpMax, at, rest.substr(0, end));
      Append(help_text, HelpMax, at, "\n");
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  Append(help_text, HelpMax, at,
         "\n"
         "Exit codes: 0 success; 1 usage error or output failure; 2 no IO "
         "area, or\n"
         "not with the access needed; 3 no answer in time, or no senders' "
         "lock to\n"
         "be had (nothing sent); 4 the IO area failed while being used.\n");
  help_size = at;
}

}  // namespace

std::string_view UsageText() {
  MakeTexts();
  return {usage_text, usage_size};
}

std::string_view HelpText() {
  MakeTexts();
  return {help_text, help_size};
}

bool ParseArguments(int argc, const char* const* argv, bool utf8_text,
                    StatOptions& options, char* error) {
  options = StatOptions{};
  OptionSet given = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    std::string_view name = argument;
    const char* value = nullptr;
    const std::size_t equals = argument.find('=');
    if (argument.starts_with("--") && equals != std::string_view::npos) {
      name = argument.substr(0, equals);
      value = argv[i] + equals + 1;
    }
    std::size_t found = OptionCount;
    for (std::size_t o = 0; o < OptionCount; ++o)
      if (name == Options[o].Name ||
          (!Options[o].Alias.empty() && name == Options[o].Alias))
        found = o;
    if (found == OptionCount) {
      if (name.starts_with("-"))
        return Fail(error, "unknown option '%.*s'", name, utf8_text);
      return Fail(error, "unexpected argument '%.*s'", argument, utf8_text);
    }
    const OptionRow& option = Options[found];
    switch (option.Value) {
      case Takes::Value:
        if (value == nullptr) {
          if (i + 1 >= argc)
            return Fail(error, "option %.*s needs a value", name, utf8_text);
          value = argv[++i];
        }
        break;
      case Takes::MaybeValue:
        // The next argument is taken for the value unless it is an option.
        if (value == nullptr && i + 1 < argc && argv[i + 1][0] != '-')
          value = argv[++i];
        break;
      case Takes::Nothing:
        if (value != nullptr)
          return Fail(error, "option %.*s takes no value", name, utf8_text);
        break;
    }
    Parsing parsing{options, value, utf8_text, error};
    if (option.Apply != nullptr && !option.Apply(parsing)) return false;
    const OptionSet bit = OptionSet{1} << found;
    if ((given & bit) != 0)
      return Fail(error, "option %.*s given twice", name, utf8_text);
    given |= bit;
  }
  const ModeRow& mode = ModeOf(given);
  options.Mode = mode.Mode;
  options.Run = mode.Run;
  if (WinsOverOthers(mode)) return true;
  OptionSet others = given;
  if (mode.Chosen) others &= ~Bit(*mode.Chosen);
  if (const OptionSet refused = others & ~mode.With; refused != 0) {
    if (mode.Chosen) {
      char names[ArgumentErrorMax / 2];
      ListOptions(mode.With, names, sizeof(names));
      std::snprintf(error, ArgumentErrorMax,
                    "%.*s takes no other option but %s",
                    static_cast<int>(Options[*mode.Chosen].Name.size()),
                    Options[*mode.Chosen].Name.data(), names);
      return false;
    }
    // A snapshot, chosen by no option: the first option it does not take
    // belongs to the modes that take it ("--timeout belongs to --send").
    std::size_t o = 0;
    while ((refused & (OptionSet{1} << o)) == 0) ++o;
    OptionSet choosers = 0;
    for (const ModeRow& other : Modes)
      if (other.Chosen && !WinsOverOthers(other) &&
          (other.With & (OptionSet{1} << o)) != 0)
        choosers |= Bit(*other.Chosen);
    char names[ArgumentErrorMax / 2];
    ListOptions(choosers, names, sizeof(names));
    std::snprintf(error, ArgumentErrorMax, "%.*s belongs to %s",
                  static_cast<int>(Options[o].Name.size()),
                  Options[o].Name.data(), names);
    return false;
  }
  for (std::size_t o = 0; o < OptionCount; ++o) {
    const std::optional<Option>& needs = Options[o].Needs;
    if ((given & (OptionSet{1} << o)) == 0 || !needs ||
        (given & Bit(*needs)) != 0)
      continue;
    std::snprintf(error, ArgumentErrorMax, "%.*s belongs to %.*s",
                  static_cast<int>(Options[o].Name.size()),
                  Options[o].Name.data(),
                  static_cast<int>(Options[*needs].Name.size()),
                  Options[*needs].Name.data());
    return false;
  }
  for (std::size_t e = 0; e < mode.ExclusiveCount; ++e) {
    const auto [a, b] = mode.Exclusive[e];
    if ((given & Bit(a)) == 0 || (given & Bit(b)) == 0) continue;
    std::snprintf(
        error, ArgumentErrorMax, "%.*s and %.*s exclude each other",
        static_cast<int>(Options[a].Name.size()), Options[a].Name.data(),
        static_cast<int>(Options[b].Name.size()), Options[b].Name.data());
    return false;
  }
  Parsing parsing{options, nullptr, utf8_text, error};
  return mode.Check == nullptr || mode.Check(parsing);
}
