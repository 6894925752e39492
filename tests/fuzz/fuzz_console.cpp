// The whole console in-process against a model of its loop. The fuzzer picks
// the access mode, the name the record is found under, what standard input
// holds and how it is cut into reads, every byte of the record, which console
// read or write fails, which part of the view faults and from when on, after
// how many polls the manager answers a ":" command (or that it never does),
// and the answer. The harness plays the manager.
//
// Checked for every input:
// - standard output is byte for byte what the model of the loop prints: the
//   start-up text, for each line the prompt, the line end after the read,
//   then nothing for a blank line, else the STAT report or its denial or its
//   error message, or the command's answer or its denial or error message,
//   and the loop's empty line; QUIT or the end of input ends it;
// - after a failed read: exactly what was printed before that read, the
//   failure report on standard error and exit code 1; after a failed write:
//   a prefix of what the model prints, nothing written after the failure,
//   the report and exit code 1; otherwise exit code 0 and nothing on
//   standard error;
// - no record byte outside CommandText and AnswerText ever changes, none at
//   all without write access, and at the end CommandText and AnswerText hold
//   what the model wrote there (bytes a faulting copy may or may not have
//   reached are not compared);
// - the view is released however the run ends.
//
// A manager that never answers would keep the tool waiting for ever; the
// harness's sleep gives up after PollBudget polls by throwing, as Ctrl+C
// would end the real tool, and the model says where the output stops then.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/line_input.h"
#include "ioarea/io_area.h"
#include "ioarea/platform.h"
#include "tests/fake_system.h"
#include "tests/fuzz/line_model.h"
#include "tests/fuzz/report_model.h"
#include "tests/record.h"

namespace {

// Offsets written out as numbers, independently of io_area.h.
constexpr std::size_t CommandOffset = 20;
constexpr std::size_t CommandEnd = 120;
constexpr std::size_t AnswerOffset = 384;
constexpr std::size_t AnswerSize = 600;
constexpr std::size_t RecordSize = 984;
constexpr std::size_t LongestCommand = 99;

// Sleeps per input before the harness gives up waiting for an answer.
constexpr std::size_t PollBudget = 32;
// Standard input is the typed text repeated, up to this many bytes: enough to
// fill the 64 KiB of held output with short lines.
constexpr std::size_t InputLimit = 8 * 1024;

const std::string End = "\r\n";
const std::string Denied = "The execution has been denied.\r\n";
const std::string ReadDenied = Denied + "You do not have READ access.\r\n";
const std::string WriteDenied = Denied + "You do not have WRITE access.\r\n";
const std::string TooLong =
    Denied + "The command is longer than 99 characters.\r\n";
const std::string ReadError =
    "An error has occurred.\r\nProbably you do not have READ access.\r\n";
const std::string WriteError =
    "An error has occurred.\r\nProbably you do not have WRITE access.\r\n";

// Thrown by the harness's sleep once PollBudget is spent. Nothing in the
// product catches it: it ends the run the way Ctrl+C ends a wait.
struct PollBudgetSpent {};

// Names the check that failed before the fuzzer reports the abort.
void Check(bool condition, const char* what, int line) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_console.cpp:%d: check failed: %s\n", line, what);
  std::abort();
}
#define CHECK(condition) Check((condition), #condition, __LINE__)

// A console failure the input asks for, with the message the report must
// carry (written out here, not taken from the product).
struct StatusMessage {
  ConsoleStatus Status;
  const char* Message;
};
const StatusMessage Statuses[] = {
    {ENOENT, "Datei nicht gefunden."},
    {EACCES, "Dateizugriff verweigert."},
    {ENOSPC, "Zu wenig Speicherplatz."},
    {EPIPE, "E/A-Fehler 32."},
    {EIO, "E/A-Fehler 5."},
};

// The part of the view that faults: the record lies across a page boundary
// at Split, and the page on one side of it is protected.
enum class Protection { None, ReadOnly, NoAccess };
enum class Trigger { AtStart, AtRead, AtSleep };

struct ViewFault {
  Protection Kind = Protection::None;
  bool Head = false;      // [0, Split) faults; else [Split, RecordSize)
  std::size_t Split = 0;  // 1..RecordSize-1
  Trigger When = Trigger::AtStart;
  std::size_t At = 0;  // the read or sleep (from 1) that switches it on

  bool Covers(std::size_t begin, std::size_t end) const {
    return Head ? begin < Split : end > Split;
  }
  bool Faults(bool active, std::size_t begin, std::size_t end,
              bool write) const {
    if (!active || Kind == Protection::None || !Covers(begin, end))
      return false;
    return write || Kind == Protection::NoAccess;
  }
  // The part of [begin, end) that is not protected (possibly empty).
  void Unprotected(std::size_t& begin, std::size_t& end) const {
    if (Head)
      begin = std::max(begin, Split);
    else
      end = std::min(end, Split);
  }
};

struct Plan {
  AccessMode Mode = AccessMode::None;
  bool Global = false;
  std::size_t Chunk = 0;  // bytes per read; what the reader asks for if larger
  // The read and the write (from 1) that fail; 0 for none. A write that
  // fails after a failed read is the flush before the report.
  std::size_t FailRead = 0;
  std::size_t FailWrite = 0;
  StatusMessage Failure{};
  ViewFault Fault;
  std::vector<std::uint8_t>
      Polls;           // per wait, cycled: polls before the answer; 0 never
  std::string Answer;  // the bytes the manager writes
  std::string Input;
  std::string Record;
};

enum class Ending { Normal, ReadFailure, BudgetSpent };

// What the model says the run does.
struct Expected {
  std::string Out;
  Ending Finish = Ending::Normal;
  std::vector<std::size_t> AnswerAtSleep;  // the sleeps the manager answers at
  std::string Record;                      // at the end of the run
  std::string Unknown;  // 1 for bytes not compared at the end
};

// The loop, step by step, written from what the user is told it does (the
// manual page and the README), not from the code.
class Model {
 public:
  explicit Model(const Plan& plan) : plan_(plan) {
    expected_.Record = plan.Record;
    expected_.Unknown.assign(RecordSize, '\0');
    fault_active_ = plan.Fault.Kind != Protection::None &&
                    plan.Fault.When == Trigger::AtStart;
  }

  Expected Run() {
    const auto* bytes =
        reinterpret_cast<const std::uint8_t*>(plan_.Input.data());
    const std::vector<ModelLine> lines = ModelLines(bytes, plan_.Input.size());
    Out() += StartupText(plan_.Mode);
    for (const ModelLine& line : lines) {
      Out() += "> ";
      if (!Reads(line.End)) return expected_;
      Out() += End;
      if (line.Blank) continue;
      const std::string lower = Lower(line.Text);
      if (lower == "stat") {
        Statistics();
      } else if (lower != "quit") {
        if (!Command(line.Text)) return expected_;
      }
      Out() += End;
      if (lower == "quit") return expected_;
    }
    // The read that finds the end of input, unless the last line (one with
    // no LF) found it already.
    Out() += "> ";
    if (!Reads(plan_.Input.size())) return expected_;
    Out() += End;
    return expected_;
  }

 private:
  std::string& Out() { return expected_.Out; }

  static std::string Lower(const std::string& text) {
    std::string lower = text;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
  }

  // The reads made while reading up to offset `last` of the input (a line's
  // LF, or the input's size): read j is made when the reader needs offset
  // min((j-1) * Chunk, size). False when one of them fails.
  bool Reads(std::size_t last) {
    const std::size_t size = plan_.Input.size();
    while (!at_end_) {
      const std::size_t at = std::min((next_read_ - 1) * plan_.Chunk, size);
      if (at > last) break;
      if (plan_.Fault.When == Trigger::AtRead && plan_.Fault.At == next_read_)
        fault_active_ = plan_.Fault.Kind != Protection::None;
      if (plan_.FailRead == next_read_) {
        expected_.Finish = Ending::ReadFailure;
        return false;
      }
      if (at == size) at_end_ = true;
      ++next_read_;
    }
    return true;
  }

  void Statistics() {
    if (plan_.Mode == AccessMode::None) {
      Out() += ReadDenied;
      return;
    }
    const auto* record =
        reinterpret_cast<const unsigned char*>(plan_.Record.data());
    for (const ReportModel::Row& row : ReportModel::Rows) {
      if (row.ValueKind != ReportModel::Kind::Empty &&
          plan_.Fault.Faults(fault_active_, row.Offset, row.Offset + row.Width,
                             false)) {
        Out() += ReadError;
        return;
      }
      Out() += ReportModel::ReportLine(row, record, '.') + End;
    }
  }

  // Writes `bytes` at `offset` unless the view faults there. A faulting copy
  // may have reached any of its bytes that are not protected.
  bool Write(std::size_t offset, const std::string& bytes) {
    const std::size_t end = offset + bytes.size();
    if (plan_.Fault.Faults(fault_active_, offset, end, true)) {
      std::size_t begin = offset;
      std::size_t reached = end;
      plan_.Fault.Unprotected(begin, reached);
      if (begin < reached)
        expected_.Unknown.replace(begin, reached - begin, reached - begin,
                                  '\1');
      return false;
    }
    expected_.Record.replace(offset, bytes.size(), bytes);
    expected_.Unknown.replace(offset, bytes.size(), bytes.size(), '\0');
    return true;
  }

  std::string AnswerText() const {
    const std::string area = expected_.Record.substr(AnswerOffset, AnswerSize);
    return area.substr(0, area.find('\0'));
  }

  // False when the run ends inside the command (the poll budget is spent).
  bool Command(const std::string& text) {
    if (plan_.Mode != AccessMode::Write && plan_.Mode != AccessMode::All) {
      Out() += WriteDenied;
      return true;
    }
    if (text.size() > LongestCommand) {
      Out() += TooLong;
      return true;
    }
    if (!Write(AnswerOffset, std::string(AnswerSize, '\0')) ||
        !Write(CommandOffset, text) ||
        !Write(CommandOffset + text.size(), std::string(1, '\0'))) {
      Out() += WriteError;
      return true;
    }
    if (text[0] == ':') {
      const std::uint8_t polls = plan_.Polls[waits_++ % plan_.Polls.size()];
      std::size_t slept = 0;
      for (;;) {
        if (plan_.Fault.Faults(fault_active_, AnswerOffset, AnswerOffset + 1,
                               false)) {
          Out() += WriteError;
          return true;
        }
        if (expected_.Record[AnswerOffset] != '\0') break;
        if (sleeps_ == PollBudget) {
          expected_.Finish = Ending::BudgetSpent;
          return false;
        }
        ++sleeps_;
        ++slept;
        if (plan_.Fault.When == Trigger::AtSleep && plan_.Fault.At == sleeps_)
          fault_active_ = plan_.Fault.Kind != Protection::None;
        if (polls != 0 && slept == polls) {
          // The manager writes through its own view, whatever the tool's
          // allows.
          expected_.AnswerAtSleep.push_back(sleeps_);
          expected_.Record.replace(AnswerOffset, plan_.Answer.size(),
                                   plan_.Answer);
        }
      }
    }
    if (plan_.Fault.Faults(fault_active_, AnswerOffset,
                           AnswerOffset + AnswerSize, false)) {
      Out() += WriteError;
      return true;
    }
    Out() += AnswerText() + End;
    return true;
  }

  const Plan& plan_;
  Expected expected_;
  bool fault_active_ = false;
  std::size_t next_read_ = 1;
  bool at_end_ = false;
  std::size_t sleeps_ = 0;
  std::size_t waits_ = 0;
};

// --- The run ---------------------------------------------------------------

// Two pages around the page boundary the record may be put across.
TestPages& Pages() {
  static TestPages pages(2);
  return pages;
}

struct Run {
  const Plan* Input = nullptr;
  const Expected* Want = nullptr;
  char* Record = nullptr;
  std::string Before;  // the record as the manager last wrote it
  bool MayWrite = false;
  bool FaultActive = false;
  std::size_t Reads = 0;
  std::size_t Sleeps = 0;
  std::size_t InputAt = 0;
  std::size_t AnswersGiven = 0;
  OsCalls Fake{};  // FakeSystem's entries, wrapped below
};

Run run;

std::size_t ProtectedPage() { return run.Input->Fault.Head ? 0 : 1; }

void ApplyFault() {
  const Protection kind = run.Input->Fault.Kind;
  if (kind == Protection::None) return;
  run.FaultActive = true;
  Pages().Protect(ProtectedPage(), kind == Protection::ReadOnly, false);
}

// Lets the harness itself read and write the record while a fault is on.
struct RecordOpen {
  RecordOpen() {
    if (run.FaultActive) Pages().Protect(ProtectedPage(), true, true);
  }
  ~RecordOpen() {
    if (run.FaultActive) {
      run.FaultActive = false;
      ApplyFault();
    }
  }
  RecordOpen(const RecordOpen&) = delete;
  RecordOpen& operator=(const RecordOpen&) = delete;
};

// True when the record's bytes [begin, end) are as the manager left them.
// Bytes the tool can neither read nor write cannot have changed, and are
// skipped, so that no check needs to lift the protection.
bool Unchanged(std::size_t begin, std::size_t end) {
  if (run.FaultActive && run.Input->Fault.Kind == Protection::NoAccess)
    run.Input->Fault.Unprotected(begin, end);
  return begin >= end ||
         std::memcmp(run.Record + begin, run.Before.data() + begin,
                     end - begin) == 0;
}

// Called at every OS call, so a stray write is caught close to where it
// happened, not just at the end: only CommandText and AnswerText may change,
// and only with write access.
void CheckRecord() {
  CHECK(Unchanged(0, CommandOffset) && Unchanged(CommandEnd, AnswerOffset));
  if (!run.MayWrite)
    CHECK(Unchanged(CommandOffset, CommandEnd) &&
          Unchanged(AnswerOffset, RecordSize));
}

// Standard input in chunks of the planned size; the planned read fails.
ConsoleStatus ScriptedRead(char* buffer, std::size_t size, std::size_t& got) {
  CheckRecord();
  got = 0;
  ++run.Reads;
  const Plan& plan = *run.Input;
  if (plan.Fault.When == Trigger::AtRead && plan.Fault.At == run.Reads)
    ApplyFault();
  if (plan.FailRead == run.Reads) return plan.Failure.Status;
  got = std::min({size, plan.Chunk, plan.Input.size() - run.InputAt});
  std::memcpy(buffer, plan.Input.data() + run.InputAt, got);
  run.InputAt += got;
  return 0;
}

ConsoleStatus CheckedWrite(const char* bytes, std::size_t size) {
  CheckRecord();
  return run.Fake.WriteOutput(bytes, size);
}

bool CheckedUnmap(void* view, std::size_t length) {
  CheckRecord();
  return run.Fake.UnmapSection(view, length);
}

// The manager's side of a ":" command: it answers at the sleeps the model
// chose, and the poll budget ends a wait that goes on. Once it has answered,
// it writes nothing more: the tool's re-read of the answer (a shorter sleep)
// agrees at once, and the model has no step for it.
void ManagerSleep(std::uint32_t milliseconds) {
  CheckRecord();
  if (milliseconds == AnswerSettleMilliseconds) {
    run.Fake.SleepMilliseconds(milliseconds);
    const RecordOpen open;
    CHECK(run.MayWrite);
    CHECK(run.Record[CommandOffset] == ':');
    CHECK(run.Record[AnswerOffset] != '\0');
    return;
  }
  CHECK(milliseconds == 100);
  run.Fake.SleepMilliseconds(milliseconds);
  if (++run.Sleeps > PollBudget) throw PollBudgetSpent{};
  const Plan& plan = *run.Input;
  if (plan.Fault.When == Trigger::AtSleep && plan.Fault.At == run.Sleeps)
    ApplyFault();
  const RecordOpen open;
  // Only a ":" command waits, only with write access, and only while the
  // answer area is empty.
  CHECK(run.MayWrite);
  CHECK(run.Record[CommandOffset] == ':');
  CHECK(run.Record[AnswerOffset] == '\0');
  const std::vector<std::size_t>& answers = run.Want->AnswerAtSleep;
  if (run.AnswersGiven < answers.size() &&
      answers[run.AnswersGiven] == run.Sleeps) {
    ++run.AnswersGiven;
    std::memcpy(run.Record + AnswerOffset, plan.Answer.data(),
                plan.Answer.size());
    run.Before.replace(AnswerOffset, plan.Answer.size(), plan.Answer);
  }
}

std::vector<AccessMode> Rights(AccessMode mode) {
  switch (mode) {
    case AccessMode::All:
      return {AccessMode::All, AccessMode::Write, AccessMode::Read};
    case AccessMode::Write:
      return {AccessMode::Write, AccessMode::Read};
    case AccessMode::Read:
      return {AccessMode::Read};
    default:
      return {};
  }
}

Plan ReadPlan(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Plan plan;
  plan.Mode = static_cast<AccessMode>(input.ConsumeIntegralInRange(0, 3));
  plan.Global = input.ConsumeBool();
  const auto chunk = input.ConsumeIntegral<std::uint8_t>();
  plan.Chunk = chunk == 0 ? sizeof(LineReader::Buffer) : chunk;

  const int console_faults =
      input.ConsumeIntegralInRange(0, 3);  // none, read, write, both
  const std::size_t fail_read =
      input.ConsumeIntegralInRange<std::size_t>(1, 40);
  const std::size_t fail_write =
      input.ConsumeIntegralInRange<std::size_t>(1, 40);
  if ((console_faults & 1) != 0) plan.FailRead = fail_read;
  if ((console_faults & 2) != 0) plan.FailWrite = fail_write;
  plan.Failure = Statuses[input.ConsumeIntegralInRange<std::size_t>(
      0, std::size(Statuses) - 1)];

  plan.Fault.Kind = static_cast<Protection>(input.ConsumeIntegralInRange(0, 2));
  plan.Fault.Head = input.ConsumeBool();
  plan.Fault.Split =
      input.ConsumeIntegralInRange<std::size_t>(1, RecordSize - 1);
  plan.Fault.When = static_cast<Trigger>(input.ConsumeIntegralInRange(0, 2));
  plan.Fault.At = input.ConsumeIntegralInRange<std::size_t>(1, 16);

  const std::size_t waits = input.ConsumeIntegralInRange<std::size_t>(1, 4);
  for (std::size_t i = 0; i < waits; ++i)
    plan.Polls.push_back(input.ConsumeIntegralInRange<std::uint8_t>(0, 8));
  const bool answer_fills_area = input.ConsumeBool();
  // 1 to 1024 copies of the typed text: long inputs are cheap to reach.
  const std::size_t repeat = std::size_t{1}
                             << input.ConsumeIntegralInRange(0, 10);

  const std::string typed = input.ConsumeRandomLengthString();
  for (std::size_t i = 0;
       i < repeat && plan.Input.size() + typed.size() <= InputLimit; ++i)
    plan.Input += typed;

  // The answer as the manager writes it: a zero byte ends it unless it fills
  // the whole area. One whose first byte is zero is no answer at all.
  plan.Answer = input.ConsumeRandomLengthString(AnswerSize);
  if (answer_fills_area)
    plan.Answer.resize(AnswerSize, 'a');
  else if (plan.Answer.size() < AnswerSize)
    plan.Answer.push_back('\0');

  plan.Record.assign(RecordSize, '\0');
  const std::string bytes = input.ConsumeRemainingBytesAsString();
  plan.Record.replace(0, std::min(bytes.size(), RecordSize), bytes, 0,
                      std::min(bytes.size(), RecordSize));
  return plan;
}

// "Exception EInOutError in Modul NAME bei XXXXXXXX.", the message, an empty
// line; NAME is the running program's and XXXXXXXX upper-case hex.
void CheckFailureReport(const std::string& err, const char* message) {
  const std::string head = "Exception EInOutError in Modul ";
  CHECK(err.compare(0, head.size(), head) == 0);
  const std::size_t at = err.find(" bei ", head.size());
  CHECK(at != std::string::npos && at > head.size());
  for (std::size_t i = head.size(); i < at; ++i)
    CHECK(err[i] != '/' && err[i] != ' ');
  const std::size_t hex = at + 5;
  for (std::size_t i = hex; i < hex + 8; ++i)
    CHECK(i < err.size() && ((err[i] >= '0' && err[i] <= '9') ||
                             (err[i] >= 'A' && err[i] <= 'F')));
  CHECK(err.substr(hex + 8) == ".\r\n" + std::string(message) + "\r\n\r\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const Plan plan = ReadPlan(data, size);
  const Expected want = Model(plan).Run();

  // Without a planned fault the record is exactly its size on the heap, so
  // any access past it is an AddressSanitizer report; with one it lies
  // across the two pages, the boundary at the planned offset.
  const std::unique_ptr<char[]> heap_record(new char[RecordSize]);
  char* record = plan.Fault.Kind == Protection::None
                     ? heap_record.get()
                     : Pages().Page(1) - plan.Fault.Split;
  std::memcpy(record, plan.Record.data(), RecordSize);

  run = Run{};
  run.Input = &plan;
  run.Want = &want;
  run.Record = record;
  run.Before = plan.Record;
  run.MayWrite = plan.Mode == AccessMode::Write || plan.Mode == AccessMode::All;

  FakeSystem system;
  if (plan.Mode != AccessMode::None) {
    system.Sections.push_back(
        FakeSection{plan.Global ? "Global\\QUILLO_IO" : "QUILLO_IO",
                    Rights(plan.Mode),
                    record,
                    false,
                    {}});
  }
  system.FailWrite = plan.FailWrite;
  system.FailStatus = plan.Failure.Status;
  run.Fake = Os;
  Os.ReadInput = ScriptedRead;
  Os.WriteOutput = CheckedWrite;
  Os.UnmapSection = CheckedUnmap;
  Os.SleepMilliseconds = ManagerSleep;

  if (plan.Fault.When == Trigger::AtStart) ApplyFault();
  int exit_code = -1;
  bool budget_spent = false;
  try {
    exit_code = RunQuillou();
  } catch (const PollBudgetSpent&) {
    budget_spent = true;
  }
  CheckRecord();
  if (run.FaultActive) {
    run.FaultActive = false;
    Pages().Protect(ProtectedPage(), true, true);
  }
  CHECK(system.OpenHandles == 0 && system.MappedViews == 0);

  const bool write_failed =
      plan.FailWrite != 0 && system.Writes >= plan.FailWrite;
  if (write_failed) {
    // The failed write's bytes and everything after them are lost.
    CHECK(exit_code == 1);
    CHECK(system.Writes == plan.FailWrite);
    CHECK(want.Out.compare(0, system.Out.size(), system.Out) == 0);
    CheckFailureReport(system.Err, plan.Failure.Message);
    return 0;
  }

  CHECK(system.Out == want.Out);
  switch (want.Finish) {
    case Ending::Normal:
      CHECK(!budget_spent && exit_code == 0 && system.Err.empty());
      break;
    case Ending::ReadFailure:
      CHECK(!budget_spent && exit_code == 1);
      CheckFailureReport(system.Err, plan.Failure.Message);
      break;
    case Ending::BudgetSpent:
      CHECK(budget_spent && system.Err.empty());
      break;
  }
  CHECK(run.AnswersGiven == want.AnswerAtSleep.size());
  std::string compared(record, RecordSize);
  for (std::size_t i = want.Unknown.find('\1'); i != std::string::npos;
       i = want.Unknown.find('\1', i + 1))
    compared[i] = want.Record[i];
  CHECK(compared == want.Record);
  return 0;
}
