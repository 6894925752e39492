// quillosim's command line (options.h).
#include "sim/options.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

namespace sim {
namespace {

// Decimal digits only: no sign, no blanks, no base prefix.
bool ParseUnsigned(const std::string& text, std::uint64_t max,
                   std::uint64_t& value) {
  // An empty string is refused, so a missing value never reads as 0; leading zeros are accepted,
  // so "007" gives 7.
  if (text.empty()) return false;
  // On refusal `value` keeps whatever digits were taken so far, so callers must use it only when
  // true comes back.
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses before multiplying, so value * 10 + digit can never pass `max` or wrap. The check
    // digit > max comes first so that max - digit cannot wrap when max is below 9. With max 255
    // and value 25: digit 5 gives (250) / 10 = 25, which is allowed and yields 255; digit 6 gives
    // 249 / 10 = 24, so 256 is refused.
    if (digit > max || value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// Parses `text` into [min, max]. The upper bound is enforced during the parse and the lower bound
// after it, and both failures share one message naming the range.
bool NumberOption(const std::string& option, const std::string& text,
                  std::uint64_t min, std::uint64_t max, std::uint64_t& value,
                  std::string& error) {
  // When `min` is 0, only a parse failure can reach the error.
  if (!ParseUnsigned(text, max, value) || value < min) {
    error = option + ": bad number '" + text + "' (expected " +
            std::to_string(min) + ".." + std::to_string(max) + ")";
    return false;
  }
  return true;
}

// The file's bytes, at most `limit` of them: a longer file (or an endless
// one, such as a device) is refused, naming `what` it must fit in, without
// reading more than one byte past the limit.
bool ReadFileUpTo(const std::string& option, const std::string& path,
                  std::size_t limit, const std::string& what,
                  std::vector<unsigned char>& bytes, std::string& error) {
  std::FILE* file = SimOs.OpenFile(path.c_str(), "rb");
  if (file == nullptr) {
    error = option + ": cannot open '" + path + "': " + std::strerror(errno);
    return false;
  }
  // Clears `bytes` so that it holds only this file, even if the caller passes a vector that is
  // already filled.
  bytes.clear();
  unsigned char buffer[65536];
  // One byte past the limit is enough to know the file is too long.
  while (bytes.size() <= limit) {
    const std::size_t left = limit - bytes.size();
    // Asks for at most one byte past the limit. With limit 600: want is 601, so a 600-byte file
    // gives got 600 < 601 and is accepted, while a longer one gives 601 bytes and is refused
    // below. left + 1 is taken only when left is under the buffer size, so it cannot overflow even
    // when limit is the largest size_t.
    const std::size_t want = left < sizeof buffer ? left + 1 : sizeof buffer;
    const std::size_t got = std::fread(buffer, 1, want, file);
    bytes.insert(bytes.end(), buffer, buffer + got);
    // A short read ends the loop; ferror below tells a read error from a plain end of file.
    if (got < want) break;
  }
  // The error flag must be read before fclose, after which the FILE may no longer be used.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    error = option + ": cannot read '" + path + "'";
    return false;
  }
  // Only reachable with exactly limit + 1 bytes, since each request stops at that count.
  if (bytes.size() > limit) {
    error = option + ": '" + path + "' holds more than fits in " + what + " (" +
            std::to_string(limit) + " bytes); it is not read further";
    return false;
  }
  return true;
}

// Appends the low `size` bytes of `value`, lowest first, to what `bytes` already holds; 4660 with
// size 2 appends 52 then 18.
void PutLittleEndian(std::vector<unsigned char>& bytes, std::uint64_t value,
                     std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    bytes.push_back(static_cast<unsigned char>((value >> (8 * i)) & 0xFF));
  }
}

// Turns "FIELD=VALUE" into the field's offset and the encoded bytes. Only the first '=' splits, so
// a text value may itself contain '='.
bool ParseSet(const std::string& argument, FieldWrite& write,
              std::string& error) {
  const std::size_t equals = argument.find('=');
  if (equals == std::string::npos) {
    error = "--set: expected FIELD=VALUE, got '" + argument + "'";
    return false;
  }
  const std::string name = argument.substr(0, equals);
  const std::string value = argument.substr(equals + 1);
  const RecordField* info = FindRecordField(name);
  if (info == nullptr) {
    error = "--set: unknown field '" + name + "' (see --help)";
    return false;
  }
  const std::string what = "--set " + name;
  // Bytes starts empty and each kind below appends its encoding; `write` is complete only when
  // true is returned.
  write = FieldWrite{argument, info->Where.Offset, {}};
  switch (info->Kind) {
    case FieldKind::U8:
    case FieldKind::U16:
    case FieldKind::U32: {
      // The largest value the field's Size in bytes can hold: 1 gives 255, 2 gives 65535, 4 gives
      // 4294967295.
      const std::uint64_t max =
          (std::uint64_t{1} << (8 * info->Where.Size)) - 1;
      std::uint64_t number = 0;
      if (!NumberOption(what, value, 0, max, number, error)) return false;
      PutLittleEndian(write.Bytes, number, info->Where.Size);
      break;
    }
    // A leading '-' allows a magnitude up to 32768, since the negative range is one longer. "-"
    // alone leaves an empty string and is refused, and "+5" is refused by the digit check.
    case FieldKind::I16: {
      const bool negative = !value.empty() && value[0] == '-';
      std::uint64_t magnitude = 0;
      if (!ParseUnsigned(negative ? value.substr(1) : value,
                         negative ? 32768 : 32767, magnitude)) {
        error = what + ": bad number '" + value + "' (expected -32768..32767)";
        return false;
      }
      const std::int64_t signed_value =
          negative ? -static_cast<std::int64_t>(magnitude)
                   : static_cast<std::int64_t>(magnitude);
      // Two's complement in 16 bits: "-1" becomes 65535 and is stored as 255, 255; "-32768"
      // becomes 32768 and is stored as 0, 128.
      PutLittleEndian(write.Bytes,
                      static_cast<std::uint64_t>(signed_value) & 0xFFFF, 2);
      break;
    }
    case FieldKind::Version: {
      const std::size_t dot = value.find('.');
      std::uint64_t number = 0;
      // Without a dot the value is a plain 16-bit number.
      if (dot == std::string::npos) {
        if (!NumberOption(what, value, 0, 0xFFFF, number, error)) return false;
      } else {
        std::uint64_t major = 0;
        std::uint64_t minor = 0;
        // Splits at the first dot, so "1.2.3" is refused because its minor part "2.3" is not all
        // digits.
        if (!ParseUnsigned(value.substr(0, dot), 255, major) ||
            !ParseUnsigned(value.substr(dot + 1), 255, minor)) {
          error = what + ": bad version '" + value +
                  "' (expected MAJOR.MINOR, each 0..255, or 0..65535)";
          return false;
        }
        // The major number goes in the high byte: "1.2" gives 258, stored as 2, 1.
        number = (major << 8) | minor;
      }
      PutLittleEndian(write.Bytes, number, 2);
      break;
    }
    case FieldKind::Text: {
      // Text must fit in the field's bytes; only the value's own length is checked.
      if (value.size() > info->Where.Size) {
        error = what + ": text of " + std::to_string(value.size()) +
                " bytes is longer than the field (" +
                std::to_string(info->Where.Size) + " bytes)";
        return false;
      }
      write.Bytes.assign(value.begin(), value.end());
      // A terminating zero is added only when there is room, so text that fills the field exactly
      // has none, and an empty value writes a single zero byte.
      if (value.size() < info->Where.Size) write.Bytes.push_back(0);
      break;
    }
  }
  return true;
}

// Accepts an answer of 1 to AnswerField.Size bytes whose first byte is not zero.
bool CheckAnswer(const std::string& what,
                 const std::vector<unsigned char>& bytes, std::string& error) {
  if (bytes.empty()) {
    error = what + ": the answer is empty";
    return false;
  }
  if (bytes.size() > AnswerField.Size) {
    error = what + ": the answer has " + std::to_string(bytes.size()) +
            " bytes, more than AnswerText holds (" +
            std::to_string(AnswerField.Size) + ")";
    return false;
  }
  // The size check above guarantees bytes[0] exists.
  if (bytes[0] == 0) {
    error = what +
            ": the answer begins with a zero byte, so it would read as "
            "empty";
    return false;
  }
  return true;
}

// One option and its value (if it takes one); false with `error` set when it
// is refused.
bool ParseOne(const std::string& option, int argc, const char* const* argv,
              int& i, Options& options, std::string& image_path,
              bool& have_image, std::string& error) {
  std::string text;
  // Takes the next argument as this option's value and advances the caller's `i`, so the main loop
  // skips it.
  auto value = [&]() {
    if (i + 1 >= argc) {
      error = option + ": missing value";
      return false;
    }
    text = argv[++i];
    return true;
  };
  // Numbers of the options that take one: [min, max] into `number`.
  std::uint64_t number = 0;
  auto number_value = [&](std::uint64_t min, std::uint64_t max) {
    return value() && NumberOption(option, text, min, max, number, error);
  };
  // Options that set the same member simply overwrite it, so the last one given wins; --global and
  // --name both set Name.
  if (option == "--name") {
    if (!value()) return false;
    options.Name = text;
    if (options.Name.empty()) {
      error = "--name: the name is empty";
      return false;
    }
  } else if (option == "--global") {
    options.Name = "Global\\QUILLO_IO";
  } else if (option == "--size") {
    // Any size from 1 up is accepted here; the checks that depend on the size run after every
    // argument has been read.
    if (!number_value(1, std::numeric_limits<std::size_t>::max())) return false;
    options.Size = static_cast<std::size_t>(number);
  } else if (option == "--access") {
    if (!value()) return false;
    if (text == "owner") {
      options.Access = OthersAccess::Owner;
    } else if (text == "all") {
      options.Access = OthersAccess::All;
    } else if (text == "write") {
      options.Access = OthersAccess::Write;
    } else if (text == "read") {
      options.Access = OthersAccess::Read;
    } else if (text == "none") {
      options.Access = OthersAccess::None;
    } else {
      error = "--access: unknown mode '" + text +
              "' (expected owner, all, write, read or none)";
      return false;
    }
  } else if (option == "--live") {
    // Live stays true even if a later --answer, --answer-file or --no-answer replaces the answer
    // mode; only Answer follows the last of them.
    options.Live = true;
    options.Answer = AnswerMode::Live;
  } else if (option == "--fill") {
    if (!number_value(0, 255)) return false;
    options.Fill = static_cast<unsigned char>(number);
  } else if (option == "--image") {
    if (!value()) return false;
    // Only the path is kept; ParseOptions reads the file once the final --size is known, so the
    // order of --image and --size does not matter.
    image_path = text;
    have_image = true;
  } else if (option == "--set") {
    FieldWrite write;
    // The write is appended only after it parses, so Sets never holds a half-encoded entry.
    if (!value() || !ParseSet(text, write, error)) return false;
    options.Sets.push_back(std::move(write));
  } else if (option == "--answer") {
    if (!value()) return false;
    // AnswerBytes is filled before the check, so on refusal it may hold the rejected text; the
    // caller gets false and should ignore `options`.
    options.AnswerBytes.assign(text.begin(), text.end());
    if (!CheckAnswer(option, options.AnswerBytes, error)) return false;
    options.Answer = AnswerMode::Fixed;
  } else if (option == "--answer-file") {
    // The file read is capped at AnswerField.Size, so an oversized file is refused there without
    // being read further, and CheckAnswer then catches an empty file or a leading zero.
    if (!value() ||
        !ReadFileUpTo(option, text, AnswerField.Size, "AnswerText",
                      options.AnswerBytes, error) ||
        !CheckAnswer(option, options.AnswerBytes, error))
      return false;
    options.Answer = AnswerMode::Fixed;
  } else if (option == "--no-answer") {
    options.Answer = AnswerMode::None;
  } else if (option == "--answer-delay") {
    // Delays are accepted up to the full range of the 32-bit field.
    if (!number_value(0, std::numeric_limits<std::uint32_t>::max()))
      return false;
    options.AnswerDelayMs = static_cast<std::uint32_t>(number);
  } else if (option == "--answer-byte-delay") {
    if (!number_value(0, std::numeric_limits<std::uint32_t>::max()))
      return false;
    options.AnswerByteDelayMs = static_cast<std::uint32_t>(number);
  } else if (option == "--log") {
    if (!value()) return false;
    options.LogPath = text;
    if (options.LogPath.empty()) {
      error = "--log: the file name is empty";
      return false;
    }
  } else if (option == "--dump") {
    if (!value()) return false;
    options.DumpPath = text;
    if (options.DumpPath.empty()) {
      error = "--dump: the file name is empty";
      return false;
    }
  } else if (option == "--until-stdin-closes") {
    options.UntilStdinCloses = true;
  } else {
    error = "unknown option '" + option + "' (see --help)";
    return false;
  }
  return true;
}

// The help before the list of fields for --set.
const char UsageHead[] =
    "Usage: quillosim [OPTION]...\n"
    "A stand-in for the Quillo connection manager, for tests and demos only.\n"
    "Creates the shared memory IO area, fills it, prints \"ready\", and takes "
    "up\nthe commands written into it, answering those that begin with ':'.\n"
    "\n"
    "  --name NAME           object name (default QUILLO_IO; on POSIX the\n"
    "                        object is /NAME, in /dev/shm on Linux)\n"
    "  --global              same as --name 'Global\\QUILLO_IO'\n"
    "  --size N              object size in bytes, at least 1 (default 984);\n"
    "                        commands are watched only when N >= 984\n"
    "  --access MODE         who may use the object: owner (the default):\n"
    "                        only the user running quillosim, with every\n"
    "                        right; or what other processes may do: all,\n"
    "                        write, read or none (on POSIX the owner keeps\n"
    "                        every right, so none is owner; on Windows the\n"
    "                        grant is everyone's, the user's own programs\n"
    "                        included)\n"
    "  --live                play a running connection: the statistics move\n"
    "                        every second, the plain commands connect and\n"
    "                        disconnect steer it, and ':' commands get real\n"
    "                        answers (:help lists them); needs the full size\n"
    "  --fill BYTE           first fill every byte with BYTE, 0..255 "
    "(default 0)\n"
    "  --image FILE          then copy FILE's bytes in from offset 0 (at "
    "most\n"
    "                        the object's size; a longer file is refused)\n"
    "  --set FIELD=VALUE     then set one IoArea field; repeatable, applied "
    "in\n"
    "                        order (fields below)\n"
    "  --answer TEXT         answer every ':' command with TEXT (1..600 "
    "bytes)\n"
    "  --answer-file FILE    answer with FILE's bytes (1..600 bytes, first "
    "not 0)\n"
    "  --no-answer           never answer\n"
    "                        (default answer: the command's own text, or\n"
    "                        with --live the live answer; of --live and\n"
    "                        these three the last given decides the answer)\n"
    "  --answer-delay MS     wait MS milliseconds before answering (default "
    "0)\n"
    "  --answer-byte-delay MS\n"
    "                        write the answer front to back, one byte every\n"
    "                        MS milliseconds, its zero byte last (default 0:\n"
    "                        all at once, its first byte last)\n"
    "  --log FILE            append every command taken up to FILE, one per "
    "line\n"
    "  --dump FILE           on stopping, write the object's bytes to FILE\n"
    "                        (POSIX: both files are created for you alone,\n"
    "                        mode 0600; a symbolic link, or a file that is\n"
    "                        not a regular one of yours, is refused)\n"
    "  --until-stdin-closes  also stop when standard input reaches its end\n"
    "                        (otherwise standard input is not read)\n"
    "  --help                print this help and exit\n"
    "  --version             print the version and exit\n"
    "\n"
    "Fields for --set (numbers in decimal, stored little-endian):\n";

// The help after the list of fields.
const char UsageTail[] =
    "With --live, the fields it keeps are written at start and every second,\n"
    "over what --fill, --image and --set put there.\n"
    "\n"
    "Stops on SIGTERM, SIGINT or SIGHUP (Windows: Ctrl+C or closing the "
    "console),\nand removes its object (POSIX). POSIX only: SIGUSR1 shrinks "
    "the object to\n0 bytes, SIGUSR2 restores its size and initial contents.\n"
    "Any error: a message on standard error and exit code 1.\n";

// What --set takes for a field of `kind`.
const char* ValuesOf(FieldKind kind) {
  switch (kind) {
    case FieldKind::U8:
      return "0..255";
    case FieldKind::U16:
      return "0..65535";
    case FieldKind::U32:
      return "0..4294967295";
    case FieldKind::I16:
      return "-32768..32767";
    case FieldKind::Version:
      return "0..65535 or MAJOR.MINOR (0..255 each)";
    case FieldKind::Text:
      break;
  }
  // Reached only for Text, which breaks out of the switch.
  return "text; a zero byte follows unless it fills the field";
}

// The fields of each kind in record order, as many to a line as fit, and
// what they take after the last of them, at ValuesColumn where there is room.
std::string FieldList() {
  constexpr std::size_t LineMax = 79;
  constexpr std::size_t ValuesColumn = 52;
  // Sets the order in which the groups appear in the help; within a group, fields keep
  // RecordFields order.
  constexpr FieldKind Kinds[] = {FieldKind::U32,     FieldKind::U16,
                                 FieldKind::Version, FieldKind::U8,
                                 FieldKind::I16,     FieldKind::Text};
  std::string list;
  for (const FieldKind kind : Kinds) {
    std::string line;
    for (const RecordField& field : RecordFields) {
      if (field.Kind != kind) continue;
      // Starts a new line when adding the next name would pass column 70 (LineMax - 9).
      if (!line.empty() && line.size() + 1 + field.Name.size() > LineMax - 9) {
        list += line + "\n";
        line.clear();
      }
      line += line.empty() ? "  " : " ";
      line += field.Name;
    }
    // Kinds that have no fields produce no line.
    if (line.empty()) continue;
    const std::string values = ValuesOf(kind);
    // A short values text starts at column 52; a long one is right-aligned to end at column 79.
    // "0..255" (6 characters) goes at 52, while the 51-character Text description goes at 28.
    std::size_t column = values.size() < LineMax - ValuesColumn
                             ? ValuesColumn
                             : LineMax - values.size();
    // Leaves at least two spaces after the last name.
    if (column < line.size() + 2) column = line.size() + 2;
    // If the values would run past column 79, the names keep their own line and the values go
    // alone on the next one, right-aligned.
    if (column + values.size() > LineMax) {
      list += line + "\n";
      line = "";
      column = LineMax - values.size();
    }
    // Pads with spaces up to the column; an emptied line becomes all padding.
    line.resize(column, ' ');
    list += line + values + "\n";
  }
  return list;
}

}  // namespace

// FieldList returns a std::string, so the array + string additions build a std::string.
std::string Usage() { return UsageHead + FieldList() + UsageTail; }

bool ParseOptions(int argc, const char* const* argv, Options& options,
                  std::string& error) {
  // Starts from the defaults so nothing from an earlier call carries over.
  options = Options();
  // Read once the object's size is known: --size may follow.
  std::string image_path;
  bool have_image = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // --help and --version return at once: arguments after them are not examined, but an earlier
    // argument that was refused has already returned false.
    if (option == "--help") {
      options.Help = true;
      return true;
    }
    if (option == "--version") {
      options.Version = true;
      return true;
    }
    if (!ParseOne(option, argc, argv, i, options, image_path, have_image,
                  error))
      return false;
  }
  // Checks that need the final size.
  if (options.Live && options.Size < IoAreaSize) {
    error = "--live: needs the whole record (--size " +
            std::to_string(IoAreaSize) + " or more)";
    return false;
  }
  // The image may be at most the final size; a longer file is refused after reading one byte past
  // that size.
  if (have_image && !ReadFileUpTo("--image", image_path, options.Size,
                                  "the object", options.Image, error))
    return false;
  for (const FieldWrite& write : options.Sets) {
    // For example, a 4-byte write at offset 980 with --size 982 ends at 984 and is refused.
    const std::size_t end = write.Offset + write.Bytes.size();
    if (end > options.Size) {
      error = "--set " + write.Argument + ": writes up to byte " +
              std::to_string(end) + ", past the object's size (" +
              std::to_string(options.Size) + ")";
      return false;
    }
  }
  return true;
}

}  // namespace sim
