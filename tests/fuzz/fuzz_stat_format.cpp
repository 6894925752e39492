// quillostat's formatter on arbitrary records: in every form the output must
// be valid UTF-8 with no control character but the line feeds of its own
// syntax (the key=value form for programs: no zero byte, any other control
// inside its quotes); the key=value forms one shell assignment per field, the
// terminal's one line each, the JSON form one valid JSON object, the
// Prometheus form lines each of which parses. The answer form likewise. Each
// form for each target; for a terminal that does not read UTF-8, ASCII only.
// Nothing may reach the end of the fixed buffer.
//
// Input: the record's bytes (missing ones are zero).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "ioarea/io_area.h"
#include "quillostat/format.h"
#include "tests/fuzz/record_input.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Valid UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF), and
// no code point that is a control, except LF where `line_feeds` allows it,
// and any but NUL where `controls` does.
void CheckText(std::string_view text, bool line_feeds, bool controls = false) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t c = 0;
    std::size_t n = 0;
    if (b < 0x80) {
      c = b;
      n = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      c = b & 0x1Fu;
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      c = b & 0x0Fu;
      n = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      c = b & 0x07u;
      n = 4;
    } else {
      Check(false);
    }
    Check(i + n <= text.size());
    for (std::size_t k = 1; k < n; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      Check((cont & 0xC0) == 0x80);
      c = c << 6 | (cont & 0x3Fu);
    }
    Check(!(n == 3 && c < 0x800) && !(n == 4 && (c < 0x10000 || c > 0x10FFFF)));
    Check(c < 0xD800 || c > 0xDFFF);
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    Check(c != 0);
    Check(!control || controls || (line_feeds && c == '\n'));
    i += n;
  }
}

// What a terminal whose character set is not UTF-8 gets: no byte past ASCII.
void CheckAscii(std::string_view text) {
  for (const char c : text) Check(static_cast<unsigned char>(c) < 0x80);
}

// --- JSON: the grammar of RFC 8259, for the values this output can hold ----
struct Json {
  std::string_view Text;
  std::size_t At = 0;
  bool More() const { return At < Text.size(); }
  char Peek() const { return More() ? Text[At] : '\0'; }
  void Expect(char c) {
    Check(Peek() == c);
    ++At;
  }
  void String() {
    Expect('"');
    for (;;) {
      Check(More());
      const auto c = static_cast<unsigned char>(Text[At++]);
      if (c == '"') return;
      Check(c >= 0x20);
      if (c != '\\') continue;
      Check(More());
      const char e = Text[At++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          Check(More());
          const char h = Text[At++];
          Check((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') ||
                (h >= 'A' && h <= 'F'));
        }
      } else {
        Check(std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos);
      }
    }
  }
  void Number() {
    if (Peek() == '-') ++At;
    Check(Peek() >= '0' && Peek() <= '9');
    if (Peek() == '0') {
      ++At;
    } else {
      while (Peek() >= '0' && Peek() <= '9') ++At;
    }
    Check(Peek() != '.' && Peek() != 'e' && Peek() != 'E');  // integers only
  }
  // One object of string keys and string or number values.
  std::size_t Object() {
    Expect('{');
    std::size_t members = 0;
    for (;;) {
      String();
      Expect(':');
      if (Peek() == '"') {
        String();
      } else {
        Number();
      }
      ++members;
      if (Peek() == '}') break;
      Expect(',');
    }
    Expect('}');
    return members;
  }
};

// --- Prometheus text exposition format -----------------------------------
bool NameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == ':';
}
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }

std::size_t MetricName(std::string_view line, std::size_t at) {
  Check(at < line.size() && NameStart(line[at]));
  while (at < line.size() && NameChar(line[at])) ++at;
  return at;
}

void PrometheusLine(std::string_view line) {
  if (line.starts_with("# HELP ")) {
    const std::size_t end = MetricName(line, 7);
    Check(end < line.size() && line[end] == ' ');
    // Help text: only \\ and \n may follow a backslash.
    for (std::size_t i = end + 1; i < line.size(); ++i) {
      if (line[i] != '\\') continue;
      Check(i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == 'n'));
      ++i;
    }
    return;
  }
  if (line.starts_with("# TYPE ")) {
    const std::size_t end = MetricName(line, 7);
    const std::string_view type = line.substr(end);
    Check(type == " counter" || type == " gauge");
    return;
  }
  Check(!line.starts_with("#"));
  std::size_t at = MetricName(line, 0);
  if (at < line.size() && line[at] == '{') {
    ++at;
    for (;;) {
      Check(at < line.size() && NameStart(line[at]) && line[at] != ':');
      while (at < line.size() && NameChar(line[at]) && line[at] != ':') ++at;
      Check(line.substr(at, 2) == "=\"");
      at += 2;
      for (;;) {
        Check(at < line.size());
        const char c = line[at++];
        if (c == '"') break;
        if (c == '\\') {
          Check(at < line.size());
          const char e = line[at++];
          Check(e == '\\' || e == '"' || e == 'n');
        }
      }
      Check(at < line.size());
      if (line[at] == '}') break;
      Check(line[at] == ',');
      ++at;
    }
    ++at;
  }
  Check(at < line.size() && line[at] == ' ');
  ++at;
  // An integer, or a decimal fraction with digits on both sides.
  if (at < line.size() && line[at] == '-') ++at;
  const auto digits = [&] {
    Check(at < line.size() && line[at] >= '0' && line[at] <= '9');
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
  };
  digits();
  if (at < line.size() && line[at] == '.') {
    ++at;
    digits();
  }
  Check(at == line.size());
}

std::size_t Lines(std::string_view text, void (*each)(std::string_view)) {
  Check(!text.empty() && text.back() == '\n');
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    each(text.substr(start, end - start));
    start = end + 1;
    ++count;
  }
  return count;
}

void KeyValueLine(std::string_view line) {
  const std::size_t equals = line.find('=');
  Check(equals != std::string_view::npos && equals > 0);
  for (std::size_t i = 0; i < equals; ++i)
    Check((line[i] >= 'a' && line[i] <= 'z') || line[i] == '_');
}

bool PlainWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// $'...' holding only \n, \r, \t and \xHH escapes; `at` is past "$'".
std::size_t DollarQuoted(std::string_view text, std::size_t at) {
  for (;;) {
    Check(at < text.size());
    if (text[at] == '\'') return at + 1;
    Check(text[at] == '\\' && at + 1 < text.size());
    const char e = text[at + 1];
    if (e == 'n' || e == 'r' || e == 't') {
      at += 2;
      continue;
    }
    Check(e == 'x' && at + 3 < text.size());
    for (std::size_t k = at + 2; k < at + 4; ++k)
      Check((text[k] >= '0' && text[k] <= '9') ||
            (text[k] >= 'a' && text[k] <= 'f'));
    at += 4;
  }
}

// Shell assignments, one per line end outside quotes: a lower-case key, '=',
// then a plain word or quoted pieces: '...' (anything but a quote inside),
// \', and where `dollar` allows it, $'...'. Nothing a shell would expand or
// run. Returns how many.
std::size_t Assignments(std::string_view text, bool dollar) {
  std::size_t at = 0;
  std::size_t count = 0;
  while (at < text.size()) {
    const std::size_t key = at;
    while (at < text.size() &&
           ((text[at] >= 'a' && text[at] <= 'z') || text[at] == '_'))
      ++at;
    Check(at > key && at < text.size() && text[at] == '=');
    ++at;
    const bool quoted = at < text.size() && !PlainWordChar(text[at]);
    while (at < text.size() && text[at] != '\n') {
      const std::string_view rest = text.substr(at);
      if (!quoted) {
        Check(PlainWordChar(text[at]));
        ++at;
      } else if (rest.starts_with("'")) {
        const std::size_t end = text.find('\'', at + 1);
        Check(end != std::string_view::npos);
        at = end + 1;
      } else if (rest.starts_with("\\'")) {
        at += 2;
      } else {
        Check(dollar && rest.starts_with("$'"));
        at = DollarQuoted(text, at + 2);
      }
    }
    Check(at < text.size());
    ++at;
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::unique_ptr<unsigned char[]> record = RecordFromInput(data, size);
  const std::unique_ptr<char[]> out(new char[FormattedMax]);

  // Every target; on an AsciiTerminal nothing but ASCII.
  constexpr OutputTarget Targets[] = {OutputTarget::Exact,
                                      OutputTarget::Utf8Terminal,
                                      OutputTarget::AsciiTerminal};
  const auto format = [&](OutputForm form, OutputTarget target) {
    const std::size_t n = FormatSnapshot(record.get(), form, target,
                                         DecodeWindows1252, out.get());
    Check(n < FormattedMax);
    const std::string_view text(out.get(), n);
    CheckText(text, true,
              form == OutputForm::KeyValue && target == OutputTarget::Exact);
    if (target == OutputTarget::AsciiTerminal) CheckAscii(text);
    return text;
  };

  const std::size_t keys = SnapshotKeyCount();
  Check(Assignments(format(OutputForm::KeyValue, OutputTarget::Exact), false) ==
        keys);
  for (const OutputTarget target : Targets) {
    if (target != OutputTarget::Exact) {
      const std::string_view terminal = format(OutputForm::KeyValue, target);
      Check(Lines(terminal, KeyValueLine) == keys);
      Check(Assignments(terminal, true) == keys);
    }

    const std::string_view json_text = format(OutputForm::Json, target);
    Check(json_text.back() == '\n');
    Json json{json_text.substr(0, json_text.size() - 1)};
    Check(json.Object() == keys);
    Check(!json.More());

    Lines(format(OutputForm::Prometheus, target), PrometheusLine);

    const std::size_t n = FormatAnswer(
        record.get() + offsetof(IoArea, AnswerText), sizeof(IoArea::AnswerText),
        target, DecodeWindows1252, out.get());
    Check(n < FormattedMax && n > 0 && out[n - 1] == '\n');
    CheckText(std::string_view(out.get(), n - 1), false);
    if (target == OutputTarget::AsciiTerminal)
      CheckAscii(std::string_view(out.get(), n));
  }
  return 0;
}
