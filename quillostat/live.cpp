#include "quillostat/live.h"

#include <cstdio>
#include <cstring>

#include "ioarea/io_area.h"
#include "ioarea/number_forms.h"

namespace {

constexpr const RecordField& SignalPercent = RecordFieldNamed("SignalPercent");
constexpr const RecordField& SignalDbm = RecordFieldNamed("SignalDbm");
constexpr const RecordField& DownSpeed = RecordFieldNamed("DownSpeed");
constexpr const RecordField& UpSpeed = RecordFieldNamed("UpSpeed");
constexpr const RecordField& NetworkName = RecordFieldNamed("NetworkName");
constexpr const RecordField& NetworkMode = RecordFieldNamed("NetworkModeCode");
constexpr const RecordField& Plmn = RecordFieldNamed("Plmn");
constexpr const RecordField& StatusMessage = RecordFieldNamed("StatusMessage");
constexpr const RecordField& MiniMessage = RecordFieldNamed("MiniMessage");
constexpr const RecordField& ErrorMessage = RecordFieldNamed("ErrorMessage");
constexpr const RecordField& OnlineTime = RecordFieldNamed("OnlineTimeCurrent");
constexpr const RecordField& OfflineTime = RecordFieldNamed("OfflineTime");
constexpr const RecordField& OnlineTotal = RecordFieldNamed("OnlineTimeTotal");
constexpr const RecordField& DataVolume = RecordFieldNamed("DataVolumeTotal");

std::uint64_t NumberOf(const unsigned char* record, const RecordField& field) {
  const std::int64_t value = FieldNumber(record, field);
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Where the values begin on a row; the sparklines start there too.
constexpr std::size_t LabelWidth = 9;

// One row being written: at most `columns` characters, counted as code
// points of the UTF-8 put in (every character drawn here is one column
// wide, but for what a manager's text holds: see README).
class RowWriter {
 public:
  RowWriter(char* out, std::size_t columns) : out_(out), columns_(columns) {}

  // UTF-8 text; a control character, should one ever come this far, is
  // drawn as '?'.
  void Put(std::string_view text) {
    for (std::size_t i = 0; i < text.size() && used_ < columns_;) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
      char32_t c = 0;
      const std::size_t length = DecodeUtf8(bytes + i, text.size() - i, c);
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFFFD) {
        out_[size_++] = '?';
      } else {
        std::memcpy(out_ + size_, text.data() + i, length);
        size_ += length;
      }
      ++used_;
      i += length;
    }
  }
  void Label(std::string_view label) {
    Put(label);
    PadTo(LabelWidth);
  }
  void PadTo(std::size_t column) {
    while (used_ < column && used_ < columns_) {
      out_[size_++] = ' ';
      ++used_;
    }
  }
  std::size_t Used() const { return used_; }
  std::size_t Finish() {
    PadTo(columns_);
    return size_;
  }

 private:
  char* out_;
  std::size_t columns_;
  std::size_t size_ = 0;
  std::size_t used_ = 0;
};

// A field's value as FormatFieldValue writes it.
struct Value {
  char Text[FormattedMax];
  std::size_t Size = 0;
  std::string_view View() const { return {Text, Size}; }
};

void ValueOf(const unsigned char* record, const RecordField& field,
             const LiveLook& look, Value& value) {
  value.Size =
      FormatFieldValue(record, field, look.Target, look.Decode, value.Text);
}

// Hours:minutes:seconds, the hours as many digits as they need.
std::string_view Duration(std::uint64_t seconds, char (&text)[32]) {
  const int n = std::snprintf(text, sizeof(text), "%llu:%02u:%02u",
                              static_cast<unsigned long long>(seconds / 3600),
                              static_cast<unsigned>(seconds / 60 % 60),
                              static_cast<unsigned>(seconds % 60));
  return {text, n > 0 ? static_cast<std::size_t>(n) : 0};
}

// A number field with the unit RecordFields gives it: a speed in kB/s (the
// STAT report's thousandths form), a time in seconds as H:MM:SS, the others
// as stored with their unit's symbol.
void PutWithUnit(RowWriter& row, const unsigned char* record,
                 const RecordField& field, const LiveLook& look) {
  switch (field.Unit) {
    case FieldUnit::BytesPerSecond: {
      char digits[NumberFormMax];
      row.Put(std::string_view(digits, FormatSpeed(static_cast<std::uint32_t>(
                                                       NumberOf(record, field)),
                                                   '.', digits)));
      return row.Put(" kB/s");
    }
    case FieldUnit::Seconds: {
      char text[32];
      return row.Put(Duration(NumberOf(record, field), text));
    }
    default:
      break;
  }
  Value value;
  ValueOf(record, field, look, value);
  row.Put(value.View());
  switch (field.Unit) {
    case FieldUnit::Kibibytes:
      return row.Put(" kB");
    case FieldUnit::Minutes:
      return row.Put(" min");
    case FieldUnit::Percent:
      return row.Put("%");
    case FieldUnit::Dbm:
      return row.Put(" dBm");
    case FieldUnit::Bytes:
      return row.Put(" bytes");
    default:
      return;
  }
}

constexpr std::string_view BlockLevels[8] = {"\u2581", "\u2582", "\u2583",
                                             "\u2584", "\u2585", "\u2586",
                                             "\u2587", "\u2588"};
constexpr char AsciiLevels[] = "_.:-=+*#";

std::uint64_t SumOf(const LiveColumn& column, LiveQuantity quantity) {
  switch (quantity) {
    case LiveQuantity::Signal:
      return column.SignalPercentSum;
    case LiveQuantity::Down:
      return column.DownSum;
    case LiveQuantity::Up:
      break;
  }
  return column.UpSum;
}

// The signal bar: `width` cells, filled for `percent` (0 to 100, rounded).
void PutBar(RowWriter& row, std::uint64_t percent, std::size_t width,
            bool blocks) {
  if (percent > 100) percent = 100;
  const std::size_t filled = (percent * width + 50) / 100;
  row.Put("[");
  for (std::size_t i = 0; i < width; ++i) {
    if (i < filled) {
      row.Put(blocks ? "\u2588" : "#");
    } else {
      row.Put(blocks ? "\u2591" : "-");
    }
  }
  row.Put("]");
}

// Milliseconds as seconds, with no trailing zeros: 250 as 0.25.
void PutSeconds(RowWriter& row, std::uint64_t milliseconds) {
  char digits[NumberFormMax];
  row.Put(std::string_view(
      digits,
      FormatSpeed(static_cast<std::uint32_t>(
                      milliseconds > 0xFFFFFFFFu ? 0xFFFFFFFFu : milliseconds),
                  '.', digits)));
}

// The rows of the view, top to bottom; Blank rows go first when the window
// is short.
enum class RowKind : std::uint8_t {
  Title,
  Status,
  Network,
  Message,
  Blank,
  Signal,
  SignalLine,
  Down,
  DownLine,
  Up,
  UpLine,
  Online,
  Data,
  Span,
};

constexpr RowKind Layout[] = {
    RowKind::Title, RowKind::Status,   RowKind::Network,    RowKind::Message,
    RowKind::Blank, RowKind::Signal,   RowKind::SignalLine, RowKind::Blank,
    RowKind::Down,  RowKind::DownLine, RowKind::Up,         RowKind::UpLine,
    RowKind::Blank, RowKind::Online,   RowKind::Data,       RowKind::Blank,
    RowKind::Span,
};

void PutSparklineRow(RowWriter& row, const LiveHistory& history,
                     LiveQuantity quantity, const LiveLook& look,
                     std::uint64_t& top) {
  row.Label("");
  const std::size_t width =
      look.Columns > LabelWidth ? look.Columns - LabelWidth : 0;
  char line[4 * LiveColumnsMax];
  const std::size_t size =
      LiveSparkline(history, quantity, width, look.Blocks, line, top);
  row.Put(std::string_view(line, size));
}

// The speed row: the value, then what the top of its sparkline stands for.
void PutSpeedRow(RowWriter& row, std::string_view label,
                 const unsigned char* record, const RecordField& field,
                 const LiveHistory& history, LiveQuantity quantity,
                 const LiveLook& look) {
  row.Label(label);
  if (record == nullptr) {
    row.Put("-");
  } else {
    PutWithUnit(row, record, field, look);
  }
  std::uint64_t top = 0;
  char scratch[4 * LiveColumnsMax];
  LiveSparkline(history, quantity,
                look.Columns > LabelWidth ? look.Columns - LabelWidth : 0,
                false, scratch, top);
  char digits[NumberFormMax];
  row.PadTo(LabelWidth + 18);
  row.Put("(line's top ");
  row.Put(std::string_view(
      digits, FormatSpeed(static_cast<std::uint32_t>(
                              top > 0xFFFFFFFFu ? 0xFFFFFFFFu : top),
                          '.', digits)));
  row.Put(" kB/s)");
}

void PutRow(RowKind kind, RowWriter& row, const LiveHistory& history,
            const unsigned char* record, std::string_view absence,
            const LiveLook& look) {
  Value value;
  std::uint64_t top = 0;
  switch (kind) {
    case RowKind::Title:
      row.Put("Quillo live view - every ");
      PutSeconds(row, look.IntervalMilliseconds);
      return row.Put(" s - q quits");
    case RowKind::Status:
      row.Label("Status");
      if (record == nullptr) {
        return row.Put("No connection manager; waiting for one to start");
      }
      ValueOf(record, StatusMessage, look, value);
      return row.Put(value.View());
    case RowKind::Network:
      row.Label("Network");
      if (record == nullptr) return row.Put("-");
      ValueOf(record, NetworkName, look, value);
      row.Put(value.View());
      row.Put("  ");
      row.Put(NetworkModeName(
          static_cast<std::uint32_t>(NumberOf(record, NetworkMode))));
      ValueOf(record, Plmn, look, value);
      if (value.Size == 0) return;
      row.Put("  PLMN ");
      return row.Put(value.View());
    case RowKind::Message:
      row.Label("Message");
      if (record == nullptr) return row.Put(absence);
      ValueOf(record, MiniMessage, look, value);
      row.Put(value.View());
      ValueOf(record, ErrorMessage, look, value);
      if (value.Size == 0) return;
      row.Put("  error: ");
      return row.Put(value.View());
    case RowKind::Blank:
      return;
    case RowKind::Signal: {
      row.Label("Signal");
      if (record == nullptr) return row.Put("-");
      const std::size_t room =
          look.Columns > LabelWidth + 18 ? look.Columns - LabelWidth - 18 : 0;
      const std::size_t bar = room < 40 ? room : 40;
      if (bar >= 5) {
        PutBar(row, NumberOf(record, SignalPercent), bar, look.Blocks);
        row.Put("  ");
      }
      PutWithUnit(row, record, SignalDbm, look);
      row.Put("  ");
      return PutWithUnit(row, record, SignalPercent, look);
    }
    case RowKind::SignalLine:
      return PutSparklineRow(row, history, LiveQuantity::Signal, look, top);
    case RowKind::Down:
      return PutSpeedRow(row, "Down", record, DownSpeed, history,
                         LiveQuantity::Down, look);
    case RowKind::DownLine:
      return PutSparklineRow(row, history, LiveQuantity::Down, look, top);
    case RowKind::Up:
      return PutSpeedRow(row, "Up", record, UpSpeed, history, LiveQuantity::Up,
                         look);
    case RowKind::UpLine:
      return PutSparklineRow(row, history, LiveQuantity::Up, look, top);
    case RowKind::Online:
      row.Label("Online");
      if (record == nullptr) return row.Put("-");
      PutWithUnit(row, record, OnlineTime, look);
      row.Put("   offline ");
      PutWithUnit(row, record, OfflineTime, look);
      row.Put("   in all ");
      return PutWithUnit(row, record, OnlineTotal, look);
    case RowKind::Data:
      row.Label("Data");
      if (record == nullptr) return row.Put("-");
      PutWithUnit(row, record, DataVolume, look);
      return row.Put(" in all");
    case RowKind::Span: {
      // What the sparklines span at this width.
      const std::size_t width =
          look.Columns > LabelWidth ? look.Columns - LabelWidth : 0;
      const std::uint64_t column_ms =
          std::uint64_t{history.SamplesPerColumn()} * look.IntervalMilliseconds;
      char text[32];
      row.Label("Lines");
      row.Put("the last ");
      row.Put(Duration(width * column_ms / 1000, text));
      row.Put(", a column per ");
      PutSeconds(row, column_ms);
      return row.Put(" s");
    }
  }
}

}  // namespace

std::uint32_t LiveSamplesPerColumn(std::uint32_t interval_ms) {
  if (interval_ms == 0 || interval_ms >= LiveColumnMilliseconds) return 1;
  return LiveColumnMilliseconds / interval_ms;
}

LiveHistory::LiveHistory(std::uint32_t samples_per_column)
    : samples_per_column_(samples_per_column == 0 ? 1 : samples_per_column) {}

void LiveHistory::Add(const unsigned char* record) {
  if (count_ == 0 || columns_[newest_].Samples + columns_[newest_].Gaps >=
                         samples_per_column_) {
    newest_ = count_ == 0 ? 0 : (newest_ + 1) % LiveColumnsMax;
    columns_[newest_] = LiveColumn{};
    if (count_ < LiveColumnsMax) ++count_;
  }
  LiveColumn& column = columns_[newest_];
  if (record == nullptr) {
    ++column.Gaps;
    return;
  }
  ++column.Samples;
  column.SignalPercentSum += NumberOf(record, SignalPercent);
  column.DownSum += NumberOf(record, DownSpeed);
  column.UpSum += NumberOf(record, UpSpeed);
}

const LiveColumn& LiveHistory::Column(std::size_t age) const {
  return columns_[(newest_ + LiveColumnsMax - age % LiveColumnsMax) %
                  LiveColumnsMax];
}

std::size_t LiveSparkline(const LiveHistory& history, LiveQuantity quantity,
                          std::size_t width, bool blocks, char* out,
                          std::uint64_t& top) {
  if (width > LiveColumnsMax) width = LiveColumnsMax;
  const std::size_t shown = history.Count() < width ? history.Count() : width;
  top = 0;
  for (std::size_t age = 0; age < shown; ++age) {
    const LiveColumn& column = history.Column(age);
    if (column.Samples == 0) continue;
    const std::uint64_t mean = SumOf(column, quantity) / column.Samples;
    if (mean > top) top = mean;
  }
  std::size_t size = 0;
  for (std::size_t i = 0; i < width - shown; ++i) out[size++] = ' ';
  for (std::size_t age = shown; age-- > 0;) {
    const LiveColumn& column = history.Column(age);
    if (column.Samples == 0) {
      out[size++] = ' ';
      continue;
    }
    const std::uint64_t mean = SumOf(column, quantity) / column.Samples;
    std::uint64_t level = 0;
    if (quantity == LiveQuantity::Signal) {
      level = ((mean > 100 ? 100 : mean) * 7 + 50) / 100;
    } else if (mean > 0) {
      level = (mean * 7 + top / 2) / top;
      if (level == 0) level = 1;
    }
    if (blocks) {
      std::memcpy(out + size, BlockLevels[level].data(),
                  BlockLevels[level].size());
      size += BlockLevels[level].size();
    } else {
      out[size++] = AsciiLevels[level];
    }
  }
  return size;
}

void BuildLiveFrame(const LiveHistory& history, const unsigned char* record,
                    std::string_view absence, const LiveLook& look_in,
                    LiveFrame& frame) {
  LiveLook look = look_in;
  if (look.Columns > LiveColumnsMax) look.Columns = LiveColumnsMax;
  if (look.Rows > LiveRowsMax) look.Rows = LiveRowsMax;
  constexpr std::size_t LayoutRows = std::size(Layout);
  std::size_t blanks = 0;
  for (const RowKind kind : Layout)
    if (kind == RowKind::Blank) ++blanks;
  // Blank rows are dropped, from the bottom up, while the window is short.
  std::size_t drop = LayoutRows > look.Rows ? LayoutRows - look.Rows : 0;
  if (drop > blanks) drop = blanks;
  std::size_t blanks_kept = blanks - drop;
  frame.RowCount = look.Rows;
  std::size_t at = 0;
  for (const RowKind kind : Layout) {
    if (kind == RowKind::Blank) {
      if (blanks_kept == 0) continue;
      --blanks_kept;
    }
    if (at == look.Rows) break;
    RowWriter row(frame.Text[at], look.Columns);
    PutRow(kind, row, history, record, absence, look);
    frame.Size[at++] = row.Finish();
  }
  for (; at < look.Rows; ++at) {
    RowWriter row(frame.Text[at], look.Columns);
    frame.Size[at] = row.Finish();
  }
}
