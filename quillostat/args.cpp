#include "quillostat/args.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "ioarea/io_area.h"
#include "quillostat/live.h"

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

// Each of the comma-separated `keys` is a snapshot's key. Otherwise a usage
// error that shows the first one that is not, with every key there is.
bool CheckKeys(std::string_view keys, bool utf8, char* error) {
  for (std::size_t at = 0;;) {
    const std::size_t comma = keys.find(',', at);
    const std::size_t end =
        comma == std::string_view::npos ? keys.size() : comma;
    const std::string_view key = keys.substr(at, end - at);
    if (key.empty())
      return Fail(error, "--get has an empty field name in '%.*s'", keys, utf8);
    if (!IsSnapshotKey(key)) {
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
    if (comma == std::string_view::npos) return true;
    at = comma + 1;
  }
}

}  // namespace

bool ParseArguments(int argc, const char* const* argv, bool utf8_text,
                    StatOptions& options, char* error) {
  options = StatOptions{};
  const auto fail = [error, utf8_text](const char* format,
                                       std::string_view detail) {
    return Fail(error, format, detail, utf8_text);
  };
  bool help = false, version = false, json = false, prometheus = false;
  bool watch = false, send = false, timeout = false, explain = false;
  bool follow = false, get = false, owner = false;
  bool live = false, output = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    std::string_view name = argument;
    const char* value = nullptr;
    const std::size_t equals = argument.find('=');
    if (argument.starts_with("--") && equals != std::string_view::npos) {
      name = argument.substr(0, equals);
      value = argv[i] + equals + 1;
    }
    const bool takes_value = name == "--watch" || name == "--send" ||
                             name == "--timeout" || name == "--get" ||
                             name == "--owner" || name == "--output";
    // --live's seconds may be left out: the next argument is taken for them
    // unless it is an option.
    if (name == "--live") {
      if (value == nullptr && i + 1 < argc && argv[i + 1][0] != '-')
        value = argv[++i];
    } else if (takes_value && value == nullptr) {
      if (i + 1 >= argc) return fail("option %.*s needs a value", name);
      value = argv[++i];
    } else if (!takes_value && value != nullptr) {
      return fail("option %.*s takes no value", name);
    }
    bool* seen = nullptr;
    if (name == "--help" || name == "-h") {
      seen = &help;
    } else if (name == "--version") {
      seen = &version;
    } else if (name == "--json") {
      seen = &json;
    } else if (name == "--prometheus") {
      seen = &prometheus;
    } else if (name == "--explain") {
      seen = &explain;
    } else if (name == "--follow") {
      seen = &follow;
    } else if (name == "--get") {
      seen = &get;
      options.GetKeys = value;
    } else if (name == "--watch") {
      seen = &watch;
      if (!ParseSeconds(value, options.WatchSeconds))
        return fail("--watch needs whole seconds from 1 to " SecondsMaxText
                    ", not '%.*s'",
                    value);
    } else if (name == "--timeout") {
      seen = &timeout;
      if (!ParseSeconds(value, options.TimeoutSeconds))
        return fail("--timeout needs whole seconds from 1 to " SecondsMaxText
                    ", not '%.*s'",
                    value);
    } else if (name == "--live") {
      seen = &live;
      if (value != nullptr &&
          !ParseLiveSeconds(value, options.LiveMilliseconds))
        return fail("--live needs seconds from " LiveMinText
                    " to " SecondsMaxText
                    ", at most three decimals, not '%.*s'",
                    value);
    } else if (name == "--owner") {
      seen = &owner;
      if (*value == '\0') return Fail(error, "--owner needs a user name");
      options.Owner = value;
    } else if (name == "--output") {
      seen = &output;
      if (*value == '\0') return Fail(error, "--output needs a file name");
      options.Output = value;
    } else if (name == "--send") {
      seen = &send;
      options.Command = value;
      options.CommandSize = std::strlen(value);
    } else if (name.starts_with("-")) {
      return fail("unknown option '%.*s'", name);
    } else {
      return fail("unexpected argument '%.*s'", argument);
    }
    if (*seen) return fail("option %.*s given twice", name);
    *seen = true;
  }
  if (help) {
    options.Mode = RunMode::Help;
    return true;
  }
  if (version) {
    options.Mode = RunMode::Version;
    return true;
  }
  // A file is published whole, one snapshot at a time.
  if (output && (explain || live || get || send || timeout || watch || follow))
    return Fail(error,
                "--output takes no other option but --json, --prometheus and "
                "--owner");
  // --explain prints its own lines (or, with --json, an object a name for
  // scripts) and attaches nothing it keeps: no other form, watch or command
  // applies to it; --owner does, as it changes what would be attached.
  if (explain) {
    if (prometheus || watch || follow || send || timeout || get || live)
      return Fail(error,
                  "--explain takes no other option but --json and --owner");
    options.Form = json ? OutputForm::Json : OutputForm::KeyValue;
    options.Mode = RunMode::Explain;
    return true;
  }
  // The view has its own screen: no form, watch, command or field applies
  // to it; --owner does, as it changes what would be attached.
  if (live) {
    if (json || prometheus || watch || follow || send || timeout || get)
      return Fail(error, "--live takes no other option but --owner");
    options.Mode = RunMode::Live;
    return true;
  }
  // --get prints bare values of one snapshot: no form, watch or command
  // applies to it.
  if (get) {
    if (json || prometheus || watch || follow || send || timeout)
      return Fail(error,
                  "--get takes no --json, --prometheus, --watch, --follow, "
                  "--send or --timeout");
    if (!CheckKeys(options.GetKeys, utf8_text, error)) return false;
    options.Mode = RunMode::Get;
    return true;
  }
  if (follow && !watch) return Fail(error, "--follow belongs to --watch");
  options.Follow = follow;
  if (json && prometheus)
    return Fail(error, "--json and --prometheus exclude each other");
  options.Form = json         ? OutputForm::Json
                 : prometheus ? OutputForm::Prometheus
                              : OutputForm::KeyValue;
  if (!send) {
    if (timeout) return Fail(error, "--timeout belongs to --send");
    // A scrape reads one exposition; snapshots one after the other would
    // repeat every metric, which no Prometheus reader accepts.
    if (prometheus && watch)
      return Fail(error, "--prometheus takes no --watch");
    return true;
  }
  if (json || prometheus || watch)
    return Fail(error, "--send takes no --json, --prometheus or --watch");
  options.Mode = RunMode::Send;
  const std::string_view command(options.Command, options.CommandSize);
  // A line QuilloU would send is never blank and holds no line end.
  bool blank = true;
  for (const char c : command) {
    if (static_cast<unsigned char>(c) > 32) blank = false;
    if (c == '\n' || c == '\r')
      return Fail(error, "the command must not hold a line end");
  }
  if (blank) return Fail(error, "the command is empty");
  if (command.size() > MaxCommandLength) {
    std::snprintf(error, ArgumentErrorMax,
                  "the command is longer than %lu bytes",
                  static_cast<unsigned long>(MaxCommandLength));
    return false;
  }
  return true;
}
