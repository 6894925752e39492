// quillosim's command line: what the stand-in is asked to create, fill and
// answer. Parsing only reads the arguments (and the files --image and
// --answer-file name); it never prints or exits, so the caller decides what a
// refusal or --help leads to.
#ifndef QUILLOU_SIM_OPTIONS_H_
#define QUILLOU_SIM_OPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ioarea/io_area.h"
#include "sim/sim_platform.h"

namespace sim {

// quillosim --help; its list of fields for --set comes from RecordFields.
std::string Usage();

// How ':' commands are answered: with the command's own text, with fixed
// bytes, not at all, or by the live connection.
enum class AnswerMode : std::uint8_t { Echo, Fixed, None, Live };

// One --set, encoded: the bytes to write at Offset. Argument is the option's
// value as given, for messages.
struct FieldWrite {
  std::string Argument;
  std::size_t Offset;
  std::vector<unsigned char> Bytes;
};

struct Options {
  // --help was given: print Usage() and exit; the rest is not filled in.
  bool Help = false;
  // --version was given: print the version and exit; the rest is not filled
  // in.
  bool Version = false;
  std::string Name = "QUILLO_IO";
  std::size_t Size = IoAreaSize;
  // For the user alone: the commands written into the object may hold
  // passwords, and answers written into it reach the user's terminal.
  OthersAccess Access = OthersAccess::Owner;
  unsigned char Fill = 0;
  std::vector<unsigned char> Image;  // at most Size bytes
  std::vector<FieldWrite> Sets;      // each within Size
  AnswerMode Answer = AnswerMode::Echo;
  std::vector<unsigned char> AnswerBytes;  // for AnswerMode::Fixed
  std::uint32_t AnswerDelayMs = 0;
  std::uint32_t AnswerByteDelayMs = 0;  // 0: the answer at once
  std::string LogPath;
  std::string DumpPath;
  bool UntilStdinCloses = false;
  bool Live = false;
};

// Parses argv[1..argc-1] into `options`, starting from the defaults. Stops at
// --help (true, options.Help set) or at the first argument it refuses: then
// false, with the message quillosim prints after "quillosim: " in `error`.
// Checks that need the final size (--live, --image, --set) come after all the
// arguments.
bool ParseOptions(int argc, const char* const* argv, Options& options,
                  std::string& error);

}  // namespace sim

#endif  // QUILLOU_SIM_OPTIONS_H_
