// Standard input, one line at a time, in memory that does not grow with the
// line: only what the loop can use is kept.
#ifndef QUILLOU_CONSOLE_LINE_INPUT_H_
#define QUILLOU_CONSOLE_LINE_INPUT_H_

#include <cstddef>
#include <cstdint>

#include "ioarea/io_area.h"

// Lines longer than the record's command area takes are never passed on as
// commands, so no more than one byte past that is kept of any line: enough
// to tell a line that fits from one that does not.
constexpr std::size_t KeptLineBytes = MaxCommandLength + 1;

// The current line, without its line end.
struct InputLine {
  char Text[KeptLineBytes];  // the line's first bytes, exactly as typed
  std::size_t Size;          // bytes in Text; KeptLineBytes means "at least"
  bool Blank;                // holds only bytes 0..32 (blanks, control bytes)
};

inline bool LineTooLong(const InputLine& line) {
  return line.Size >= KeptLineBytes;
}

// A console is asked for at most this much per read: before Windows 8,
// console reads of 64 KB fail with ERROR_NOT_ENOUGH_MEMORY. Rust and libuv
// ask for 8 KiB too. Pipes and files are asked to fill the whole buffer.
constexpr std::size_t ConsoleReadBytes = std::size_t{8} * 1024;

// How long a console read that gave nothing (NothingRead) waits before it
// counts as the end of input: time for Ctrl+C's default handling, which runs
// in a thread of its own, to end the process first.
constexpr std::uint32_t ConsoleNothingReadPauseMs = 250;

struct LineReader {
  char Buffer[64 * 1024];
  std::size_t Begin;  // unread bytes are Buffer[Begin, End)
  std::size_t End;
  bool AtEnd;    // the input has reported its end
  bool Console;  // standard input is a console or terminal
};

// Starts reading from the beginning; asks Os whether standard input is a
// console.
void InitLineReader(LineReader& reader);

// Reads the next line: a line feed ends it; every carriage return is dropped
// (so CR LF ends a line too); byte 26 ends the line's text and the rest of
// that input line is skipped. A last line without a line end is still a line.
// Returns false only at the end of input, when no byte of a new line was read.
// A read that gives nothing without saying the input has ended (NothingRead)
// is read again from a pipe; from a console it is the end of input, after a
// pause of ConsoleNothingReadPauseMs. A failing read raises ConsoleFailure.
bool ReadLine(LineReader& reader, InputLine& line);

// True when a whole next line is already buffered, so reading it will not
// block.
bool CompleteLineWaiting(const LineReader& reader);

#endif  // QUILLOU_CONSOLE_LINE_INPUT_H_
