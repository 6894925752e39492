// The stand-in's side of the exchange with QuilloU and quillostat: when a
// command placed in CommandText counts as taken, and how its answer goes into
// AnswerText. quillosim.cpp polls a Manager every few milliseconds; its tests
// drive one over a plain record with a clock of their own.
//
// A command is pending when AnswerText[0] is zero, CommandText is not empty,
// and either it differs from the last command taken up or an answer was
// written since (so an identical command repeated is taken up again). It is
// taken up once the command bytes and AnswerText[0] == 0 have stayed
// unchanged for CommandStableMilliseconds, so the moment between a client
// clearing the answer and writing the new command is never mistaken for a
// command. The answer is written with its first byte last, so a reader never
// sees half of it; --answer-byte-delay writes it front to back instead, as a
// manager that writes it while forming it would.
//
// Every read and write of the record goes through volatile pointers: clients
// change its bytes at any time.
#ifndef QUILLOU_SIM_PROTOCOL_H_
#define QUILLOU_SIM_PROTOCOL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ioarea/io_area.h"
#include "sim/live.h"
#include "sim/options.h"

namespace sim {

// How long a pending command must stand still before it is taken up.
constexpr std::uint64_t CommandStableMilliseconds = 20;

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

Snapshot ReadSnapshot(const volatile unsigned char* view);

// Writes `answer` (1 to AnswerText's size bytes) through `store(index, byte)`:
// bytes 1..n-1, then the terminating zero (if it fits), then byte 0, so a
// reader that waits for the first byte never sees a partial answer.
template <typename Store>
void WriteAnswerWith(const std::vector<unsigned char>& answer, Store store) {
  for (std::size_t i = 1; i < answer.size(); ++i) store(i, answer[i]);
  if (answer.size() < AnswerField.Size) store(answer.size(), 0);
  std::atomic_thread_fence(std::memory_order_release);
  store(0, answer[0]);
}

// WriteAnswerWith into the record at `view`.
void WriteAnswer(volatile unsigned char* view,
                 const std::vector<unsigned char>& answer);

// The command-watching state.
class Manager {
 public:
  // Called with each command taken up, before it is carried out.
  using CommandSink = void (*)(const CommandBytes& command);

  // `live` is null unless --live was given; `on_taken` may be null.
  Manager(const Options& options, volatile unsigned char* view,
          LiveConnection* live, CommandSink on_taken)
      : options_(options), view_(view), live_(live), on_taken_(on_taken) {}

  // After the initial contents were written (at start, after a restore).
  void Reset() {
    last_taken_ = ReadSnapshot(view_).Command;
    answered_ = false;
    answer_due_ = false;
    have_seen_ = false;
  }

  // After a shrink: whatever was under way is dropped.
  void Suspend() { answer_due_ = false; }

  // One look at the record at `now` (milliseconds, from any start): takes up
  // a command that has stood still long enough, or writes (the next part of)
  // an answer that is due.
  void Poll(std::uint64_t now);

 private:
  // --answer-byte-delay: the next byte of the answer, front to back, once its
  // time has come; the zero byte after it (if it fits) comes last. True once
  // the whole answer is written.
  bool WriteNextAnswerByte(std::uint64_t now);

  void TakeUp(const CommandBytes& command, std::uint64_t now);

  const Options& options_;
  volatile unsigned char* view_;
  LiveConnection* live_;
  CommandSink on_taken_;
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

}  // namespace sim

#endif  // QUILLOU_SIM_PROTOCOL_H_
