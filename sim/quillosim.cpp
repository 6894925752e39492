// quillosim: a stand-in for the Quillo connection manager, for tests and
// demos only. It creates the shared memory object that QuilloU attaches to,
// fills it (fill byte, image file, single fields), prints "ready", and then
// takes up the commands QuilloU writes into CommandText, answering those that
// begin with ':' in AnswerText. Its options are in options.h. With --live it
// also plays a running connection (live.h) and lets the commands steer it.
//
// The exchange with its clients, and when a command counts as taken up, is
// sim/protocol.h.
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
#include "sim/object.h"
#include "sim/options.h"
#include "sim/process.h"
#include "sim/protocol.h"
#include "sim/sim_platform.h"

#ifndef QUILLOU_VERSION_TEXT
#error "QUILLOU_VERSION_TEXT must name the version"
#endif

namespace {

constexpr std::uint32_t PollIntervalMs = 2;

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

void LogCommand(const sim::CommandBytes& command) {
  if (g_log == nullptr) return;
  if (std::fwrite(command.Bytes, 1, command.Length, g_log) != command.Length ||
      std::fputc('\n', g_log) == EOF || std::fflush(g_log) != 0) {
    Fail("--log: writing the log failed: " + std::string(std::strerror(errno)));
  }
}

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
  if (!sim::SimOs.CatchSignals(error)) Fail(error);
  Options options;
  if (!sim::ParseOptions(argc, argv, options, error)) Fail(error);
  if (options.Help) {
    std::fputs(sim::Usage().c_str(), stdout);
    std::fflush(stdout);
    return std::ferror(stdout) != 0 ? 1 : 0;
  }
  // As quillostat's: LF on every system, as "ready" is written.
  if (options.Version) {
    static const char Version[] = "quillosim " QUILLOU_VERSION_TEXT "\n";
    if (!sim::WriteStandardOutput(Version, sizeof Version - 1, error))
      Fail(error);
    return 0;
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
    const std::uint64_t now = sim::SimOs.MonotonicMilliseconds();
    live = std::make_unique<sim::LiveConnection>(
        view, now, static_cast<std::uint32_t>(now ^ (now >> 32)));
    live->WriteAll();
  }
  sim::Manager manager(options, view, live.get(), LogCommand);
  manager.Reset();

  static const char Ready[] = "ready\n";
  if (!sim::WriteStandardOutput(Ready, sizeof Ready - 1, error)) Fail(error);

  bool shrunk = false;
  while (!sim::SimOs.StopRequested()) {
    if (options.UntilStdinCloses && sim::SimOs.StdinEnded(error)) {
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
      const std::uint64_t now = sim::SimOs.MonotonicMilliseconds();
      if (live) live->Advance(now);
      manager.Poll(now);
    }
    Os.SleepMilliseconds(PollIntervalMs);
  }

  if (!options.DumpPath.empty() && !shrunk) DumpObject(options, bytes);
  sim::RemoveObject();
  if (g_log != nullptr && std::fclose(g_log) != 0) {
    std::fprintf(stderr, "quillosim: --log: closing the log failed\n");
    return 1;
  }
  return 0;
}
