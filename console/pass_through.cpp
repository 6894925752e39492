// Every other line: written into the view as a command for the manager, its
// answer read back and printed.
#include "console/console.h"
#include "console/output.h"
#include "ioarea/io_area.h"

namespace {

const char Denied[] = "The execution has been denied.";

// The exchange with the manager, in its fixed order. False when the view
// could not be read or written.
bool Exchange(void* view, const InputLine& line) {
  if (!PlaceCommand(view, line.Text, line.Size)) return false;
  char answer[AnswerField.Size];
  std::size_t size = 0;
  if (line.Text[0] == ':') {
    // No time-out: the manager answers every ":" command; Ctrl+C ends the
    // wait. Whatever is held is shown before the tool goes quiet.
    FlushOutput();
    if (AwaitAnswer(view, answer) != AnswerResult::Answered) return false;
    size = FieldTextLength(answer, sizeof(answer));
  } else if (!ReadTextField(view, AnswerField, answer, size)) {
    return false;
  }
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
  static_assert(MaxCommandLength == 99, "the message below names the limit");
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
