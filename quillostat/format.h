// quillostat's output forms: one snapshot of the IO area as key=value lines,
// as one JSON object, or as Prometheus text, and the manager's answer to a
// command, all written into a caller's fixed buffer.
//
// Texts are the record's bytes up to the first zero byte (never past the
// field), decoded from the manager's code page to UTF-8. The key=value lines
// are shell assignments that give the exact texts, control characters
// included; every other form escapes or replaces control characters, so no
// byte from the manager reaches a terminal raw.
#ifndef QUILLOU_QUILLOSTAT_FORMAT_H_
#define QUILLOU_QUILLOSTAT_FORMAT_H_

#include <cstddef>
#include <cstdint>

#include "ioarea/io_area.h"

enum class OutputForm : std::uint8_t {
  // key=value lines a POSIX shell can eval: each text in single quotes, a
  // quote in it written '\'', any other character as it is.
  KeyValue,
  // The same lines for a person at a terminal: each run of control
  // characters in a text as bash's $'...' escapes of its UTF-8 bytes instead.
  KeyValueTerminal,
  Json,
  Prometheus
};

// Decodes `size` bytes of a code page into code points, one or more bytes
// per code point; writes at most `size` code points and returns how many.
using AnsiDecoder = std::size_t (*)(const unsigned char* bytes,
                                    std::size_t size, char32_t* out);

// Windows-1252. The five bytes it leaves undefined (0x81, 0x8D, 0x8F, 0x90,
// 0x9D) become the C1 control of the same value, as Windows decodes them.
std::size_t DecodeWindows1252(const unsigned char* bytes, std::size_t size,
                              char32_t* out);

// Enough for any record in any form, and for any answer.
constexpr std::size_t FormattedMax = 8192;

// One snapshot of `record` (IoAreaSize bytes, a private copy) in `form`,
// ending with a line feed. Writes at most FormattedMax bytes into `out` and
// returns how many.
std::size_t FormatSnapshot(const unsigned char* record, OutputForm form,
                           AnsiDecoder decode, char* out);

// What a form prints when no snapshot could be taken: for Prometheus the
// quillo_up gauge at 0, so a scraper tells a missing manager from a stale
// file; nothing for the other forms. Returns the size written into `out`
// (at least FormattedMax bytes).
std::size_t FormatNoSnapshot(OutputForm form, char* out);

// The answer text as key=value values are written (up to its first zero
// byte, at most `size` bytes, escaped), then a line feed. `out` holds at
// least FormattedMax bytes.
std::size_t FormatAnswer(const unsigned char* answer, std::size_t size,
                         AnsiDecoder decode, char* out);

#endif  // QUILLOU_QUILLOSTAT_FORMAT_H_
