#include "quillostat/args.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "ioarea/io_area.h"

// The argument as a usage error shows it: cut to whole characters within
// ShownMax bytes, and with a '?' for each character a terminal could act on
// (C0, DEL, C1), so a stray escape sequence is not played on it. Where text
// is UTF-8, each maximal part of an ill-formed sequence is a '?' too; where
// it is not, every byte past ASCII is: an 8-bit terminal takes 0x80-0x9F for
// C1 controls, and the argument's bytes may be anything.
std::size_t ShowArgument(std::string_view detail, bool utf8, char* shown) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(detail.data());
  std::size_t at = 0;
  std::size_t n = 0;
  while (at < detail.size()) {
    char32_t c = bytes[at];
    std::size_t length = 1;
    if (utf8 && c >= 0x80)
      length = DecodeUtf8(bytes + at, detail.size() - at, c);
    if (at + length > ShownMax) break;
    // DecodeUtf8 gives U+FFFD for each maximal part of an ill-formed
    // sequence; the well-formed U+FFFD is three bytes led by 0xEF.
    const bool ill_formed = c == 0xFFFD && !(length == 3 && bytes[at] == 0xEF);
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (ill_formed || control || (c >= 0x80 && !utf8)) {
      shown[n++] = '?';
    } else {
      for (std::size_t i = 0; i < length; ++i) shown[n++] = detail[at + i];
    }
    at += length;
  }
  return n;
}

namespace {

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
  bool owner = false;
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
                             name == "--timeout" || name == "--owner";
    if (takes_value && value == nullptr) {
      if (i + 1 >= argc) return fail("option %.*s needs a value", name);
      value = argv[++i];
    } else if (!takes_value && value != nullptr) {
      return fail("option %.*s takes no value", name);
    }
    bool* seen = nullptr;
    if (name == "--help") {
      seen = &help;
    } else if (name == "--version") {
      seen = &version;
    } else if (name == "--json") {
      seen = &json;
    } else if (name == "--prometheus") {
      seen = &prometheus;
    } else if (name == "--explain") {
      seen = &explain;
    } else if (name == "--watch") {
      seen = &watch;
      if (!ParseSeconds(value, options.WatchSeconds))
        return fail("--watch needs whole seconds from 1 to 1000000, not '%.*s'",
                    value);
    } else if (name == "--timeout") {
      seen = &timeout;
      if (!ParseSeconds(value, options.TimeoutSeconds))
        return fail(
            "--timeout needs whole seconds from 1 to 1000000, not '%.*s'",
            value);
    } else if (name == "--owner") {
      seen = &owner;
      if (*value == '\0') return Fail(error, "--owner needs a user name");
      options.Owner = value;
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
  // --explain prints its own lines and attaches nothing it keeps: no form,
  // watch or command applies to it; --owner does, as it changes what would
  // be attached.
  if (explain) {
    if (json || prometheus || watch || send || timeout)
      return Fail(error, "--explain takes no other option but --owner");
    options.Mode = RunMode::Explain;
    return true;
  }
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
