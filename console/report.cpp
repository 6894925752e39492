// STAT: the 25-line statistics block, each line built from fields read out of
// the view at the moment the line is built.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "console/console.h"
#include "console/output.h"
#include "ioarea/io_area.h"
#include "ioarea/number_forms.h"
#include "ioarea/platform.h"

namespace {

enum class Form {
  Empty,
  Unsigned32,
  Unsigned16,
  Version,
  Speed,
  Mode,
  Signal,
  Text
};

// A label or unit held in a fixed-size array: appending one is a copy of a
// constant size, which the compiler turns into a few moves instead of a call
// (the bytes past Size land in room the line has reserved and are overwritten
// or never committed).
template <std::size_t Capacity>
struct FixedText {
  char Bytes[Capacity] = {};
  std::uint8_t Size = 0;
  template <std::size_t N>
  constexpr FixedText(const char (&text)[N])  // NOLINT: implicit from literals
      : Size(static_cast<std::uint8_t>(N - 1)) {
    static_assert(N - 1 <= Capacity, "text longer than its array");
    for (std::size_t i = 0; i + 1 < N; ++i) Bytes[i] = text[i];
  }
};

struct ReportRow {
  Form ValueForm;
  FixedText<32> Label;
  IoField Field;
  FixedText<16> Unit;
};

constexpr IoField NoField{0, 0};

// A row's field, through the record table (RecordFields).
consteval IoField FieldNamed(std::string_view name) {
  return RecordFieldNamed(name).Where;
}

constexpr ReportRow ReportRows[] = {
    {Form::Unsigned32, "Laenge der Struktur: ", FieldNamed("StructLength"),
     "\r\n"},
    {Form::Unsigned16, "Strukturversion    : ", FieldNamed("StructVersion"),
     "\r\n"},
    {Form::Version, "Programmversion    : ", FieldNamed("ProgramVersion"),
     "\r\n"},
    {Form::Unsigned32, "Prozesszaehler     : ", FieldNamed("ProcessCounter"),
     "\r\n"},
    {Form::Empty, "", NoField, "\r\n"},
    {Form::Unsigned32,
     "Summiertes Datenvolumen: ", FieldNamed("DataVolumeTotal"), " kBytes\r\n"},
    {Form::Unsigned32, "Summierte Onlinezeit   : ",
     FieldNamed("OnlineTimeTotal"), " Minuten\r\n"},
    {Form::Empty, "", NoField, "\r\n"},
    {Form::Unsigned32, "Aktuelle Onlinezeit        : ",
     FieldNamed("OnlineTimeCurrent"), " Sekunden\r\n"},
    {Form::Unsigned32, "Aktuelle/Letzte Offlinezeit: ",
     FieldNamed("OfflineTime"), " Sekunden\r\n"},
    {Form::Empty, "", NoField, "\r\n"},
    {Form::Speed, "Upspeed  : ", FieldNamed("UpSpeed"), " kBytes/s\r\n"},
    {Form::Speed, "Downspeed: ", FieldNamed("DownSpeed"), " kBytes/s\r\n"},
    {Form::Empty, "", NoField, "\r\n"},
    {Form::Mode, "Betriebsart  : ", FieldNamed("NetworkModeCode"), "\r\n"},
    {Form::Signal, "Signalstaerke: ", NoField, " DBM\r\n"},
    {Form::Empty, "", NoField, "\r\n"},
    {Form::Text, "Netzname: ", FieldNamed("NetworkName"), "\r\n"},
    {Form::Text, "PLMN    : ", FieldNamed("Plmn"), "\r\n"},
    {Form::Text, "LAC     : ", FieldNamed("Lac"), "\r\n"},
    {Form::Text, "Cell-ID : ", FieldNamed("CellId"), "\r\n"},
    {Form::Empty, "", NoField, "\r\n"},
    {Form::Text, "Meldung      : ", FieldNamed("StatusMessage"), "\r\n"},
    {Form::Text, "Mini-Meldung : ", FieldNamed("MiniMessage"), "\r\n"},
    {Form::Text, "Fehlermeldung: ", FieldNamed("ErrorMessage"), "\r\n"},
};

// One report line being built straight into the held output; room for a
// whole label array, the widest text field or value form, and a whole unit
// array.
constexpr std::size_t ReportLineMax = 32 + 80 + 16;

// The most a row's value can take: a text field's width, or its number forms
// with what stands between them.
constexpr std::size_t ValueMax(const ReportRow& row) {
  switch (row.ValueForm) {
    case Form::Empty:
      return 0;
    case Form::Text:
      return row.Field.Size;
    case Form::Mode: {
      std::size_t name = 0;
      for (std::uint32_t code = 0; code <= 2; ++code)
        name = std::max(name, NetworkModeName(code).size());
      return NumberFormMax + std::string_view(" ()").size() + name;
    }
    case Form::Signal:
      return NumberFormMax * 3 + std::string_view(" = % = ").size();
    case Form::Unsigned32:
    case Form::Unsigned16:
    case Form::Version:
    case Form::Speed:
      return NumberFormMax;
  }
  return ReportLineMax;
}

// Labels and units are copied as whole arrays, so a line takes the label's
// array, or its text, the value and the unit's whole array, whichever is more.
constexpr bool EveryRowFits() {
  for (const ReportRow& row : ReportRows) {
    const std::size_t needed = row.Label.Size + ValueMax(row) + 16;
    if (needed > ReportLineMax || 32 > ReportLineMax) return false;
  }
  return true;
}
static_assert(EveryRowFits(), "a report line can outgrow ReportLineMax");

// The bytes a number form reads its field into (BuildValue); a text row copies
// into the line, whose room EveryRowFits checks.
constexpr std::size_t FormRoom(Form form) {
  switch (form) {
    case Form::Unsigned32:
    case Form::Speed:
      return sizeof(std::uint32_t);
    case Form::Unsigned16:
    case Form::Version:
      return sizeof(std::uint16_t);
    case Form::Mode:
      return sizeof(std::uint8_t);
    case Form::Empty:
    case Form::Signal:
      return 0;
    case Form::Text:
      return ReportLineMax;
  }
  return 0;
}

// Every row's field fits what its form reads it into: a wider field would be
// copied past that variable.
constexpr bool EveryFieldFitsItsForm() {
  for (const ReportRow& row : ReportRows) {
    if (row.Field.Size > FormRoom(row.ValueForm)) return false;
  }
  return true;
}
static_assert(EveryFieldFitsItsForm(),
              "a report row's field is wider than its form reads");
struct ReportLine {
  char* Text;
  std::size_t Size;
};

template <std::size_t Capacity>
void AppendFixed(ReportLine& line, const FixedText<Capacity>& text) {
  std::memcpy(line.Text + line.Size, text.Bytes, Capacity);
  line.Size += text.Size;
}

void AppendText(ReportLine& line, std::string_view text) {
  std::memcpy(line.Text + line.Size, text.data(), text.size());
  line.Size += text.size();
}

void AppendUnsigned(ReportLine& line, std::uint32_t value) {
  line.Size += FormatUnsigned(value, line.Text + line.Size);
}

bool ReadField(const void* view, IoField field, void* out) {
  return CopyFromView(out, static_cast<const char*>(view) + field.Offset,
                      field.Size);
}

// Builds one line's value from the view; false when reading the view failed.
bool BuildValue(const ReportRow& row, const void* view, char decimal_separator,
                ReportLine& line) {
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
      line.Size += FormatSpeed(value, decimal_separator, line.Text + line.Size);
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
      // Three fields, each read on its own: the byte between the percent and
      // the dBm value is the manager's and is never read.
      std::uint8_t raw = 0;
      std::uint8_t percent = 0;
      std::int16_t dbm = 0;
      if (!ReadField(view, FieldNamed("SignalRaw"), &raw) ||
          !ReadField(view, FieldNamed("SignalPercent"), &percent) ||
          !ReadField(view, FieldNamed("SignalDbm"), &dbm))
        return false;
      AppendUnsigned(line, raw);
      AppendText(line, " = ");
      AppendUnsigned(line, percent);
      AppendText(line, "% = ");
      line.Size += FormatSigned(dbm, line.Text + line.Size);
      return true;
    }
    case Form::Text: {
      // Copied straight into the line, then cut at the first zero byte; never
      // more than the field.
      std::size_t length = 0;
      if (!ReadTextField(view, row.Field, line.Text + line.Size, length))
        return false;
      line.Size += length;
      return true;
    }
  }
  return false;
}

}  // namespace

void PrintStatistics(AccessMode mode, const void* view,
                     char decimal_separator) {
  if (mode == AccessMode::None) {
    PutLine("The execution has been denied.");
    PutLine("You do not have READ access.");
    return;
  }
  for (const ReportRow& row : ReportRows) {
    if (row.ValueForm == Form::Empty) {
      PutLineEnd();
      continue;
    }
    ReportLine line{ReserveOutput(ReportLineMax), 0};
    AppendFixed(line, row.Label);
    if (!BuildValue(row, view, decimal_separator, line)) {
      PutLine("An error has occurred.");
      PutLine("Probably you do not have READ access.");
      return;
    }
    AppendFixed(line, row.Unit);  // with the line end
    CommitLine(line.Size);
  }
}
