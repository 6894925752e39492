#include "ioarea/io_area.h"

#include <cstring>

#include "ioarea/platform.h"

std::size_t FieldTextLength(const void* bytes, std::size_t width) {
  const void* zero = std::memchr(bytes, 0, width);
  if (zero == nullptr) return width;
  return static_cast<std::size_t>(static_cast<const char*>(zero) -
                                  static_cast<const char*>(bytes));
}

bool ReadTextField(const void* view, IoField field, void* out,
                   std::size_t& length) {
  if (!CopyFromView(out, static_cast<const char*>(view) + field.Offset,
                    field.Size))
    return false;
  length = FieldTextLength(out, field.Size);
  return true;
}

const char* AccessModeName(AccessMode mode) {
  switch (mode) {
    case AccessMode::Read:
      return "READ";
    case AccessMode::Write:
      return "WRITE";
    case AccessMode::All:
      return "ALL";
    default:
      return "NONE";
  }
}

bool PlaceCommand(void* view, const char* command, std::size_t size) {
  // A manager may take the command up the moment its zero byte lands, and
  // answer at once: the answer area must be clear before that, never after.
  if (size > MaxCommandLength) return false;
  static const char zeros[AnswerField.Size] = {};
  const char terminator = '\0';
  char* const record = static_cast<char*>(view);
  return CopyToView(record + AnswerField.Offset, zeros, sizeof(zeros)) &&
         CopyToView(record + CommandField.Offset, command, size) &&
         CopyToView(record + CommandField.Offset + size, &terminator, 1);
}

namespace {

// The answer's text with its terminating zero byte, or all of AnswerText
// when it holds none: what is printed of it.
std::size_t AnswerTextSize(const char* answer) {
  const std::size_t length = FieldTextLength(answer, AnswerField.Size);
  return length < AnswerField.Size ? length + 1 : length;
}

}  // namespace

bool ReadSettledAnswer(const void* view, void* answer_bytes) {
  // Each disagreement between two reads means at least one byte landed in
  // between. A manager writing its answer front to back in one pass lands at
  // most one byte per position, the first already being there, so
  // MaxAnswerRereads re-reads follow any such pass whose bytes come less
  // than AnswerSettleMilliseconds apart; the bound only ends the reading of
  // an answer that never stops changing.
  constexpr std::size_t Size = sizeof(IoArea::AnswerText);
  char* const answer = static_cast<char*>(answer_bytes);
  const char* const source =
      static_cast<const char*>(view) + offsetof(IoArea, AnswerText);
  if (!CopyFromView(answer, source, Size)) return false;
  for (std::size_t rereads = 0; rereads < MaxAnswerRereads; ++rereads) {
    Os.SleepMilliseconds(AnswerSettleMilliseconds);
    char again[Size];
    if (!CopyFromView(again, source, Size)) return false;
    const std::size_t size = AnswerTextSize(answer);
    const bool agree =
        AnswerTextSize(again) == size && std::memcmp(again, answer, size) == 0;
    std::memcpy(answer, again, Size);
    if (agree) break;
  }
  return true;
}

AnswerResult AwaitAnswer(const void* view, void* answer,
                         std::optional<AnswerTimeOut> time_out) {
  const char* const first_byte =
      static_cast<const char*>(view) + AnswerField.Offset;
  const std::uint32_t started = time_out ? time_out->Clock() : 0;
  for (;;) {
    char first = 0;
    if (!CopyFromView(&first, first_byte, 1)) return AnswerResult::ViewFailed;
    if (first != '\0') break;
    std::uint32_t pause = AnswerPollMilliseconds;
    if (time_out) {
      // Unsigned differences stay right across the clock's wrap.
      const std::uint32_t elapsed = time_out->Clock() - started;
      if (elapsed >= time_out->Milliseconds) return AnswerResult::TimedOut;
      const std::uint32_t left = time_out->Milliseconds - elapsed;
      if (left < pause) pause = left;
    }
    Os.SleepMilliseconds(pause);
  }
  return ReadSettledAnswer(view, answer) ? AnswerResult::Answered
                                         : AnswerResult::ViewFailed;
}

void CloseIoArea(SectionHandle& handle, void*& view) {
  if (view != nullptr) Os.UnmapSection(view, IoAreaSize);
  if (handle != 0) Os.CloseSection(handle);
  view = nullptr;
  handle = 0;
}
