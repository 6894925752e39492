// The 25 lines of the statistics report as a plain model builds them from a
// record, for the harnesses to check the product's report against. Offsets
// and widths are written out as numbers, independently of io_area.h.
#ifndef QUILLOU_TESTS_FUZZ_REPORT_MODEL_H_
#define QUILLOU_TESTS_FUZZ_REPORT_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace ReportModel {

enum class Kind { Empty, U32, U16, Version, Speed, Mode, Signal, Text };

struct Row {
  Kind ValueKind;
  const char* Label;
  std::size_t Offset;
  std::size_t Width;  // of the field; for text, the most the value may take
  const char* Unit;
};

// The report's rows in order; a row's field is read whole, and the signal row
// reads bytes 149 to 153 at once.
inline const Row Rows[25] = {
    {Kind::U32, "Laenge der Struktur: ", 0, 4, ""},
    {Kind::U16, "Strukturversion    : ", 4, 2, ""},
    {Kind::Version, "Programmversion    : ", 6, 2, ""},
    {Kind::U32, "Prozesszaehler     : ", 120, 4, ""},
    {Kind::Empty, "", 0, 0, ""},
    {Kind::U32, "Summiertes Datenvolumen: ", 124, 4, " kBytes"},
    {Kind::U32, "Summierte Onlinezeit   : ", 128, 4, " Minuten"},
    {Kind::Empty, "", 0, 0, ""},
    {Kind::U32, "Aktuelle Onlinezeit        : ", 132, 4, " Sekunden"},
    {Kind::U32, "Aktuelle/Letzte Offlinezeit: ", 136, 4, " Sekunden"},
    {Kind::Empty, "", 0, 0, ""},
    {Kind::Speed, "Upspeed  : ", 140, 4, " kBytes/s"},
    {Kind::Speed, "Downspeed: ", 144, 4, " kBytes/s"},
    {Kind::Empty, "", 0, 0, ""},
    {Kind::Mode, "Betriebsart  : ", 148, 1, ""},
    {Kind::Signal, "Signalstaerke: ", 149, 5, " DBM"},
    {Kind::Empty, "", 0, 0, ""},
    {Kind::Text, "Netzname: ", 154, 32, ""},
    {Kind::Text, "PLMN    : ", 186, 7, ""},
    {Kind::Text, "LAC     : ", 193, 5, ""},
    {Kind::Text, "Cell-ID : ", 198, 5, ""},
    {Kind::Empty, "", 0, 0, ""},
    {Kind::Text, "Meldung      : ", 203, 65, ""},
    {Kind::Text, "Mini-Meldung : ", 268, 49, ""},
    {Kind::Text, "Fehlermeldung: ", 317, 33, ""},
};

inline std::uint32_t Little(const unsigned char* record, std::size_t offset,
                            std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i > 0; --i)
    value = value * 256 + record[offset + i - 1];
  return value;
}

inline std::string Speed(std::uint32_t value, char separator) {
  std::string text = std::to_string(value / 1000);
  std::string fraction = std::to_string(value % 1000 + 1000).substr(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) text += separator + fraction;
  return text;
}

inline std::string Value(const Row& row, const unsigned char* record,
                         char separator) {
  switch (row.ValueKind) {
    case Kind::Empty:
      return "";
    case Kind::U32:
    case Kind::U16:
      return std::to_string(Little(record, row.Offset, row.Width));
    case Kind::Version:
      return std::to_string(record[row.Offset + 1]) + "." +
             std::to_string(record[row.Offset]);
    case Kind::Speed:
      return Speed(Little(record, row.Offset, 4), separator);
    case Kind::Mode: {
      const unsigned code = record[row.Offset];
      return std::to_string(code) + " (" +
             (code == 1   ? "GPRS"
              : code == 2 ? "UMTS"
                          : "unknown") +
             ")";
    }
    case Kind::Signal: {
      const auto dbm = static_cast<std::int16_t>(Little(record, 152, 2));
      return std::to_string(record[149]) + " = " + std::to_string(record[150]) +
             "% = " + std::to_string(dbm);
    }
    case Kind::Text: {
      const char* text = reinterpret_cast<const char*>(record + row.Offset);
      std::size_t size = 0;
      while (size < row.Width && text[size] != '\0') ++size;
      return std::string(text, size);
    }
  }
  return "";
}

// One whole report line: label, value and unit, without the line end.
inline std::string ReportLine(const Row& row, const unsigned char* record,
                              char separator) {
  return row.Label + Value(row, record, separator) + row.Unit;
}

}  // namespace ReportModel

#endif  // QUILLOU_TESTS_FUZZ_REPORT_MODEL_H_
