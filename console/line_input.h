// Standard input, one line at a time, in memory that does not grow with the
// line: only what the loop can use is kept.
#ifndef QUILLOU_CONSOLE_LINE_INPUT_H_
#define QUILLOU_CONSOLE_LINE_INPUT_H_

#include <cstddef>

// Lines of this many bytes or more are too long to be passed on as commands,
// so no more than this is kept of any line.
constexpr std::size_t KeptLineBytes = 100;

// The current line, without its line end.
struct InputLine {
  char Text[KeptLineBytes];  // the line's first bytes, exactly as typed
  std::size_t Size;          // bytes in Text; KeptLineBytes means "at least"
  bool Blank;                // holds only bytes 0..32 (blanks, control bytes)
};

inline bool LineTooLong(const InputLine& line) {
  return line.Size >= KeptLineBytes;
}

struct LineReader {
  char Buffer[64 * 1024];
  std::size_t Begin;  // unread bytes are Buffer[Begin, End)
  std::size_t End;
  bool AtEnd;         // the input has reported its end
};

void InitLineReader(LineReader& reader);

// Reads the next line: a line feed ends it; every carriage return is dropped
// (so CR LF ends a line too); byte 26 ends the line's text and the rest of
// that input line is skipped. A last line without a line end is still a line.
// Returns false only at the end of input, when no byte of a new line was read.
// A failing read raises ConsoleFailure.
bool ReadLine(LineReader& reader, InputLine& line);

// True when a whole next line is already buffered, so reading it will not
// block.
bool CompleteLineWaiting(const LineReader& reader);

#endif  // QUILLOU_CONSOLE_LINE_INPUT_H_
