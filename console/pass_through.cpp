// Every other line: written into the view as a command for the manager, its
// answer read back and printed.
#include <cstring>

#include "console/console.h"
#include "console/output.h"
#include "ioarea/platform.h"

namespace {

constexpr IoField AnswerField = QUILLOU_IO_FIELD(AnswerText);
constexpr std::uint32_t AnswerPollMilliseconds = 100;

const char Denied[] = "The execution has been denied.";

char* At(void* view, IoField field) {
  return static_cast<char*>(view) + field.Offset;
}

// The exchange with the manager, in its fixed order. False when the view
// could not be read or written.
bool Exchange(void* view, const InputLine& line) {
  if (!PlaceCommand(view, line.Text, line.Size)) return false;
  char answer[sizeof(IoArea::AnswerText)];
  if (line.Text[0] == ':') {
    // No time-out: the manager answers every ":" command; Ctrl+C ends the
    // wait. Whatever is held is shown before the tool goes quiet.
    FlushOutput();
    for (;;) {
      char first = 0;
      if (!CopyFromView(&first, At(view, AnswerField), 1)) return false;
      if (first != '\0') break;
      Os.SleepMilliseconds(AnswerPollMilliseconds);
    }
    if (!ReadSettledAnswer(view, answer)) return false;
  } else if (!CopyFromView(answer, At(view, AnswerField), AnswerField.Size)) {
    return false;
  }
  const void* zero = std::memchr(answer, 0, sizeof(answer));
  const std::size_t size =
      zero != nullptr
          ? static_cast<std::size_t>(static_cast<const char*>(zero) - answer)
          : sizeof(answer);
  PutBytes(answer, size);
  PutLineEnd();
  return true;
}

}  // namespace

void PassCommand(AccessMode mode, void* view, const InputLine& line) {
  if (mode != AccessMode::Write && mode != AccessMode::All) {
    PutLine(Denied);
    PutLine("You do not have WRITE access.");
    return;
  }
  // Cutting the line would send the manager a command nobody typed.
  if (LineTooLong(line)) {
    PutLine(Denied);
    PutLine("The command is longer than 99 characters.");
    return;
  }
  if (!Exchange(view, line)) {
    PutLine("An error has occurred.");
    PutLine("Probably you do not have WRITE access.");
  }
}
