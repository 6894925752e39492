// quillostat's command line.
#ifndef QUILLOU_QUILLOSTAT_ARGS_H_
#define QUILLOU_QUILLOSTAT_ARGS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillostat/format.h"
#include "quillostat/live.h"

enum class RunMode : std::uint8_t {
  Snapshot,
  Send,
  Explain,
  Help,
  Version,
  Get,
  Live,
};

// The most keys one --get takes.
constexpr std::size_t MaxGetKeys = 128;

struct StatOptions {
  RunMode Mode = RunMode::Snapshot;
  // The mode's own code (modes.h), which runs with these options.
  int (*Run)(const StatOptions& options) = nullptr;
  OutputForm Form = OutputForm::KeyValue;
  std::uint32_t WatchSeconds = 0;  // 0: one snapshot
  const char* Command = nullptr;   // --send, already checked to fit
  std::size_t CommandSize = 0;
  std::uint32_t TimeoutSeconds = 30;
  // --watch goes on across the manager's ends and restarts.
  bool Follow = false;
  // --get: the snapshot keys asked for, in the order asked, each resolved
  // once (FindSnapshotKey).
  SnapshotKey GetKeys[MaxGetKeys] = {};
  std::size_t GetKeyCount = 0;
  // --get's value as given, until the keys are resolved.
  std::string_view GetList = {};
  // --owner: the user (name, or number) whose objects are trusted besides the
  // caller's own and root's, as given; null when not given.
  const char* Owner = nullptr;
  // --output: the file a single snapshot is published as, in place
  // (publish.h), instead of standard output; null when not given.
  const char* Output = nullptr;
  // --live: milliseconds between two redraws, LiveMinMilliseconds (250) to
  // MaxSeconds * 1000.
  std::uint32_t LiveMilliseconds = LiveDefaultMilliseconds;
};

// The largest number of seconds --watch and --timeout take.
constexpr std::uint32_t MaxSeconds = 1000000;

// The usage message's size bound, enough for an unknown --get field with
// every known one listed; ParseArguments writes its reason there.
constexpr std::size_t ArgumentErrorMax = 768;

// The longest part of an argument a usage error shows, in bytes.
constexpr std::size_t ShownMax = 60;

// `argument` as a usage error shows it, in `shown` (ShownMax bytes): cut to
// whole characters, with a '?' for each control character and, unless
// `utf8_text`, for each byte past ASCII. Returns the size written.
std::size_t ShowArgument(std::string_view argument, bool utf8_text,
                         char* shown);

// The usage message (each mode's synopsis) and the help that follows it
// with --help (each option's line), both made from ParseArguments' tables.
std::string_view UsageText();
std::string_view HelpText();

// Parses argv[1..argc-1]: options as "--name VALUE" or "--name=VALUE".
// Returns false on a usage error, with a one-line reason (no line end) in
// `error`. --help (also -h) and --version win over everything else that
// parses. A reason that shows an argument shows a '?' for each control
// character in it and, unless `utf8_text` says the user's terminal reads
// UTF-8, for each byte past ASCII.
bool ParseArguments(int argc, const char* const* argv, bool utf8_text,
                    StatOptions& options, char* error);

#endif  // QUILLOU_QUILLOSTAT_ARGS_H_
