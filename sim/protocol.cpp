#include "sim/protocol.h"

namespace sim {

namespace {

constexpr IoField CommandField = QUILLOU_IO_FIELD(CommandText);

}  // namespace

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

void WriteAnswer(volatile unsigned char* view,
                 const std::vector<unsigned char>& answer) {
  volatile unsigned char* area = view + AnswerField.Offset;
  WriteAnswerWith(
      answer, [area](std::size_t i, unsigned char byte) { area[i] = byte; });
}

void Manager::Poll(std::uint64_t now) {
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
  if (!pending || now - seen_since_ < CommandStableMilliseconds) return;
  TakeUp(snapshot.Command, now);
}

bool Manager::WriteNextAnswerByte(std::uint64_t now) {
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

void Manager::TakeUp(const CommandBytes& command, std::uint64_t now) {
  if (on_taken_ != nullptr) on_taken_(command);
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

}  // namespace sim
