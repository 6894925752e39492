// The whole console in-process: the fuzzer picks the access mode, the name the
// record is found under, what standard input holds and every byte of the
// record. The harness plays the manager: it answers a ":" command after a few
// polls. Whatever happens, the tool must end with exit code 0 and must never
// change a record byte outside CommandText and AnswerText; with read access
// or none it must change nothing at all.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "ioarea/io_area.h"
#include "ioarea/platform.h"
#include "tests/fake_system.h"

namespace {

constexpr IoField Command = QUILLOU_IO_FIELD(CommandText);
constexpr IoField Answer = QUILLOU_IO_FIELD(AnswerText);

struct Run {
  char* Record = nullptr;
  std::string Before;  // the record as the manager wrote it
  bool MayWrite = false;
  std::uint8_t PollsBeforeAnswer = 1;
  std::uint8_t AnswerByte = 'A';
  std::size_t Polls = 0;
  OsCalls Fake{};  // FakeSystem's entries, wrapped below
};

Run run;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool InField(std::size_t offset, IoField field) {
  return offset >= field.Offset && offset < field.Offset + field.Size;
}

// Called at every OS call, so a stray write is caught close to where it
// happened, not just at the end.
void CheckRecord() {
  for (std::size_t i = 0; i < IoAreaSize; ++i) {
    if (run.Record[i] == run.Before[i]) continue;
    Check(run.MayWrite && (InField(i, Command) || InField(i, Answer)));
  }
}

ConsoleStatus CheckedRead(char* buffer, std::size_t size, std::size_t& got) {
  CheckRecord();
  return run.Fake.ReadInput(buffer, size, got);
}

ConsoleStatus CheckedWrite(const char* bytes, std::size_t size) {
  CheckRecord();
  return run.Fake.WriteOutput(bytes, size);
}

bool CheckedUnmap(void* view, std::size_t length) {
  CheckRecord();
  return run.Fake.UnmapSection(view, length);
}

// The manager's side of a ":" command: after a few polls the first answer
// byte turns non-zero.
void AnsweringSleep(std::uint32_t milliseconds) {
  CheckRecord();
  Check(run.MayWrite);  // only a ":" command waits, and only with write access
  run.Fake.SleepMilliseconds(milliseconds);
  if (++run.Polls < run.PollsBeforeAnswer) return;
  run.Polls = 0;
  run.Record[Answer.Offset] = static_cast<char>(run.AnswerByte);
  run.Before[Answer.Offset] = static_cast<char>(run.AnswerByte);
}

std::vector<std::uint32_t> Rights(AccessMode mode) {
  switch (mode) {
    case AccessMode::All:
      return {FileMapAllAccess, FileMapWrite, FileMapRead};
    case AccessMode::Write:
      return {FileMapWrite, FileMapRead};
    case AccessMode::Read:
      return {FileMapRead};
    default:
      return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto mode = static_cast<AccessMode>(input.ConsumeIntegralInRange(0, 3));
  const bool global = input.ConsumeBool();
  const auto polls = input.ConsumeIntegralInRange<std::uint8_t>(1, 4);
  auto answer = input.ConsumeIntegral<std::uint8_t>();
  if (answer == 0) answer = 'A';
  const std::string typed = input.ConsumeRandomLengthString();
  const std::vector<std::uint8_t> bytes = input.ConsumeRemainingBytes<std::uint8_t>();

  // Exactly the record's size on the heap: any access past it is an
  // AddressSanitizer report.
  const std::unique_ptr<char[]> record(new char[IoAreaSize]);
  std::memset(record.get(), 0, IoAreaSize);
  if (!bytes.empty()) {
    std::memcpy(record.get(), bytes.data(),
                bytes.size() < IoAreaSize ? bytes.size() : IoAreaSize);
  }

  run = Run{};
  run.Record = record.get();
  run.Before.assign(record.get(), IoAreaSize);
  run.MayWrite = mode == AccessMode::Write || mode == AccessMode::All;
  run.PollsBeforeAnswer = polls;
  run.AnswerByte = answer;

  FakeSystem system;
  if (mode != AccessMode::None) {
    system.Sections.push_back(FakeSection{
        global ? "Global\\QUILLO_IO" : "QUILLO_IO", Rights(mode), record.get(),
        false});
  }
  system.Input = typed;
  run.Fake = Os;
  Os.ReadInput = CheckedRead;
  Os.WriteOutput = CheckedWrite;
  Os.UnmapSection = CheckedUnmap;
  Os.SleepMilliseconds = AnsweringSleep;

  const int exit_code = RunQuillou();
  CheckRecord();
  Check(exit_code == 0);
  Check(system.Err.empty());
  Check(system.OpenHandles == 0 && system.MappedViews == 0);
  return 0;
}
