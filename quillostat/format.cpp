#include "quillostat/format.h"

#include <cstring>
#include <iterator>
#include <span>
#include <string_view>

#include "ioarea/number_forms.h"

namespace {

// Appends to a fixed buffer and never past it. FormattedMax is far above the
// longest output any record can give (the fuzz harness checks that), so the
// clamp is a last line of defence, not a way of shortening output.
struct Writer {
  explicit Writer(char* out) : Out(out) {}
  char* Out;
  std::size_t Size = 0;

  void Put(std::string_view text) {
    std::size_t n = text.size();
    if (n > FormattedMax - Size) n = FormattedMax - Size;
    std::memcpy(Out + Size, text.data(), n);
    Size += n;
  }
  void Put(char c) {
    if (Size < FormattedMax) Out[Size++] = c;
  }
  void PutUnsigned(std::uint32_t value) {
    char digits[NumberFormMax];
    Put(std::string_view(digits, FormatUnsigned(value, digits)));
  }
  void PutUnsigned64(std::uint64_t value) {
    char digits[20];
    std::size_t n = 0;
    do {
      digits[sizeof(digits) - 1 - n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    Put(std::string_view(digits + sizeof(digits) - n, n));
  }
  void PutSigned(std::int16_t value) {
    char digits[NumberFormMax];
    Put(std::string_view(digits, FormatSigned(value, digits)));
  }
  void PutVersion(std::uint16_t value) {
    char digits[NumberFormMax];
    Put(std::string_view(digits, FormatVersion(value, digits)));
  }
  // `digits` lower-case hex digits of `value`, the most significant first.
  void PutHex(std::uint32_t value, int digits) {
    constexpr char hex[] = "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
      Put(hex[(value >> shift) & 0xF]);
  }
  void PutUtf8(char32_t c) {
    char bytes[4];
    Put(std::string_view(bytes, EncodeUtf8(c, bytes)));
  }

  // A surrogate or a value past Unicode is no character: U+FFFD instead.
  static char32_t Valid(char32_t c) {
    const auto v = static_cast<std::uint32_t>(c);
    return (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF ? 0xFFFD : c;
  }
  // Writes the UTF-8 form of `c` (made Valid) into `bytes`; returns its
  // length, 1 to 4.
  static std::size_t EncodeUtf8(char32_t c, char* bytes) {
    const auto v = static_cast<std::uint32_t>(Valid(c));
    if (v < 0x80) {
      bytes[0] = static_cast<char>(v);
      return 1;
    }
    if (v < 0x800) {
      bytes[0] = static_cast<char>(0xC0 | (v >> 6));
      bytes[1] = static_cast<char>(0x80 | (v & 0x3F));
      return 2;
    }
    if (v < 0x10000) {
      bytes[0] = static_cast<char>(0xE0 | (v >> 12));
      bytes[1] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | (v & 0x3F));
      return 3;
    }
    bytes[0] = static_cast<char>(0xF0 | (v >> 18));
    bytes[1] = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (v & 0x3F));
    return 4;
  }
};

// C0 controls, DEL and the C1 controls: a terminal may act on any of them
// (C1 ones too, once they arrive as UTF-8).
bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// What a form escapes: the control characters, and where only ASCII may go
// (an AsciiTerminal), every character past it too.
bool IsEscaped(char32_t c, bool ascii_only) {
  return IsControl(c) || (ascii_only && c >= 0x80);
}

struct Escape {
  char32_t Character;
  std::string_view Text;
};

// The answer of --send and the texts of --get: a line of its own, escaped
// as C would.
constexpr Escape AnswerEscapes[] = {
    {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};
constexpr Escape JsonEscapes[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"},
                                  {'\r', "\\r"}, {'\t', "\\t"},  {'\b', "\\b"},
                                  {'\f', "\\f"}};
// A label value knows only these three escapes.
constexpr Escape PrometheusEscapes[] = {
    {'\\', "\\\\"}, {'"', "\\\""}, {'\n', "\\n"}};

// What each output form is made of (Forms, below the writers): its
// escapes, and how it writes a code point they do not name.
std::span<const Escape> EscapesOf(OutputForm form);
void PutCodePointOf(OutputForm form, Writer& w, std::uint32_t v,
                    bool ascii_only);

// One character of a text in `form` for `target`. Every form escapes the
// control characters wherever the output goes (key=value's shell words
// aside, PutShellWord); for an AsciiTerminal also every character past
// ASCII: the answer as \xHH, \uHHHH or \UHHHHHHHH of its code point, JSON
// as \uXXXX (a surrogate pair past U+FFFF), which keeps it valid JSON of the
// same value. A Prometheus label value has no escape for them and gets
// U+FFFD, or '?' where even that would not be ASCII.
void PutEscaped(Writer& w, char32_t c, OutputForm form, OutputTarget target) {
  for (const Escape& escape : EscapesOf(form)) {
    if (escape.Character == c) return w.Put(escape.Text);
  }
  const bool ascii_only = target == OutputTarget::AsciiTerminal;
  if (!IsEscaped(c, ascii_only)) return w.PutUtf8(c);
  const auto v = static_cast<std::uint32_t>(Writer::Valid(c));
  PutCodePointOf(form, w, v, ascii_only);
}

// The longest text: the answer area's.
constexpr std::size_t TextMax = sizeof(IoArea::AnswerText);

// The field's text, up to the first zero byte and never past `size`, decoded
// into `decoded` (TextMax code points); returns how many.
std::size_t DecodeText(const unsigned char* bytes, std::size_t size,
                       AnsiDecoder decode, char32_t* decoded) {
  size = FieldTextLength(bytes, size);
  if (size > TextMax) size = TextMax;
  const std::size_t n = decode(bytes, size, decoded);
  return n > size ? size : n;
}

void PutText(Writer& w, const unsigned char* bytes, std::size_t size,
             OutputForm form, OutputTarget target, AnsiDecoder decode) {
  char32_t decoded[TextMax];
  const std::size_t n = DecodeText(bytes, size, decode, decoded);
  for (std::size_t i = 0; i < n; ++i) PutEscaped(w, decoded[i], form, target);
}

// The text as one shell word that stands for exactly it: single-quoted, a
// quote as \' between quoted pieces (os-release style), so eval or . in any
// POSIX shell gives it back and runs nothing. On a terminal, each run of
// characters it must not get raw (IsEscaped: the control characters, and on
// an AsciiTerminal everything past ASCII) is written as $'...' with the \xHH
// escapes of their UTF-8 bytes (\n, \r and \t as such), as ls does: bash,
// ksh and zsh still read it back exactly, and the terminal never gets the
// raw byte.
void PutShellWord(Writer& w, const unsigned char* bytes, std::size_t size,
                  AnsiDecoder decode, OutputTarget target) {
  char32_t decoded[TextMax];
  const std::size_t n = DecodeText(bytes, size, decode, decoded);
  if (n == 0) return w.Put("''");
  const bool ascii_only = target == OutputTarget::AsciiTerminal;
  enum class Open : std::uint8_t { None, Quote, Dollar } open = Open::None;
  const auto enter = [&w, &open](Open wanted) {
    if (open == wanted) return;
    if (open != Open::None) w.Put('\'');
    if (wanted == Open::Quote) w.Put('\'');
    if (wanted == Open::Dollar) w.Put("$'");
    open = wanted;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t c = decoded[i];
    if (c == '\'') {
      enter(Open::None);
      w.Put("\\'");
    } else if (target == OutputTarget::Exact || !IsEscaped(c, ascii_only)) {
      enter(Open::Quote);
      w.PutUtf8(c);
    } else {
      enter(Open::Dollar);
      if (c == '\n') {
        w.Put("\\n");
      } else if (c == '\r') {
        w.Put("\\r");
      } else if (c == '\t') {
        w.Put("\\t");
      } else {
        char utf8[4];
        const std::size_t length = Writer::EncodeUtf8(c, utf8);
        for (std::size_t b = 0; b < length; ++b) {
          w.Put("\\x");
          w.PutHex(static_cast<unsigned char>(utf8[b]), 2);
        }
      }
    }
  }
  enter(Open::None);
}

// Where quillostat shows a field of the record. Every field is in key=value
// and JSON but the exchange's own (Nowhere); numbers are metrics, and texts
// that seldom change are labels of an info metric. The manager's messages
// change all the time, so they are in no metric at all (ValueOnly).
enum class Shown : std::uint8_t {
  Nowhere,
  ValueOnly,
  Metric,
  ManagerLabel,  // of quillo_info
  CellLabel,     // of quillo_cell_info
};

// How quillostat shows one field of the record: the entry of RecordFields
// with the same key (ViewOf), in any order.
struct FieldView {
  std::string_view Key;
  Shown In = Shown::ValueOnly;
  // For a Metric: its name after the quillo_ prefix, type and help. Its
  // sample is in a base unit, converted from the field's unit
  // (PutSample).
  std::string_view MetricName = {};
  std::string_view MetricType = {};
  std::string_view MetricHelp = {};
  // network_mode, the name of the code, follows the field.
  bool ModeNameAfter = false;
};

// Totals the manager sums up are counters (they only grow, until the manager
// starts afresh); everything else is a level at the moment of the snapshot.
// No name is another's with _total added: a scraper that speaks OpenMetrics
// names a counter's family without the suffix, and two families must not
// share a name.
constexpr FieldView FieldViews[] = {
    {.Key = "struct_length",
     .In = Shown::Metric,
     .MetricName = "struct_length_bytes",
     .MetricType = "gauge",
     .MetricHelp = "Length of the IO area record as the manager states it."},
    {.Key = "struct_version",
     .In = Shown::Metric,
     .MetricName = "struct_version",
     .MetricType = "gauge",
     .MetricHelp = "Layout version of the IO area record."},
    {.Key = "program_version", .In = Shown::ManagerLabel},
    {.Key = "command_text", .In = Shown::Nowhere},
    {.Key = "process_counter",
     .In = Shown::Metric,
     .MetricName = "process_ticks_total",
     .MetricType = "counter",
     .MetricHelp = "The manager's process counter, which grows while it runs."},
    {.Key = "data_volume_kbytes",
     .In = Shown::Metric,
     .MetricName = "data_volume_bytes_total",
     .MetricType = "counter",
     .MetricHelp = "Summed data volume in bytes (the manager counts kBytes, "
                   "taken here as 1024 bytes each)."},
    {.Key = "online_time_total_minutes",
     .In = Shown::Metric,
     .MetricName = "online_time_seconds_total",
     .MetricType = "counter",
     .MetricHelp =
         "Summed online time in seconds (the manager counts whole minutes)."},
    {.Key = "online_time_seconds",
     .In = Shown::Metric,
     .MetricName = "online_time_current_seconds",
     .MetricType = "gauge",
     .MetricHelp = "Online time of the current connection in seconds."},
    {.Key = "offline_time_seconds",
     .In = Shown::Metric,
     .MetricName = "offline_time_seconds",
     .MetricType = "gauge",
     .MetricHelp = "Current or last offline time in seconds."},
    {.Key = "up_speed_bytes_per_second",
     .In = Shown::Metric,
     .MetricName = "up_speed_bytes_per_second",
     .MetricType = "gauge",
     .MetricHelp = "Upload speed in bytes per second."},
    {.Key = "down_speed_bytes_per_second",
     .In = Shown::Metric,
     .MetricName = "down_speed_bytes_per_second",
     .MetricType = "gauge",
     .MetricHelp = "Download speed in bytes per second."},
    {.Key = "network_mode_code",
     .In = Shown::Metric,
     .MetricName = "network_mode_code",
     .MetricType = "gauge",
     .MetricHelp = "Operating mode: 1 GPRS, 2 UMTS, else unknown.",
     .ModeNameAfter = true},
    {.Key = "signal_raw",
     .In = Shown::Metric,
     .MetricName = "signal_raw",
     .MetricType = "gauge",
     .MetricHelp = "Signal strength on the manager's own scale."},
    {.Key = "signal_percent",
     .In = Shown::Metric,
     .MetricName = "signal_ratio",
     .MetricType = "gauge",
     .MetricHelp = "Signal strength as a fraction of full strength (the "
                   "manager's percent divided by 100)."},
    {.Key = "signal_dbm",
     .In = Shown::Metric,
     .MetricName = "signal_dbm",
     .MetricType = "gauge",
     .MetricHelp =
         "Signal strength in dBm (decibels relative to one milliwatt)."},
    {.Key = "network_name", .In = Shown::ManagerLabel},
    {.Key = "plmn", .In = Shown::ManagerLabel},
    // Changes with a hand-over to another cell, so apart from quillo_info.
    {.Key = "lac", .In = Shown::CellLabel},
    {.Key = "cell_id", .In = Shown::CellLabel},
    {.Key = "status_message"},
    {.Key = "mini_message"},
    {.Key = "error_message"},
    {.Key = "answer_text", .In = Shown::Nowhere},
};

// For each field of RecordFields, the index in FieldViews of its view,
// found by key at compile time; std::size(FieldViews) where none is.
constexpr auto ViewIndex = [] {
  std::array<std::size_t, std::size(RecordFields)> index{};
  for (std::size_t i = 0; i < std::size(RecordFields); ++i) {
    index[i] = std::size(FieldViews);
    for (std::size_t v = 0; v < std::size(FieldViews); ++v)
      if (FieldViews[v].Key == RecordFields[i].Key) index[i] = v;
  }
  return index;
}();

constexpr const FieldView& ViewOf(std::size_t field) {
  return FieldViews[ViewIndex[field]];
}

// One view for each field of the record, each naming a field, no key twice;
// a metric only for a number, a name only for a metric.
constexpr bool FieldViewsMatchRecord() {
  if (std::size(FieldViews) != std::size(RecordFields)) return false;
  for (std::size_t v = 0; v < std::size(FieldViews); ++v)
    for (std::size_t w = v + 1; w < std::size(FieldViews); ++w)
      if (FieldViews[v].Key == FieldViews[w].Key) return false;
  for (std::size_t i = 0; i < std::size(RecordFields); ++i) {
    if (ViewIndex[i] == std::size(FieldViews)) return false;
    const FieldView& view = ViewOf(i);
    const RecordField& field = RecordFields[i];
    const bool metric = view.In == Shown::Metric;
    if (metric && field.Kind == FieldKind::Text) return false;
    if (metric == view.MetricName.empty()) return false;
    if (view.ModeNameAfter && field.Kind != FieldKind::U8) return false;
  }
  return true;
}
static_assert(FieldViewsMatchRecord(),
              "FieldViews must show each field of RecordFields once");

std::uint32_t Unsigned(const unsigned char* record, IoField field) {
  std::uint32_t value = 0;
  for (std::size_t i = field.Size; i > 0; --i)
    value = value << 8 | record[field.Offset + i - 1];
  return value;
}

std::int16_t Signed16(const unsigned char* record, IoField field) {
  std::int16_t value = 0;
  std::memcpy(&value, record + field.Offset, sizeof(value));
  return value;
}

// The value of one field; texts in `form`'s escaping for `target`, without
// quotes.
void PutValue(Writer& w, const RecordField& field, const unsigned char* record,
              OutputForm form, OutputTarget target, AnsiDecoder decode) {
  switch (field.Kind) {
    case FieldKind::U32:
    case FieldKind::U16:
    case FieldKind::U8:
      return w.PutUnsigned(Unsigned(record, field.Where));
    case FieldKind::Version:
      return w.PutVersion(
          static_cast<std::uint16_t>(Unsigned(record, field.Where)));
    case FieldKind::I16:
      return w.PutSigned(Signed16(record, field.Where));
    case FieldKind::Text:
      if (form == OutputForm::KeyValue)
        return PutShellWord(w, record + field.Where.Offset, field.Where.Size,
                            decode, target);
      return PutText(w, record + field.Where.Offset, field.Where.Size, form,
                     target, decode);
  }
}

bool Quoted(FieldKind kind) {
  return kind == FieldKind::Version || kind == FieldKind::Text;
}

constexpr std::string_view ModeNameKey = "network_mode";

// Calls `put(key, field, mode_name)` for every key of key=value and JSON, in
// record order: `mode_name` is false for a field's own key, true for the
// name of the network mode after its code.
template <typename Put>
void ForEachKey(Put put) {
  for (std::size_t i = 0; i < std::size(RecordFields); ++i) {
    if (ViewOf(i).In == Shown::Nowhere) continue;
    put(RecordFields[i].Key, RecordFields[i], false);
    if (ViewOf(i).ModeNameAfter) put(ModeNameKey, RecordFields[i], true);
  }
}

// A watch's own entries never shadow a field's key.
constexpr bool WatchKeysAreNoFieldKeys() {
  for (const RecordField& field : RecordFields) {
    if (field.Key == WatchTimeKey || field.Key == WatchUpKey) return false;
  }
  return ModeNameKey != WatchTimeKey && ModeNameKey != WatchUpKey;
}
static_assert(WatchKeysAreNoFieldKeys(),
              "a watch's time and up keys must differ from every field's");

// What leads a watch's snapshot or stands for a gap in it.
struct WatchStamp {
  std::int64_t UtcSeconds;
  bool Up;
};

void PutTime(Writer& w, std::int64_t utc_seconds) {
  char text[UtcTimeSize];
  FormatUtcTime(utc_seconds, text);
  w.Put(std::string_view(text, sizeof(text)));
}

// The time and up as key=value lines; the time is digits, '-', ':', 'T' and
// 'Z' alone, so it needs no quotes.
void PutKeyValueStamp(Writer& w, const WatchStamp& stamp) {
  w.Put(WatchTimeKey);
  w.Put('=');
  PutTime(w, stamp.UtcSeconds);
  w.Put('\n');
  w.Put(WatchUpKey);
  w.Put(stamp.Up ? "=1\n" : "=0\n");
}

// The time and up as JSON members, without the braces.
void PutJsonStamp(Writer& w, const WatchStamp& stamp) {
  w.Put('"');
  w.Put(WatchTimeKey);
  w.Put("\":\"");
  PutTime(w, stamp.UtcSeconds);
  w.Put("\",\"");
  w.Put(WatchUpKey);
  w.Put(stamp.Up ? "\":true" : "\":false");
}

// Numbers, the version and the mode name need no quotes: digits, '.', '-'
// and letters only.
void PutKeyValue(Writer& w, const unsigned char* record, OutputTarget target,
                 AnsiDecoder decode, const WatchStamp* stamp = nullptr) {
  if (stamp != nullptr) PutKeyValueStamp(w, *stamp);
  ForEachKey(
      [&](std::string_view key, const RecordField& field, bool mode_name) {
        w.Put(key);
        w.Put('=');
        if (mode_name) {
          w.Put(NetworkModeName(Unsigned(record, field.Where)));
        } else {
          PutValue(w, field, record, OutputForm::KeyValue, target, decode);
        }
        w.Put('\n');
      });
}

void PutJson(Writer& w, const unsigned char* record, OutputTarget target,
             AnsiDecoder decode, const WatchStamp* stamp = nullptr) {
  char separator = '{';
  if (stamp != nullptr) {
    w.Put('{');
    PutJsonStamp(w, *stamp);
    separator = ',';
  }
  ForEachKey(
      [&](std::string_view key, const RecordField& field, bool mode_name) {
        w.Put(separator);
        separator = ',';
        w.Put('"');
        w.Put(key);
        w.Put("\":");
        if (mode_name) {
          w.Put('"');
          w.Put(NetworkModeName(Unsigned(record, field.Where)));
          w.Put('"');
          return;
        }
        const bool quoted = Quoted(field.Kind);
        if (quoted) w.Put('"');
        PutValue(w, field, record, OutputForm::Json, target, decode);
        if (quoted) w.Put('"');
      });
  w.Put("}\n");
}

// An info metric: stable identity as labels (the fields shown as `Labels`,
// named by their keys), the value always 1. Only texts that seldom change
// belong here; each new combination of label values starts a new series.
struct InfoMetric {
  std::string_view Name;  // after the quillo_ prefix
  std::string_view Help;
  Shown Labels;
};

const InfoMetric InfoMetrics[] = {
    {"info",
     "The manager's version and the network it uses; the value is always 1.",
     Shown::ManagerLabel},
    {"cell_info",
     "The cell the connection uses (its location area code and cell ID); "
     "the value is always 1.",
     Shown::CellLabel},
};

void PutFamilyHead(Writer& w, std::string_view name, std::string_view help,
                   std::string_view type) {
  w.Put("# HELP quillo_");
  w.Put(name);
  w.Put(' ');
  w.Put(help);
  w.Put("\n# TYPE quillo_");
  w.Put(name);
  w.Put(' ');
  w.Put(type);
  w.Put('\n');
}

void PutUp(Writer& w, bool up) {
  PutFamilyHead(w, "up",
                "1 when the IO area was read, 0 when it could not be read.",
                "gauge");
  w.Put(up ? "quillo_up 1\n" : "quillo_up 0\n");
}

// A sample in a base unit: kBytes (taken as 1024 bytes each) as bytes,
// minutes as seconds, a percent as a ratio; every other unit as stored.
// Samples are numbers: ASCII for every target.
void PutSample(Writer& w, const RecordField& field, const unsigned char* record,
               AnsiDecoder decode) {
  switch (field.Unit) {
    case FieldUnit::Kibibytes:
      return w.PutUnsigned64(std::uint64_t{Unsigned(record, field.Where)} *
                             1024u);
    case FieldUnit::Minutes:
      return w.PutUnsigned64(std::uint64_t{Unsigned(record, field.Where)} *
                             60u);
    case FieldUnit::Percent: {
      // Hundredths are thousandths times ten: 84 -> 0.84, 100 -> 1.
      char digits[NumberFormMax];
      return w.Put(std::string_view(
          digits,
          FormatSpeed(Unsigned(record, field.Where) * 10u, '.', digits)));
    }
    case FieldUnit::None:
    case FieldUnit::Bytes:
    case FieldUnit::Seconds:
    case FieldUnit::BytesPerSecond:
    case FieldUnit::Dbm:
      break;
  }
  PutValue(w, field, record, OutputForm::Prometheus, OutputTarget::Exact,
           decode);
}

void PutPrometheus(Writer& w, const unsigned char* record, OutputTarget target,
                   AnsiDecoder decode) {
  PutUp(w, true);
  for (std::size_t i = 0; i < std::size(RecordFields); ++i) {
    const FieldView& view = ViewOf(i);
    if (view.In != Shown::Metric) continue;
    PutFamilyHead(w, view.MetricName, view.MetricHelp, view.MetricType);
    w.Put("quillo_");
    w.Put(view.MetricName);
    w.Put(' ');
    PutSample(w, RecordFields[i], record, decode);
    w.Put('\n');
  }
  for (const InfoMetric& info : InfoMetrics) {
    PutFamilyHead(w, info.Name, info.Help, "gauge");
    w.Put("quillo_");
    w.Put(info.Name);
    char separator = '{';
    for (std::size_t i = 0; i < std::size(RecordFields); ++i) {
      if (ViewOf(i).In != info.Labels) continue;
      w.Put(separator);
      separator = ',';
      w.Put(RecordFields[i].Key);
      w.Put("=\"");
      PutValue(w, RecordFields[i], record, OutputForm::Prometheus, target,
               decode);
      w.Put('"');
    }
    w.Put("} 1\n");
  }
}

constexpr char32_t Windows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

std::size_t DecodeWindows1252(const unsigned char* bytes, std::size_t size,
                              char32_t* out) {
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char b = bytes[i];
    out[i] = b >= 0x80 && b < 0xA0 ? Windows1252High[b - 0x80] : char32_t{b};
  }
  return size;
}

namespace {

// ---- The output forms, as a table ---------------------------------------
//
// A form is a row: its escapes, how it writes a code point they do not name,
// how it writes a snapshot (a watch's entry with its stamp), a watch's gap
// and the answer to no snapshot at all, and whether a watch sets its
// entries apart with an empty line. A new form is its writers and a row.

void PutCodePointShell(Writer& w, std::uint32_t v, bool /*ascii_only*/) {
  if (v < 0x100) {
    w.Put("\\x");
    return w.PutHex(v, 2);
  }
  if (v < 0x10000) {
    w.Put("\\u");
    return w.PutHex(v, 4);
  }
  w.Put("\\U");
  w.PutHex(v, 8);
}

void PutCodePointJson(Writer& w, std::uint32_t v, bool /*ascii_only*/) {
  if (v < 0x10000) {
    w.Put("\\u");
    return w.PutHex(v, 4);
  }
  w.Put("\\u");
  w.PutHex(0xD800 + ((v - 0x10000) >> 10), 4);
  w.Put("\\u");
  w.PutHex(0xDC00 + ((v - 0x10000) & 0x3FF), 4);
}

// A label value has no escape for it: U+FFFD, or '?' where even that would
// not be ASCII.
void PutCodePointReplaced(Writer& w, std::uint32_t /*v*/, bool ascii_only) {
  if (ascii_only) return w.Put('?');
  w.Put("\xEF\xBF\xBD");
}

void PutKeyValueGap(Writer& w, const WatchStamp& stamp) {
  PutKeyValueStamp(w, stamp);
}

void PutJsonGap(Writer& w, const WatchStamp& stamp) {
  w.Put('{');
  PutJsonStamp(w, stamp);
  w.Put("}\n");
}

// A scrape reads one exposition, which a watch never makes (the mode table
// refuses --prometheus with --watch): its stamp is not written.
void PutPrometheusSnapshot(Writer& w, const unsigned char* record,
                           OutputTarget target, AnsiDecoder decode,
                           const WatchStamp* /*stamp*/) {
  PutPrometheus(w, record, target, decode);
}

void PutPrometheusGap(Writer& w, const WatchStamp& /*stamp*/) {
  PutUp(w, false);
}

// A scraper tells a missing manager from a stale file by quillo_up 0.
void PutPrometheusNothing(Writer& w) { PutUp(w, false); }

struct FormRow {
  OutputForm Form;
  std::span<const Escape> Escapes;
  void (*PutCodePoint)(Writer& w, std::uint32_t v, bool ascii_only);
  void (*PutSnapshot)(Writer& w, const unsigned char* record,
                      OutputTarget target, AnsiDecoder decode,
                      const WatchStamp* stamp);
  void (*PutGap)(Writer& w, const WatchStamp& stamp);
  // What it prints when no snapshot could be taken; null for nothing.
  void (*PutNothing)(Writer& w);
  // A watch's entries are set apart by an empty line.
  bool EntriesApart;
};

// In OutputForm's order. key=value texts are shell words (PutShellWord);
// its escapes serve the answer of --send, one line for a person or a log.
constexpr FormRow Forms[] = {
    {OutputForm::KeyValue, AnswerEscapes, PutCodePointShell, PutKeyValue,
     PutKeyValueGap, nullptr, true},
    {OutputForm::Json, JsonEscapes, PutCodePointJson, PutJson, PutJsonGap,
     nullptr, false},
    {OutputForm::Prometheus, PrometheusEscapes, PutCodePointReplaced,
     PutPrometheusSnapshot, PutPrometheusGap, PutPrometheusNothing, true},
};

constexpr bool FormsInOrder() {
  for (std::size_t i = 0; i < std::size(Forms); ++i)
    if (static_cast<std::size_t>(Forms[i].Form) != i) return false;
  return true;
}
static_assert(FormsInOrder(), "Forms must be in OutputForm's order");

const FormRow& FormOf(OutputForm form) {
  return Forms[static_cast<std::size_t>(form)];
}

std::span<const Escape> EscapesOf(OutputForm form) {
  return FormOf(form).Escapes;
}

void PutCodePointOf(OutputForm form, Writer& w, std::uint32_t v,
                    bool ascii_only) {
  FormOf(form).PutCodePoint(w, v, ascii_only);
}

}  // namespace

std::size_t FormatSnapshot(const unsigned char* record, OutputForm form,
                           OutputTarget target, AnsiDecoder decode, char* out) {
  Writer w(out);
  FormOf(form).PutSnapshot(w, record, target, decode, nullptr);
  return w.Size;
}

std::size_t SnapshotKeyCount() {
  std::size_t count = 0;
  ForEachKey([&count](std::string_view, const RecordField&, bool) { ++count; });
  return count;
}

std::size_t FormatWatchSnapshot(const unsigned char* record, OutputForm form,
                                OutputTarget target, AnsiDecoder decode,
                                std::int64_t utc_seconds, char* out) {
  const WatchStamp stamp{utc_seconds, true};
  Writer w(out);
  FormOf(form).PutSnapshot(w, record, target, decode, &stamp);
  return w.Size;
}

std::size_t FormatWatchGap(OutputForm form, std::int64_t utc_seconds,
                           char* out) {
  const WatchStamp stamp{utc_seconds, false};
  Writer w(out);
  FormOf(form).PutGap(w, stamp);
  return w.Size;
}

bool EntriesSetApart(OutputForm form) { return FormOf(form).EntriesApart; }

namespace {

// Days from 1970-01-01 to year-month-day of the proleptic Gregorian
// calendar, and back: the calendar repeats every 400 years (146097 days),
// and a year counted from March puts the leap day at its end.
struct CivilDate {
  std::int64_t Year;
  unsigned Month;  // 1-12
  unsigned Day;    // 1-31
};

CivilDate DateOfDays(std::int64_t days) {
  days += 719468;  // from 0000-03-01
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 +
                                day_of_era / 36524 - day_of_era / 146096) /
                               365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned month_from_march = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  const unsigned month =
      month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  const std::int64_t year =
      static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t FirstShownSecond = -62167219200;
constexpr std::int64_t LastShownSecond = 253402300799;

void PutDigits(char* out, std::uint64_t value, std::size_t count) {
  for (std::size_t i = count; i > 0; --i) {
    out[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

void FormatUtcTime(std::int64_t seconds, char* out) {
  if (seconds < FirstShownSecond) seconds = FirstShownSecond;
  if (seconds > LastShownSecond) seconds = LastShownSecond;
  // Floor division: a second before 1970 belongs to the day before.
  std::int64_t days = seconds / 86400;
  std::int64_t of_day = seconds % 86400;
  if (of_day < 0) {
    of_day += 86400;
    --days;
  }
  const CivilDate date = DateOfDays(days);
  const auto second = static_cast<std::uint64_t>(of_day);
  PutDigits(out, static_cast<std::uint64_t>(date.Year), 4);
  out[4] = '-';
  PutDigits(out + 5, date.Month, 2);
  out[7] = '-';
  PutDigits(out + 8, date.Day, 2);
  out[10] = 'T';
  PutDigits(out + 11, second / 3600, 2);
  out[13] = ':';
  PutDigits(out + 14, second / 60 % 60, 2);
  out[16] = ':';
  PutDigits(out + 17, second % 60, 2);
  out[19] = 'Z';
}

SnapshotKey FindSnapshotKey(std::string_view key) {
  SnapshotKey found = NoSnapshotKey;
  SnapshotKey place = 0;
  ForEachKey([&](std::string_view each, const RecordField&, bool) {
    if (each == key && found == NoSnapshotKey) found = place;
    ++place;
  });
  return found;
}

std::size_t FormatSnapshotKeys(char* out, std::size_t size) {
  std::size_t at = 0;
  bool full = false;
  ForEachKey([&](std::string_view key, const RecordField&, bool) {
    const std::string_view separator = at == 0 ? "" : ", ";
    if (full || separator.size() + key.size() > size - at) {
      full = true;
      return;
    }
    std::memcpy(out + at, separator.data(), separator.size());
    at += separator.size();
    std::memcpy(out + at, key.data(), key.size());
    at += key.size();
  });
  return at;
}

std::size_t FormatValue(const unsigned char* record, SnapshotKey key,
                        OutputTarget target, AnsiDecoder decode, char* out) {
  Writer w(out);
  SnapshotKey place = 0;
  ForEachKey([&](std::string_view, const RecordField& field, bool mode_name) {
    if (place++ != key) return;
    if (mode_name) {
      w.Put(NetworkModeName(Unsigned(record, field.Where)));
    } else if (field.Kind == FieldKind::Text) {
      // One line whatever the text holds: the answer's escapes.
      PutText(w, record + field.Where.Offset, field.Where.Size,
              OutputForm::KeyValue, target, decode);
    } else {
      PutValue(w, field, record, OutputForm::KeyValue, target, decode);
    }
    w.Put('\n');
  });
  return w.Size;
}

std::size_t FormatNoSnapshot(OutputForm form, char* out) {
  Writer w(out);
  if (FormOf(form).PutNothing != nullptr) FormOf(form).PutNothing(w);
  return w.Size;
}

std::size_t FormatAnswer(const unsigned char* answer, std::size_t size,
                         OutputTarget target, AnsiDecoder decode, char* out) {
  Writer w(out);
  PutText(w, answer, size, OutputForm::KeyValue, target, decode);
  w.Put('\n');
  return w.Size;
}

std::int64_t FieldNumber(const unsigned char* record,
                         const RecordField& field) {
  switch (field.Kind) {
    case FieldKind::U32:
    case FieldKind::U16:
    case FieldKind::U8:
    case FieldKind::Version:
      return Unsigned(record, field.Where);
    case FieldKind::I16:
      return Signed16(record, field.Where);
    case FieldKind::Text:
      break;
  }
  return 0;
}

std::size_t FormatFieldValue(const unsigned char* record,
                             const RecordField& field, OutputTarget target,
                             AnsiDecoder decode, char* out) {
  Writer w(out);
  if (field.Kind == FieldKind::Text) {
    PutText(w, record + field.Where.Offset, field.Where.Size,
            OutputForm::KeyValue, target, decode);
  } else {
    PutValue(w, field, record, OutputForm::KeyValue, target, decode);
  }
  return w.Size;
}

bool LocaleNameIsUtf8(const char* name) {
  // The codeset follows the first '.', unless the modifier began before it.
  const char* codeset = std::strpbrk(name, ".@");
  if (codeset == nullptr || *codeset != '.') return false;
  // "UTF-8", "utf8", "UTF8": letters and digits only, in lower case.
  constexpr std::string_view Wanted = "utf8";
  std::size_t matched = 0;
  for (const char* p = codeset + 1; *p != '\0' && *p != '@'; ++p) {
    char c = *p;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letter_or_digit) continue;
    if (matched == Wanted.size() || c != Wanted[matched]) return false;
    ++matched;
  }
  return matched == Wanted.size();
}

std::size_t DecodeUtf8(const unsigned char* bytes, std::size_t size,
                       char32_t& code_point) {
  constexpr char32_t Replacement = 0xFFFD;
  const unsigned char lead = bytes[0];
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t value = 0;
  // The second byte's range depends on the lead: it rules out overlong
  // forms, surrogates and code points above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    code_point = Replacement;
    return 1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= size || bytes[i] < low || bytes[i] > high) {
      code_point = Replacement;
      return i;
    }
    value = (value << 6) | (bytes[i] & 0x3Fu);
    low = 0x80;
    high = 0xBF;
  }
  code_point = value;
  return length;
}
