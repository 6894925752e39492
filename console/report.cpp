// STAT: the 25-line statistics block, each line built from fields read out of
// the view at the moment the line is built.
#include <cstring>

#include "console/console.h"
#include "console/number_forms.h"
#include "console/output.h"
#include "ioarea/platform.h"

namespace {

enum class Form { Empty, Unsigned32, Unsigned16, Version, Speed, Mode, Signal, Text };

struct ReportRow {
  Form ValueForm;
  const char* Label;
  IoField Field;
  const char* Unit;
};

constexpr IoField NoField{0, 0};

const ReportRow ReportRows[] = {
    {Form::Unsigned32, "Laenge der Struktur: ", QUILLOU_IO_FIELD(StructLength), ""},
    {Form::Unsigned16, "Strukturversion    : ", QUILLOU_IO_FIELD(StructVersion), ""},
    {Form::Version, "Programmversion    : ", QUILLOU_IO_FIELD(ProgramVersion), ""},
    {Form::Unsigned32, "Prozesszaehler     : ", QUILLOU_IO_FIELD(ProcessCounter), ""},
    {Form::Empty, "", NoField, ""},
    {Form::Unsigned32, "Summiertes Datenvolumen: ", QUILLOU_IO_FIELD(DataVolumeTotal), " kBytes"},
    {Form::Unsigned32, "Summierte Onlinezeit   : ", QUILLOU_IO_FIELD(OnlineTimeTotal), " Minuten"},
    {Form::Empty, "", NoField, ""},
    {Form::Unsigned32, "Aktuelle Onlinezeit        : ", QUILLOU_IO_FIELD(OnlineTimeCurrent), " Sekunden"},
    {Form::Unsigned32, "Aktuelle/Letzte Offlinezeit: ", QUILLOU_IO_FIELD(OfflineTime), " Sekunden"},
    {Form::Empty, "", NoField, ""},
    {Form::Speed, "Upspeed  : ", QUILLOU_IO_FIELD(UpSpeed), " kBytes/s"},
    {Form::Speed, "Downspeed: ", QUILLOU_IO_FIELD(DownSpeed), " kBytes/s"},
    {Form::Empty, "", NoField, ""},
    {Form::Mode, "Betriebsart  : ", QUILLOU_IO_FIELD(NetworkModeCode), ""},
    {Form::Signal, "Signalstaerke: ", NoField, " DBM"},
    {Form::Empty, "", NoField, ""},
    {Form::Text, "Netzname: ", QUILLOU_IO_FIELD(NetworkName), ""},
    {Form::Text, "PLMN    : ", QUILLOU_IO_FIELD(Plmn), ""},
    {Form::Text, "LAC     : ", QUILLOU_IO_FIELD(Lac), ""},
    {Form::Text, "Cell-ID : ", QUILLOU_IO_FIELD(CellId), ""},
    {Form::Empty, "", NoField, ""},
    {Form::Text, "Meldung      : ", QUILLOU_IO_FIELD(StatusMessage), ""},
    {Form::Text, "Mini-Meldung : ", QUILLOU_IO_FIELD(MiniMessage), ""},
    {Form::Text, "Fehlermeldung: ", QUILLOU_IO_FIELD(ErrorMessage), ""},
};

// One report line being built; long enough for the longest label with the
// widest text field or number form.
struct ReportLine {
  char Text[160];
  std::size_t Size;
};

void Append(ReportLine& line, const char* bytes, std::size_t size) {
  std::memcpy(line.Text + line.Size, bytes, size);
  line.Size += size;
}

void AppendText(ReportLine& line, const char* text) {
  Append(line, text, std::strlen(text));
}

void AppendUnsigned(ReportLine& line, std::uint32_t value) {
  line.Size += FormatUnsigned(value, line.Text + line.Size);
}

bool ReadField(const void* view, IoField field, void* out) {
  return CopyFromView(out, static_cast<const char*>(view) + field.Offset,
                      field.Size);
}

const char* NetworkModeName(std::uint8_t code) {
  switch (code) {
    case 1:
      return "GPRS";
    case 2:
      return "UMTS";
    default:
      return "unknown";
  }
}

// Builds one line's value from the view; false when reading the view failed.
bool BuildValue(const ReportRow& row, const void* view, ReportLine& line) {
  switch (row.ValueForm) {
    case Form::Empty:
      return true;
    case Form::Unsigned32: {
      std::uint32_t value = 0;
      if (!ReadField(view, row.Field, &value)) return false;
      AppendUnsigned(line, value);
      return true;
    }
    case Form::Unsigned16: {
      std::uint16_t value = 0;
      if (!ReadField(view, row.Field, &value)) return false;
      AppendUnsigned(line, value);
      return true;
    }
    case Form::Version: {
      std::uint16_t value = 0;
      if (!ReadField(view, row.Field, &value)) return false;
      line.Size += FormatVersion(value, line.Text + line.Size);
      return true;
    }
    case Form::Speed: {
      std::uint32_t value = 0;
      if (!ReadField(view, row.Field, &value)) return false;
      line.Size += FormatSpeed(value, DecimalSeparator, line.Text + line.Size);
      return true;
    }
    case Form::Mode: {
      std::uint8_t code = 0;
      if (!ReadField(view, row.Field, &code)) return false;
      AppendUnsigned(line, code);
      AppendText(line, " (");
      AppendText(line, NetworkModeName(code));
      AppendText(line, ")");
      return true;
    }
    case Form::Signal: {
      std::uint8_t raw = 0;
      std::uint8_t percent = 0;
      std::int16_t dbm = 0;
      if (!ReadField(view, QUILLOU_IO_FIELD(SignalRaw), &raw) ||
          !ReadField(view, QUILLOU_IO_FIELD(SignalPercent), &percent) ||
          !ReadField(view, QUILLOU_IO_FIELD(SignalDbm), &dbm))
        return false;
      AppendUnsigned(line, raw);
      AppendText(line, " = ");
      AppendUnsigned(line, percent);
      AppendText(line, "% = ");
      line.Size += FormatSigned(dbm, line.Text + line.Size);
      return true;
    }
    case Form::Text: {
      char text[sizeof(IoArea::AnswerText)];
      if (!ReadField(view, row.Field, text)) return false;
      // Up to the first zero byte, never past the field.
      const void* zero = std::memchr(text, 0, row.Field.Size);
      const std::size_t size =
          zero != nullptr
              ? static_cast<std::size_t>(static_cast<const char*>(zero) - text)
              : row.Field.Size;
      Append(line, text, size);
      return true;
    }
  }
  return false;
}

}  // namespace

void PrintStatistics(AccessMode mode, const void* view) {
  if (mode == AccessMode::None) {
    PutLine("The execution has been denied.");
    PutLine("You do not have READ access.");
    return;
  }
  for (const ReportRow& row : ReportRows) {
    ReportLine line{};
    line.Size = 0;
    AppendText(line, row.Label);
    if (!BuildValue(row, view, line)) {
      PutLine("An error has occurred.");
      PutLine("Probably you do not have READ access.");
      return;
    }
    AppendText(line, row.Unit);
    PutBytes(line.Text, line.Size);
    PutLineEnd();
  }
}
