// quillostat --live: a full-screen view of the IO area, redrawn in place.
// This part is portable and pure: the history of the last minutes and the
// screen's rows built from a snapshot and that history. Putting the rows on
// a terminal or console is StatOs's (BeginLive, DrawRow, ...); the loop that
// ties them together is in quillostat.cpp.
#ifndef QUILLOU_QUILLOSTAT_LIVE_H_
#define QUILLOU_QUILLOSTAT_LIVE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillostat/format.h"

// The shortest and the default time between two redraws.
constexpr std::uint32_t LiveMinMilliseconds = 250;
constexpr std::uint32_t LiveDefaultMilliseconds = 1000;

// About how long one column of a sparkline covers: several samples are
// averaged into it, so that an 80-column line spans minutes whatever the
// redraw interval.
constexpr std::uint32_t LiveColumnMilliseconds = 2000;

// The largest screen drawn; a larger window gets its top left corner used.
constexpr std::size_t LiveColumnsMax = 400;
constexpr std::size_t LiveRowsMax = 100;
// A row's bytes at most: every column one character of up to four UTF-8
// bytes.
constexpr std::size_t LiveRowBytes = 4 * LiveColumnsMax;

// How many samples one sparkline column averages at `interval_ms` between
// samples: LiveColumnMilliseconds' worth, at least one.
std::uint32_t LiveSamplesPerColumn(std::uint32_t interval_ms);

// One column of the history: the samples taken while it was the newest.
struct LiveColumn {
  std::uint32_t Samples = 0;  // with a manager
  std::uint32_t Gaps = 0;     // without one
  std::uint64_t SignalPercentSum = 0;
  std::uint64_t DownSum = 0;  // bytes per second
  std::uint64_t UpSum = 0;
};

// The last LiveColumnsMax columns of samples, whatever the window's width:
// a resize only changes how many of them are shown. No allocation.
class LiveHistory {
 public:
  explicit LiveHistory(std::uint32_t samples_per_column);

  // Adds one sample: `record` (IoAreaSize bytes), or nullptr when no
  // manager could be read. A column takes samples_per_column samples, then
  // the next one begins; the oldest beyond LiveColumnsMax is dropped.
  void Add(const unsigned char* record);

  // How many columns there are (at most LiveColumnsMax).
  std::size_t Count() const { return count_; }
  // The column `age` columns before the newest (0: the newest, still
  // filling); `age` < Count().
  const LiveColumn& Column(std::size_t age) const;
  std::uint32_t SamplesPerColumn() const { return samples_per_column_; }

 private:
  LiveColumn columns_[LiveColumnsMax];
  std::size_t newest_ = 0;
  std::size_t count_ = 0;
  std::uint32_t samples_per_column_;
};

// The window's size taken when the system cannot tell it.
constexpr std::size_t LiveDefaultColumns = 80;
constexpr std::size_t LiveDefaultRows = 24;

// What the rows look like and where they go.
struct LiveLook {
  std::size_t Columns = LiveDefaultColumns;
  std::size_t Rows = LiveDefaultRows;
  // Sparklines and the bar in UTF-8 block characters; else in ASCII.
  bool Blocks = false;
  // How the manager's texts are escaped (never OutputTarget::Exact).
  OutputTarget Target = OutputTarget::AsciiTerminal;
  AnsiDecoder Decode = DecodeWindows1252;
  std::uint32_t IntervalMilliseconds = LiveDefaultMilliseconds;
};

// The screen: RowCount rows (the window's rows, at most LiveRowsMax), each
// exactly as many characters as the window has columns (at most
// LiveColumnsMax), padded with spaces, so drawing a row wipes what was there.
// No row holds a control character.
struct LiveFrame {
  std::size_t RowCount = 0;
  std::size_t Size[LiveRowsMax] = {};
  char Text[LiveRowsMax][LiveRowBytes] = {};

  std::string_view Row(std::size_t row) const { return {Text[row], Size[row]}; }
};

// The screen for `record` (IoAreaSize bytes, the newest snapshot), or for no
// manager (`record` nullptr; `absence` says why, one line), with the
// sparklines of `history`. A window too short for every row loses the empty
// rows first, then the rows at the bottom; a narrow one cuts each row.
void BuildLiveFrame(const LiveHistory& history, const unsigned char* record,
                    std::string_view absence, const LiveLook& look,
                    LiveFrame& frame);

// The sparkline of one quantity over the newest `width` columns of
// `history`, newest on the right, written into `out` (at least 4 * width
// bytes); returns its size. A column without any sample with a manager is a
// space; otherwise one of eight levels, the lowest for zero. Signal: its
// percent on the fixed scale 0 to 100. Speeds: scaled to the highest
// average among the columns shown (`top`, set to it), any speed above zero
// at least the second level.
enum class LiveQuantity : std::uint8_t { Signal, Down, Up };
std::size_t LiveSparkline(const LiveHistory& history, LiveQuantity quantity,
                          std::size_t width, bool blocks, char* out,
                          std::uint64_t& top);

#endif  // QUILLOU_QUILLOSTAT_LIVE_H_
