#include "tests/record.h"

void FillEdgeRecord(char* record) {
  std::memset(record, 0x5A, IoAreaSize);
  SetNumber<std::uint32_t>(record, QUILLOU_IO_FIELD(StructLength), 1000);
  SetNumber<std::uint16_t>(record, QUILLOU_IO_FIELD(StructVersion), 7);
  SetNumber<std::uint16_t>(record, QUILLOU_IO_FIELD(ProgramVersion), 0x000C);
  SetNumber<std::uint32_t>(record, QUILLOU_IO_FIELD(ProcessCounter),
                           0x80000001u);
  SetNumber<std::uint32_t>(record, QUILLOU_IO_FIELD(DataVolumeTotal),
                           0xFFFFFFFFu);
  SetNumber<std::uint32_t>(record, QUILLOU_IO_FIELD(OnlineTimeTotal), 0);
  SetNumber<std::uint32_t>(record, QUILLOU_IO_FIELD(OnlineTimeCurrent), 59);
  SetNumber<std::uint32_t>(record, QUILLOU_IO_FIELD(OfflineTime), 3600);
  SetNumber<std::uint32_t>(record, QUILLOU_IO_FIELD(UpSpeed), 500);
  SetNumber<std::uint32_t>(record, QUILLOU_IO_FIELD(DownSpeed), 0xFFFFFFFFu);
  SetNumber<std::uint8_t>(record, QUILLOU_IO_FIELD(NetworkModeCode), 3);
  SetNumber<std::uint8_t>(record, QUILLOU_IO_FIELD(SignalRaw), 200);
  SetNumber<std::uint8_t>(record, QUILLOU_IO_FIELD(SignalPercent), 100);
  SetNumber<std::int16_t>(record, QUILLOU_IO_FIELD(SignalDbm), -75);
  // Fills its field: no zero byte, and the next field starts right after.
  SetText(record, QUILLOU_IO_FIELD(NetworkName),
          "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
  SetText(record, QUILLOU_IO_FIELD(Plmn), "26202");
  SetText(record, QUILLOU_IO_FIELD(Lac), "");
  SetText(record, QUILLOU_IO_FIELD(CellId), "12345");
  SetText(record, QUILLOU_IO_FIELD(StatusMessage), "Verbunden \xE4\xF6\xFC");
  SetText(record, QUILLOU_IO_FIELD(MiniMessage), "");
  SetText(record, QUILLOU_IO_FIELD(ErrorMessage), "E 42");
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
  if (mode != AccessMode::None)
    lines.push_back("  STAT - print connection statistics");
  lines.push_back("");
  return Lines(lines);
}

std::string EdgeReportText() {
  return Lines(
      std::vector<std::string>(std::begin(EdgeReport), std::end(EdgeReport)));
}
