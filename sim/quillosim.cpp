// quillosim: a stand-in for the Quillo connection manager, for tests and
// demos only. It creates the shared memory object that QuilloU attaches to,
// fills it (fill byte, image file, single fields), prints "ready", and then
// takes up the commands QuilloU writes into CommandText, answering those that
// begin with ':' in AnswerText. See usage below for the options. With --live
// it also plays a running connection (live.h) and lets the commands steer it.
//
// The command protocol (QuilloU's side): clear all of AnswerText, copy the
// command into CommandText, write a zero byte after it; for a ':' command,
// read AnswerText every 100 ms until its first byte is not zero.
//
// quillosim's side: poll every ~2 ms. A command is pending when AnswerText[0]
// is zero, CommandText is not empty, and either it differs from the last
// command taken up or quillosim answered and has since seen the answer
// cleared (so an identical command repeated is taken up again). It is taken
// up once the command bytes and AnswerText[0] == 0 have stayed unchanged for
// 20 ms, so the moment between QuilloU clearing the answer and writing the
// new command is never mistaken for a command. The answer is written with its
// first byte last, so QuilloU never sees half an answer; --answer-byte-delay
// writes it front to back instead, as a manager that writes it while forming
// it would.
//
// All reads and writes of the object after start go through volatile
// pointers: QuilloU changes the bytes at any time.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ioarea/io_area.h"
#include "sim/live.h"
#include "sim/sim_platform.h"

namespace {

constexpr IoField CommandField = QUILLOU_IO_FIELD(CommandText);
constexpr IoField AnswerField = QUILLOU_IO_FIELD(AnswerText);

constexpr std::uint32_t PollIntervalMs = 2;
constexpr std::uint64_t StableMs = 20;

enum class FieldKind : std::uint8_t { U8, U16, U32, I16, Version, Text };

struct FieldInfo {
  const char* Name;
  IoField Field;
  FieldKind Kind;
};

#define QUILLOSIM_FIELD(name, kind) \
  FieldInfo { #name, QUILLOU_IO_FIELD(name), FieldKind::kind }

constexpr FieldInfo Fields[] = {
    QUILLOSIM_FIELD(StructLength, U32),
    QUILLOSIM_FIELD(StructVersion, U16),
    QUILLOSIM_FIELD(ProgramVersion, Version),
    QUILLOSIM_FIELD(CommandText, Text),
    QUILLOSIM_FIELD(ProcessCounter, U32),
    QUILLOSIM_FIELD(DataVolumeTotal, U32),
    QUILLOSIM_FIELD(OnlineTimeTotal, U32),
    QUILLOSIM_FIELD(OnlineTimeCurrent, U32),
    QUILLOSIM_FIELD(OfflineTime, U32),
    QUILLOSIM_FIELD(UpSpeed, U32),
    QUILLOSIM_FIELD(DownSpeed, U32),
    QUILLOSIM_FIELD(NetworkModeCode, U8),
    QUILLOSIM_FIELD(SignalRaw, U8),
    QUILLOSIM_FIELD(SignalPercent, U8),
    QUILLOSIM_FIELD(SignalDbm, I16),
    QUILLOSIM_FIELD(NetworkName, Text),
    QUILLOSIM_FIELD(Plmn, Text),
    QUILLOSIM_FIELD(Lac, Text),
    QUILLOSIM_FIELD(CellId, Text),
    QUILLOSIM_FIELD(StatusMessage, Text),
    QUILLOSIM_FIELD(MiniMessage, Text),
    QUILLOSIM_FIELD(ErrorMessage, Text),
    QUILLOSIM_FIELD(AnswerText, Text),
};

#undef QUILLOSIM_FIELD

const char UsageText[] =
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
    "\n"
    "Fields for --set (numbers in decimal, stored little-endian):\n"
    "  StructLength ProcessCounter DataVolumeTotal OnlineTimeTotal\n"
    "  OnlineTimeCurrent OfflineTime UpSpeed DownSpeed   0..4294967295\n"
    "  StructVersion                                     0..65535\n"
    "  ProgramVersion                         0..65535 or MAJOR.MINOR "
    "(0..255 each)\n"
    "  NetworkModeCode SignalRaw SignalPercent           0..255\n"
    "  SignalDbm                                         -32768..32767\n"
    "  NetworkName Plmn Lac CellId StatusMessage MiniMessage ErrorMessage\n"
    "  CommandText AnswerText     text; a zero byte follows unless it fills "
    "the field\n"
    "With --live, the fields it keeps are written at start and every second,\n"
    "over what --fill, --image and --set put there.\n"
    "\n"
    "Stops on SIGTERM, SIGINT or SIGHUP (Windows: Ctrl+C or closing the "
    "console),\nand removes its object (POSIX). POSIX only: SIGUSR1 shrinks "
    "the object to\n0 bytes, SIGUSR2 restores its size and initial contents.\n"
    "Any error: a message on standard error and exit code 1.\n";

std::FILE* g_log = nullptr;

[[noreturn]] void Fail(const std::string& message) {
  sim::RemoveObject();
  std::fprintf(stderr, "quillosim: %s\n", message.c_str());
  std::fflush(stderr);
  if (g_log != nullptr) std::fclose(g_log);
  std::exit(1);
}

// Decimal digits only: no sign, no blanks, no base prefix.
bool ParseUnsigned(const std::string& text, std::uint64_t max,
                   std::uint64_t& value) {
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (digit > max || value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

std::uint64_t NumberOption(const std::string& option, const std::string& text,
                           std::uint64_t min, std::uint64_t max) {
  std::uint64_t value = 0;
  if (!ParseUnsigned(text, max, value) || value < min) {
    Fail(option + ": bad number '" + text + "' (expected " +
         std::to_string(min) + ".." + std::to_string(max) + ")");
  }
  return value;
}

// The file's bytes, at most `limit` of them: a longer file (or an endless
// one, such as a device) is refused, naming `what` it must fit in, without
// reading more than one byte past the limit.
std::vector<unsigned char> ReadFileUpTo(const std::string& option,
                                        const std::string& path,
                                        std::size_t limit,
                                        const std::string& what) {
  std::FILE* file = sim::OpenFile(path, "rb");
  if (file == nullptr) {
    Fail(option + ": cannot open '" + path + "': " + std::strerror(errno));
  }
  std::vector<unsigned char> bytes;
  unsigned char buffer[65536];
  // One byte past the limit is enough to know the file is too long.
  while (bytes.size() <= limit) {
    const std::size_t left = limit - bytes.size();
    const std::size_t want = left < sizeof buffer ? left + 1 : sizeof buffer;
    const std::size_t got = std::fread(buffer, 1, want, file);
    bytes.insert(bytes.end(), buffer, buffer + got);
    if (got < want) break;
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) Fail(option + ": cannot read '" + path + "'");
  if (bytes.size() > limit) {
    Fail(option + ": '" + path + "' holds more than fits in " + what + " (" +
         std::to_string(limit) + " bytes); it is not read further");
  }
  return bytes;
}

// One --set, encoded: the bytes to write at Offset.
struct FieldWrite {
  std::string Argument;
  std::size_t Offset;
  std::vector<unsigned char> Bytes;
};

void PutLittleEndian(std::vector<unsigned char>& bytes, std::uint64_t value,
                     std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    bytes.push_back(static_cast<unsigned char>((value >> (8 * i)) & 0xFF));
  }
}

FieldWrite ParseSet(const std::string& argument) {
  const std::size_t equals = argument.find('=');
  if (equals == std::string::npos) {
    Fail("--set: expected FIELD=VALUE, got '" + argument + "'");
  }
  const std::string name = argument.substr(0, equals);
  const std::string value = argument.substr(equals + 1);
  const FieldInfo* info = nullptr;
  for (const FieldInfo& candidate : Fields) {
    if (name == candidate.Name) info = &candidate;
  }
  if (info == nullptr) {
    Fail("--set: unknown field '" + name + "' (see --help)");
  }
  const std::string what = "--set " + name;
  FieldWrite write{argument, info->Field.Offset, {}};
  switch (info->Kind) {
    case FieldKind::U8:
    case FieldKind::U16:
    case FieldKind::U32: {
      const std::uint64_t max =
          (std::uint64_t{1} << (8 * info->Field.Size)) - 1;
      PutLittleEndian(write.Bytes, NumberOption(what, value, 0, max),
                      info->Field.Size);
      break;
    }
    case FieldKind::I16: {
      const bool negative = !value.empty() && value[0] == '-';
      std::uint64_t magnitude = 0;
      if (!ParseUnsigned(negative ? value.substr(1) : value,
                         negative ? 32768 : 32767, magnitude)) {
        Fail(what + ": bad number '" + value + "' (expected -32768..32767)");
      }
      const std::int64_t signed_value =
          negative ? -static_cast<std::int64_t>(magnitude)
                   : static_cast<std::int64_t>(magnitude);
      PutLittleEndian(write.Bytes,
                      static_cast<std::uint64_t>(signed_value) & 0xFFFF, 2);
      break;
    }
    case FieldKind::Version: {
      const std::size_t dot = value.find('.');
      std::uint64_t number = 0;
      if (dot == std::string::npos) {
        number = NumberOption(what, value, 0, 0xFFFF);
      } else {
        std::uint64_t major = 0;
        std::uint64_t minor = 0;
        if (!ParseUnsigned(value.substr(0, dot), 255, major) ||
            !ParseUnsigned(value.substr(dot + 1), 255, minor)) {
          Fail(what + ": bad version '" + value +
               "' (expected MAJOR.MINOR, each 0..255, or 0..65535)");
        }
        number = (major << 8) | minor;
      }
      PutLittleEndian(write.Bytes, number, 2);
      break;
    }
    case FieldKind::Text: {
      if (value.size() > info->Field.Size) {
        Fail(what + ": text of " + std::to_string(value.size()) +
             " bytes is longer than the field (" +
             std::to_string(info->Field.Size) + " bytes)");
      }
      write.Bytes.assign(value.begin(), value.end());
      if (value.size() < info->Field.Size) write.Bytes.push_back(0);
      break;
    }
  }
  return write;
}

enum class AnswerMode : std::uint8_t { Echo, Fixed, None, Live };

struct Options {
  std::string Name = "QUILLO_IO";
  std::size_t Size = IoAreaSize;
  // For the user alone: the commands written into the object may hold
  // passwords, and answers written into it reach the user's terminal.
  sim::OthersAccess Access = sim::OthersAccess::Owner;
  unsigned char Fill = 0;
  std::vector<unsigned char> Image;
  std::vector<FieldWrite> Sets;
  AnswerMode Answer = AnswerMode::Echo;
  std::vector<unsigned char> AnswerBytes;  // for AnswerMode::Fixed
  std::uint32_t AnswerDelayMs = 0;
  std::uint32_t AnswerByteDelayMs = 0;  // 0: the answer at once
  std::string LogPath;
  std::string DumpPath;
  bool UntilStdinCloses = false;
  bool Live = false;
};

void CheckAnswer(const std::string& what,
                 const std::vector<unsigned char>& bytes) {
  if (bytes.empty()) Fail(what + ": the answer is empty");
  if (bytes.size() > AnswerField.Size) {
    Fail(what + ": the answer has " + std::to_string(bytes.size()) +
         " bytes, more than AnswerText holds (" +
         std::to_string(AnswerField.Size) + ")");
  }
  if (bytes[0] == 0) {
    Fail(what +
         ": the answer begins with a zero byte, so it would read as "
         "empty");
  }
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  // Read once the object's size is known: --size may follow.
  std::string image_path;
  bool have_image = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(option + ": missing value");
      return argv[++i];
    };
    if (option == "--help") {
      std::fputs(UsageText, stdout);
      std::fflush(stdout);
      std::exit(std::ferror(stdout) != 0 ? 1 : 0);
    } else if (option == "--name") {
      options.Name = value();
      if (options.Name.empty()) Fail("--name: the name is empty");
    } else if (option == "--global") {
      options.Name = "Global\\QUILLO_IO";
    } else if (option == "--size") {
      options.Size = static_cast<std::size_t>(NumberOption(
          option, value(), 1, std::numeric_limits<std::size_t>::max()));
    } else if (option == "--access") {
      const std::string mode = value();
      if (mode == "owner") {
        options.Access = sim::OthersAccess::Owner;
      } else if (mode == "all") {
        options.Access = sim::OthersAccess::All;
      } else if (mode == "write") {
        options.Access = sim::OthersAccess::Write;
      } else if (mode == "read") {
        options.Access = sim::OthersAccess::Read;
      } else if (mode == "none") {
        options.Access = sim::OthersAccess::None;
      } else {
        Fail("--access: unknown mode '" + mode +
             "' (expected owner, all, write, read or none)");
      }
    } else if (option == "--live") {
      options.Live = true;
      options.Answer = AnswerMode::Live;
    } else if (option == "--fill") {
      options.Fill =
          static_cast<unsigned char>(NumberOption(option, value(), 0, 255));
    } else if (option == "--image") {
      image_path = value();
      have_image = true;
    } else if (option == "--set") {
      options.Sets.push_back(ParseSet(value()));
    } else if (option == "--answer") {
      const std::string text = value();
      options.AnswerBytes.assign(text.begin(), text.end());
      CheckAnswer(option, options.AnswerBytes);
      options.Answer = AnswerMode::Fixed;
    } else if (option == "--answer-file") {
      options.AnswerBytes =
          ReadFileUpTo(option, value(), AnswerField.Size, "AnswerText");
      CheckAnswer(option, options.AnswerBytes);
      options.Answer = AnswerMode::Fixed;
    } else if (option == "--no-answer") {
      options.Answer = AnswerMode::None;
    } else if (option == "--answer-delay") {
      options.AnswerDelayMs = static_cast<std::uint32_t>(NumberOption(
          option, value(), 0, std::numeric_limits<std::uint32_t>::max()));
    } else if (option == "--answer-byte-delay") {
      options.AnswerByteDelayMs = static_cast<std::uint32_t>(NumberOption(
          option, value(), 0, std::numeric_limits<std::uint32_t>::max()));
    } else if (option == "--log") {
      options.LogPath = value();
      if (options.LogPath.empty()) Fail("--log: the file name is empty");
    } else if (option == "--dump") {
      options.DumpPath = value();
      if (options.DumpPath.empty()) Fail("--dump: the file name is empty");
    } else if (option == "--until-stdin-closes") {
      options.UntilStdinCloses = true;
    } else {
      Fail("unknown option '" + option + "' (see --help)");
    }
  }
  // Checks that need the final size.
  if (options.Live && options.Size < IoAreaSize) {
    Fail("--live: needs the whole record (--size " +
         std::to_string(IoAreaSize) + " or more)");
  }
  if (have_image) {
    options.Image =
        ReadFileUpTo("--image", image_path, options.Size, "the object");
  }
  for (const FieldWrite& write : options.Sets) {
    const std::size_t end = write.Offset + write.Bytes.size();
    if (end > options.Size) {
      Fail("--set " + write.Argument + ": writes up to byte " +
           std::to_string(end) + ", past the object's size (" +
           std::to_string(options.Size) + ")");
    }
  }
  return options;
}

// The contents at start, and again after a restore. Nobody relies on the
// order of these writes, so plain memory functions do.
void WriteInitialContents(const Options& options, unsigned char* bytes) {
  std::memset(bytes, options.Fill, options.Size);
  if (!options.Image.empty()) {
    std::memcpy(bytes, options.Image.data(), options.Image.size());
  }
  for (const FieldWrite& write : options.Sets) {
    std::memcpy(bytes + write.Offset, write.Bytes.data(), write.Bytes.size());
  }
}

// CommandText as a reader sees it: up to the first zero byte, at most 100.
struct CommandBytes {
  unsigned char Bytes[sizeof(IoArea::CommandText)] = {};
  std::size_t Length = 0;

  bool operator==(const CommandBytes& other) const {
    return Length == other.Length &&
           std::memcmp(Bytes, other.Bytes, Length) == 0;
  }
};

// What one poll sees.
struct Snapshot {
  CommandBytes Command;
  bool AnswerEmpty = false;

  bool operator==(const Snapshot& other) const {
    return AnswerEmpty == other.AnswerEmpty && Command == other.Command;
  }
};

Snapshot ReadSnapshot(const volatile unsigned char* view) {
  Snapshot snapshot;
  snapshot.AnswerEmpty = view[AnswerField.Offset] == 0;
  std::atomic_thread_fence(std::memory_order_acquire);
  const volatile unsigned char* text = view + CommandField.Offset;
  while (snapshot.Command.Length < CommandField.Size) {
    const unsigned char byte = text[snapshot.Command.Length];
    if (byte == 0) break;
    snapshot.Command.Bytes[snapshot.Command.Length++] = byte;
  }
  return snapshot;
}

// Bytes 1..n-1, then the terminating zero (if it fits), then byte 0, so the
// reader never sees a partial answer.
void WriteAnswer(volatile unsigned char* view,
                 const std::vector<unsigned char>& answer) {
  volatile unsigned char* area = view + AnswerField.Offset;
  for (std::size_t i = 1; i < answer.size(); ++i) area[i] = answer[i];
  if (answer.size() < AnswerField.Size) area[answer.size()] = 0;
  std::atomic_thread_fence(std::memory_order_release);
  area[0] = answer[0];
}

void LogCommand(const CommandBytes& command) {
  if (g_log == nullptr) return;
  if (std::fwrite(command.Bytes, 1, command.Length, g_log) != command.Length ||
      std::fputc('\n', g_log) == EOF || std::fflush(g_log) != 0) {
    Fail("--log: writing the log failed: " + std::string(std::strerror(errno)));
  }
}

// The command-watching state.
class Manager {
 public:
  // `live` is null unless --live was given.
  Manager(const Options& options, volatile unsigned char* view,
          sim::LiveConnection* live)
      : options_(options), view_(view), live_(live) {}

  // After the initial contents were written (at start, after a restore).
  void Reset() {
    last_taken_ = ReadSnapshot(view_).Command;
    answered_ = false;
    answer_due_ = false;
    have_seen_ = false;
  }

  // After a shrink: whatever was under way is dropped.
  void Suspend() { answer_due_ = false; }

  void Poll(std::uint64_t now) {
    if (answer_due_) {
      if (now - answer_taken_at_ < options_.AnswerDelayMs) return;
      if (options_.AnswerByteDelayMs == 0) {
        WriteAnswer(view_, answer_);
      } else if (!WriteNextAnswerByte(now)) {
        return;
      }
      answer_due_ = false;
      answered_ = true;
      // A new stable window from here: the tool may clear the answer before
      // the next poll, and its next command must not be mistaken for this
      // one repeated.
      have_seen_ = false;
      return;
    }
    const Snapshot snapshot = ReadSnapshot(view_);
    if (!have_seen_ || !(snapshot == seen_)) {
      seen_ = snapshot;
      seen_since_ = now;
      have_seen_ = true;
    }
    const bool pending = snapshot.AnswerEmpty && snapshot.Command.Length > 0 &&
                         (!(snapshot.Command == last_taken_) || answered_);
    if (!pending || now - seen_since_ < StableMs) return;
    TakeUp(snapshot.Command, now);
  }

 private:
  // --answer-byte-delay: the next byte of the answer, front to back, once its
  // time has come; the zero byte after it (if it fits) comes last. True once
  // the whole answer is written.
  bool WriteNextAnswerByte(std::uint64_t now) {
    if (answer_bytes_written_ > 0 &&
        now - last_answer_byte_at_ < options_.AnswerByteDelayMs)
      return false;
    volatile unsigned char* area = view_ + AnswerField.Offset;
    const std::size_t i = answer_bytes_written_;
    area[i] = i < answer_.size() ? answer_[i] : 0;
    ++answer_bytes_written_;
    last_answer_byte_at_ = now;
    const std::size_t steps =
        answer_.size() + (answer_.size() < AnswerField.Size ? 1 : 0);
    return answer_bytes_written_ == steps;
  }

  void TakeUp(const CommandBytes& command, std::uint64_t now) {
    LogCommand(command);
    last_taken_ = command;
    answered_ = false;
    have_seen_ = false;
    const std::string text(command.Bytes, command.Bytes + command.Length);
    if (command.Bytes[0] != ':') {
      if (live_ != nullptr) live_->Command(text);
      return;
    }
    if (options_.Answer == AnswerMode::None) return;
    if (options_.Answer == AnswerMode::Echo) {
      answer_.assign(command.Bytes, command.Bytes + command.Length);
    } else if (options_.Answer == AnswerMode::Live) {
      const std::string answer = live_->Answer(text);
      answer_.assign(answer.begin(), answer.end());
    } else {
      answer_ = options_.AnswerBytes;
    }
    answer_due_ = true;
    answer_taken_at_ = now;
    answer_bytes_written_ = 0;
    Poll(now);  // answers at once when there is no delay
  }

  const Options& options_;
  volatile unsigned char* view_;
  sim::LiveConnection* live_;
  CommandBytes last_taken_;
  bool answered_ = false;
  // The last snapshot and since when the polls have seen it unchanged.
  Snapshot seen_;
  bool have_seen_ = false;
  std::uint64_t seen_since_ = 0;
  // An answer waiting for its delay.
  bool answer_due_ = false;
  std::uint64_t answer_taken_at_ = 0;
  std::vector<unsigned char> answer_;
  // --answer-byte-delay: how much of the answer is written, and when the
  // last byte was.
  std::size_t answer_bytes_written_ = 0;
  std::uint64_t last_answer_byte_at_ = 0;
};

}  // namespace

// Writes what the object holds now, so a test can see every byte the tool
// left behind.
static void DumpObject(const Options& options, const unsigned char* bytes) {
  std::string error;
  std::FILE* dump = sim::OpenOutputFile(options.DumpPath, false, error);
  if (dump == nullptr) Fail("--dump: " + error);
  if (std::fwrite(bytes, 1, options.Size, dump) != options.Size ||
      std::fclose(dump) != 0) {
    Fail("--dump: cannot write '" + options.DumpPath +
         "': " + std::strerror(errno));
  }
}

int main(int argc, char** argv) {
  // First: --help writes too, and may meet a file-size limit.
  std::string error;
  if (!sim::InitPlatform(error)) Fail(error);
  const Options options = ParseOptions(argc, argv);

  if (!options.LogPath.empty()) {
    g_log = sim::OpenOutputFile(options.LogPath, true, error);
    if (g_log == nullptr) Fail("--log: " + error);
  }
  if (options.UntilStdinCloses && !sim::StartStdinWatch(error)) Fail(error);

  if (!sim::CreateObject(options.Name, options.Size, options.Access, error)) {
    Fail(error);
  }
  unsigned char* bytes = sim::ObjectBytes();
  WriteInitialContents(options, bytes);
  volatile unsigned char* view = bytes;

  // Commands need the whole record; a shorter object is only held.
  const bool watch_commands = options.Size >= IoAreaSize;
  std::unique_ptr<sim::LiveConnection> live;
  if (options.Live) {
    const std::uint64_t now = sim::MonotonicMilliseconds();
    live = std::make_unique<sim::LiveConnection>(
        view, now, static_cast<std::uint32_t>(now ^ (now >> 32)));
    live->WriteAll();
  }
  Manager manager(options, view, live.get());
  manager.Reset();

  static const char Ready[] = "ready\n";
  if (!sim::WriteStandardOutput(Ready, sizeof Ready - 1, error)) Fail(error);

  bool shrunk = false;
  while (!sim::StopRequested()) {
    if (options.UntilStdinCloses && sim::StdinEnded(error)) {
      if (!error.empty()) Fail(error);
      break;
    }
    switch (sim::TakeSizeRequest()) {
      case sim::SizeRequest::Shrink:
        if (!sim::ShrinkObject(error)) Fail(error);
        shrunk = true;
        manager.Suspend();
        break;
      case sim::SizeRequest::Restore:
        if (!sim::RestoreObjectSize(error)) Fail(error);
        shrunk = false;
        WriteInitialContents(options, bytes);
        if (live) live->WriteAll();
        manager.Reset();
        break;
      case sim::SizeRequest::None:
        break;
    }
    if (watch_commands && !shrunk) {
      const std::uint64_t now = sim::MonotonicMilliseconds();
      if (live) live->Advance(now);
      manager.Poll(now);
    }
    sim::SleepMilliseconds(PollIntervalMs);
  }

  if (!options.DumpPath.empty() && !shrunk) DumpObject(options, bytes);
  sim::RemoveObject();
  if (g_log != nullptr && std::fclose(g_log) != 0) {
    std::fprintf(stderr, "quillosim: --log: closing the log failed\n");
    return 1;
  }
  return 0;
}
