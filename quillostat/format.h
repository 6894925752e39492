// quillostat's output forms: one snapshot of the IO area as key=value lines,
// as one JSON object, or as Prometheus text, and the manager's answer to a
// command, all written into a caller's fixed buffer.
//
// Texts are the record's bytes up to the first zero byte (never past the
// field), decoded from the manager's code page to UTF-8. The key=value lines
// are shell assignments that give the exact texts, control characters
// included; every other form escapes or replaces control characters. On a
// terminal (OutputTarget) no form leaves a byte raw that the terminal could
// take for a control.
#ifndef QUILLOU_QUILLOSTAT_FORMAT_H_
#define QUILLOU_QUILLOSTAT_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ioarea/io_area.h"

enum class OutputForm : std::uint8_t {
  // key=value lines a POSIX shell can eval: each text in single quotes, a
  // quote in it written '\'', any other character as it is.
  KeyValue,
  Json,
  Prometheus
};

// Where the output goes, which decides what may reach it raw.
enum class OutputTarget : std::uint8_t {
  // A pipe or a file: the exact UTF-8, for programs.
  Exact,
  // A terminal that reads UTF-8, or a Windows console (which is handed
  // UTF-16): every character as it is but the control characters (C0, DEL,
  // C1), which each form escapes. key=value writes each run of them as
  // bash's $'...' escapes of their UTF-8 bytes.
  Utf8Terminal,
  // A terminal whose character set is not UTF-8 (the C locale, ISO-8859-15):
  // it would take the bytes 0x80-0x9F inside UTF-8 for C1 controls (0x9B
  // CSI, 0x9D OSC), so it gets ASCII alone, every other character escaped
  // as its form allows: key=value as $'...' escapes of its UTF-8 bytes, JSON
  // as \uXXXX, the --send answer as \xHH, \uHHHH or \UHHHHHHHH; Prometheus
  // label values, which have no such escape, get '?' instead.
  AsciiTerminal,
};

// Whether a locale name (language_TERRITORY.CODESET@modifier, as LC_ALL,
// LC_CTYPE or LANG give it) names UTF-8 as its character set: the codeset,
// case and punctuation aside as the C library compares it, is "utf8".
bool LocaleNameIsUtf8(const char* name);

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

// One snapshot of `record` (IoAreaSize bytes, a private copy) in `form`
// for `target`, ending with a line feed. Writes at most FormattedMax bytes
// into `out` and returns how many.
std::size_t FormatSnapshot(const unsigned char* record, OutputForm form,
                           OutputTarget target, AnsiDecoder decode, char* out);

// How many keys a snapshot's key=value lines and JSON object hold.
std::size_t SnapshotKeyCount();

// The size of FormatUtcTime's text: "YYYY-MM-DDTHH:MM:SSZ".
constexpr std::size_t UtcTimeSize = 20;

// `seconds` since 1970-01-01T00:00:00Z (negative before it) as an RFC 3339
// time in UTC to the second, in the proleptic Gregorian calendar. A time
// before year 0000 or after 9999, which four digits cannot show, is held at
// the first or last second of that range. Writes UtcTimeSize bytes.
void FormatUtcTime(std::int64_t seconds, char* out);

// The keys of a watch's own entries, which no field of the record may take:
// when a snapshot was taken, and whether the record could be read then.
constexpr std::string_view WatchTimeKey = "time";
constexpr std::string_view WatchUpKey = "up";

// One snapshot of a watch: FormatSnapshot's, led by the time it was taken
// (`utc_seconds`, as FormatUtcTime shows it) and up as true, as
// "time=...\nup=1\n" lines or the members "time":"...","up":true first.
// Prometheus has its own time stamps and its own up gauge: its snapshot is
// FormatSnapshot's alone.
std::size_t FormatWatchSnapshot(const unsigned char* record, OutputForm form,
                                OutputTarget target, AnsiDecoder decode,
                                std::int64_t utc_seconds, char* out);

// A watch's entry for a time no record could be read (the manager had
// ended): the time and up as false alone, "time=...\nup=0\n" or
// {"time":"...","up":false}, then a line feed; for Prometheus what
// FormatNoSnapshot gives. `out` holds at least FormattedMax bytes.
std::size_t FormatWatchGap(OutputForm form, std::int64_t utc_seconds,
                           char* out);

// One of a snapshot's keys (key=value's and JSON's), the names --get takes,
// resolved once: its place in the snapshot's order.
using SnapshotKey = std::uint8_t;
inline constexpr SnapshotKey NoSnapshotKey = 0xFF;

// The snapshot key named `key`, or NoSnapshotKey when there is none.
SnapshotKey FindSnapshotKey(std::string_view key);

// The snapshot's keys in their order, separated by ", ", cut to whole keys
// within `size` bytes; returns the size written into `out`.
std::size_t FormatSnapshotKeys(char* out, std::size_t size);

// The value of `key` (FindSnapshotKey) in `record` alone, then a line feed:
// a number or the mode name as key=value shows it, a text bare and on one
// line, escaped as FormatAnswer escapes. Writes at most FormattedMax bytes
// into `out` and returns how many; nothing for a key that is none.
std::size_t FormatValue(const unsigned char* record, SnapshotKey key,
                        OutputTarget target, AnsiDecoder decode, char* out);

// What a form prints when no snapshot could be taken: for Prometheus the
// quillo_up gauge at 0, so a scraper tells a missing manager from a stale
// file; nothing for the other forms. Returns the size written into `out`
// (at least FormattedMax bytes).
std::size_t FormatNoSnapshot(OutputForm form, char* out);

// Whether a watch in `form` sets its entries apart with an empty line (the
// line forms); JSON gives one object a line.
bool EntriesSetApart(OutputForm form);

// The answer text (up to its first zero byte, at most `size` bytes) on one
// line: a backslash as \\, a line feed, carriage return and tab as \n, \r
// and \t, any other control character as \xHH; for an AsciiTerminal also
// every character past ASCII, as \xHH, \uHHHH or \UHHHHHHHH. Then a line
// feed. `out` holds at least FormattedMax bytes.
std::size_t FormatAnswer(const unsigned char* answer, std::size_t size,
                         OutputTarget target, AnsiDecoder decode, char* out);

// The value of a number field of `record` (IoAreaSize bytes): unsigned
// kinds and Version as stored, I16 with its sign; 0 for a text.
std::int64_t FieldNumber(const unsigned char* record, const RecordField& field);

// One field's value for a person, without a line end, in the forms the
// other outputs use: a number as key=value writes it; a text escaped as the
// answer of --send is (FormatAnswer), so no character of it can drive the
// terminal. Writes at most FormattedMax bytes into `out`; returns how many.
std::size_t FormatFieldValue(const unsigned char* record,
                             const RecordField& field, OutputTarget target,
                             AnsiDecoder decode, char* out);

// Decodes the UTF-8 sequence at `bytes[0]` (`size` > 0 bytes left) into
// `code_point` and returns its length; an ill-formed one gives U+FFFD and
// the length of its longest well-formed beginning, at least 1, as Unicode
// recommends. Overlong forms, surrogates and values past U+10FFFF are
// ill-formed.
std::size_t DecodeUtf8(const unsigned char* bytes, std::size_t size,
                       char32_t& code_point);

#endif  // QUILLOU_QUILLOSTAT_FORMAT_H_
