/*
 * Builds test records by field name and the console text QuilloU must print for them. SetNumber
 * and SetText look a name up in RecordFields through FieldNamed, then write at that entry's
 * offset; a wrong name, a wrong kind or an oversized value aborts the whole test program.
 * FillEdgeRecord and EdgeReport go together: the 25 lines are the report for that record with '.'
 * as the separator, and EdgeReportText joins them with CR LF through Lines.
 */
#include "tests/record.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The entry for `name`, of a text or a number kind as `text` says.
const RecordField& FieldNamed(std::string_view name, bool text) {
  const RecordField* field = FindRecordField(name);
  // A number field asked for as text, or the reverse, counts as missing.
  if (field == nullptr || (field->Kind == FieldKind::Text) != text) {
    std::fprintf(stderr, "tests/record: no %s field %.*s in RecordFields\n",
                 text ? "text" : "number", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  return *field;
}

}  // namespace

void SetNumber(char* record, std::string_view name, std::int64_t value) {
  const RecordField& field = FieldNamed(name, false);
  const int bits = static_cast<int>(8 * field.Where.Size);
  // I16 fields take a signed range, every other kind an unsigned one. A 2-byte I16 holds -32768 to
  // 32767; a 4-byte field holds 0 to 4294967295, so 0xFFFFFFFF fits.
  const bool fits = field.Kind == FieldKind::I16
                        ? value >= -(std::int64_t{1} << (bits - 1)) &&
                              value < (std::int64_t{1} << (bits - 1))
                        : value >= 0 && value < (std::int64_t{1} << bits);
  if (!fits) {
    std::fprintf(stderr, "tests/record: %lld does not fit %.*s\n",
                 static_cast<long long>(value), static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  // The cast keeps two's complement, and the loop writes the lowest byte first. For example, -75
  // in two bytes becomes 0xB5 0xFF.
  const auto bytes = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < field.Where.Size; ++i)
    record[field.Where.Offset + i] =
        static_cast<char>((bytes >> (8 * i)) & 0xFF);
}

void SetText(char* record, std::string_view name, const std::string& text) {
  const RecordField& field = FieldNamed(name, true);
  if (text.size() > field.Where.Size) {
    std::fprintf(stderr, "tests/record: text longer than %.*s\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  // A text exactly as long as its field gets no terminating zero.
  SetText(record, field.Where, text);
}

void FillEdgeRecord(char* record) {
  // Every byte that no field sets stays 0x5A rather than zero.
  std::memset(record, 0x5A, IoAreaSize);
  SetNumber(record, "StructLength", 1000);
  SetNumber(record, "StructVersion", 7);
  // The report shows the high byte, then the low one: "0.12".
  SetNumber(record, "ProgramVersion", 0x000C);
  SetNumber(record, "ProcessCounter", 0x80000001);
  SetNumber(record, "DataVolumeTotal", 0xFFFFFFFF);
  SetNumber(record, "OnlineTimeTotal", 0);
  SetNumber(record, "OnlineTimeCurrent", 59);
  SetNumber(record, "OfflineTime", 3600);
  // 500 / 1000 gives 0, and the fraction "500" loses its trailing zeros: "0.5".
  SetNumber(record, "UpSpeed", 500);
  SetNumber(record, "DownSpeed", 0xFFFFFFFF);
  // Only codes 1 and 2 have names, so 3 prints as "unknown".
  SetNumber(record, "NetworkModeCode", 3);
  SetNumber(record, "SignalRaw", 200);
  SetNumber(record, "SignalPercent", 100);
  SetNumber(record, "SignalDbm", -75);
  // Fills its field: no zero byte, and the next field starts right after.
  SetText(record, "NetworkName", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
  SetText(record, "Plmn", "26202");
  SetText(record, "Lac", "");
  SetText(record, "CellId", "12345");
  SetText(record, "StatusMessage", "Verbunden \xE4\xF6\xFC");
  SetText(record, "MiniMessage", "");
  SetText(record, "ErrorMessage", "E 42");
}

const char* const EdgeReport[25] = {
    "Laenge der Struktur: 1000",
    "Strukturversion    : 7",
    "Programmversion    : 0.12",
    "Prozesszaehler     : 2147483649",
    "",
    "Summiertes Datenvolumen: 4294967295 kBytes",
    "Summierte Onlinezeit   : 0 Minuten",
    "",
    "Aktuelle Onlinezeit        : 59 Sekunden",
    "Aktuelle/Letzte Offlinezeit: 3600 Sekunden",
    "",
    "Upspeed  : 0.5 kBytes/s",
    "Downspeed: 4294967.295 kBytes/s",
    "",
    "Betriebsart  : 3 (unknown)",
    "Signalstaerke: 200 = 100% = -75 DBM",
    "",
    "Netzname: ABCDEFGHIJKLMNOPQRSTUVWXYZ012345",
    "PLMN    : 26202",
    "LAC     : ",
    "Cell-ID : 12345",
    "",
    "Meldung      : Verbunden \xE4\xF6\xFC",
    "Mini-Meldung : ",
    "Fehlermeldung: E 42",
};

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  // An empty list gives an empty string.
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

std::string StartupText(AccessMode mode) {
  std::vector<std::string> lines = {
      "QuilloU " QUILLOU_VERSION_TEXT
      "c [interoperability release (19.07.2008)]",
      "Free console client for the Quillo connection manager; no warranty.",
      "",
      "",
      std::string("Access Mode: ") + AccessModeName(mode),
      "",
      "Commands available:",
      "  QUIT - close application"};
  // Without access, the STAT command is not offered.
  if (mode != AccessMode::None)
    lines.push_back("  STAT - print connection statistics");
  lines.push_back("");
  return Lines(lines);
}

std::string EdgeReportText() {
  return Lines(
      std::vector<std::string>(std::begin(EdgeReport), std::end(EdgeReport)));
}
