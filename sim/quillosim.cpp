// quillosim: a stand-in for the Quillo connection manager, for tests and
// demos only. It creates the shared memory object that QuilloU attaches to,
// fills it (fill byte, image file, single fields), prints "ready", and then
// takes up the commands QuilloU writes into CommandText, answering those that
// begin with ':' in AnswerText. Its options are in options.h. With --live it
// also plays a running connection (live.h) and lets the commands steer it.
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
#include <memory>
#include <string>
#include <vector>

#include "ioarea/io_area.h"
#include "sim/live.h"
#include "sim/options.h"
#include "sim/sim_platform.h"

namespace {

constexpr IoField CommandField = QUILLOU_IO_FIELD(CommandText);

constexpr std::uint32_t PollIntervalMs = 2;
constexpr std::uint64_t StableMs = 20;

using sim::AnswerMode;
using sim::FieldWrite;
using sim::Options;

std::FILE* g_log = nullptr;

[[noreturn]] void Fail(const std::string& message) {
  sim::RemoveObject();
  std::fprintf(stderr, "quillosim: %s\n", message.c_str());
  std::fflush(stderr);
  if (g_log != nullptr) std::fclose(g_log);
  std::exit(1);
}

// The contents at start, and again after a restore. Nobody relies on the
// order of these writes, so plain memory functions do. They are put together
// apart and copied in at once: a section taken over (Windows) has readers
// already, which must not see the fill byte between two records.
void WriteInitialContents(const Options& options, unsigned char* bytes) {
  std::vector<unsigned char> contents(options.Size, options.Fill);
  if (!options.Image.empty()) {
    std::memcpy(contents.data(), options.Image.data(), options.Image.size());
  }
  for (const FieldWrite& write : options.Sets) {
    std::memcpy(contents.data() + write.Offset, write.Bytes.data(),
                write.Bytes.size());
  }
  std::memcpy(bytes, contents.data(), contents.size());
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
  Options options;
  if (!sim::ParseOptions(argc, argv, options, error)) Fail(error);
  if (options.Help) {
    std::fputs(sim::UsageText, stdout);
    std::fflush(stdout);
    return std::ferror(stdout) != 0 ? 1 : 0;
  }

  if (!options.LogPath.empty()) {
    g_log = sim::OpenOutputFile(options.LogPath, true, error);
    if (g_log == nullptr) Fail("--log: " + error);
  }
  if (options.UntilStdinCloses && !sim::StartStdinWatch(error)) Fail(error);

  sim::Creation how = sim::Creation::New;
  if (!sim::CreateObject(options.Name, options.Size, options.Access, how,
                         error)) {
    Fail(error);
  }
  if (how == sim::Creation::TakenOver) {
    std::fprintf(stderr,
                 "quillosim: %s: took over the section that a stopped "
                 "manager left and a client still holds\n",
                 options.Name.c_str());
    std::fflush(stderr);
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
