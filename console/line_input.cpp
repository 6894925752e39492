#include "console/line_input.h"

#include <cstring>

#include "console/output.h"
#include "ioarea/platform.h"

namespace {

constexpr char LineFeed = '\n';
constexpr char CarriageReturn = '\r';
constexpr char EndOfText = 26;

// Takes one byte of the line's text (carriage returns and bytes after an end
// of text mark never reach here).
void Keep(InputLine& line, char c) {
  if (static_cast<unsigned char>(c) > 32) line.Blank = false;
  if (line.Size < KeptLineBytes) line.Text[line.Size++] = c;
}

bool FillBuffer(LineReader& reader) {
  const std::size_t wanted =
      reader.Console ? ConsoleReadBytes : sizeof(reader.Buffer);
  std::size_t got = 0;
  ConsoleStatus status = Os.ReadInput(reader.Buffer, wanted, got);
  while (status == NothingRead) {
    if (reader.Console) {
      // Ctrl+C, or Ctrl+Z at the start of the line. Ctrl+C's default
      // handling ends the process from a thread of its own; acting at once
      // would race it with the end-of-input path (a line end, the release,
      // exit code 0). Still here after the pause: Ctrl+Z, the end of input.
      Os.SleepMilliseconds(ConsoleNothingReadPauseMs);
      got = 0;
      status = 0;
      break;
    }
    // A pipe's writer wrote 0 bytes; its end comes as an end, not as this.
    status = Os.ReadInput(reader.Buffer, wanted, got);
  }
  if (status != 0) RaiseConsoleFailure(status, false);
  reader.Begin = 0;
  reader.End = got;
  if (got == 0) reader.AtEnd = true;
  return got > 0;
}

}  // namespace

void InitLineReader(LineReader& reader) {
  reader.Begin = 0;
  reader.End = 0;
  reader.AtEnd = false;
  reader.Console = Os.InputIsConsole();
}

bool ReadLine(LineReader& reader, InputLine& line) {
  line.Size = 0;
  line.Blank = true;
  bool any_byte = false;
  bool text_ended = false;
  for (;;) {
    if (reader.Begin == reader.End) {
      if (reader.AtEnd || !FillBuffer(reader)) return any_byte;
    }
    const char* chunk = reader.Buffer + reader.Begin;
    const std::size_t available = reader.End - reader.Begin;
    const auto* line_feed =
        static_cast<const char*>(std::memchr(chunk, LineFeed, available));
    const std::size_t take = line_feed != nullptr
                                 ? static_cast<std::size_t>(line_feed - chunk)
                                 : available;
    any_byte = any_byte || take > 0 || line_feed != nullptr;
    // Once the text has ended, or the line is known to be a long non-blank
    // one, no later byte can change what is kept: skip to the line feed.
    if (!text_ended && !(LineTooLong(line) && !line.Blank)) {
      for (std::size_t i = 0; i < take; ++i) {
        const char c = chunk[i];
        if (c == CarriageReturn) continue;
        if (c == EndOfText) {
          text_ended = true;
          break;
        }
        Keep(line, c);
      }
    }
    if (line_feed != nullptr) {
      reader.Begin += take + 1;
      return true;
    }
    reader.Begin = reader.End;
  }
}

bool CompleteLineWaiting(const LineReader& reader) {
  return std::memchr(reader.Buffer + reader.Begin, LineFeed,
                     reader.End - reader.Begin) != nullptr;
}
