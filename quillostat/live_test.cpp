// The live view's screen, built from a record and a history: what each row
// says, how the sparklines scale, and what a resize, a small window and a
// hostile text do to it.
#include "quillostat/live.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/record.h"

namespace {

// A connected manager as quillosim shows one.
void FillRecord(char* record) {
  std::memset(record, 0, IoAreaSize);
  SetText(record, "StatusMessage", "Connected");
  SetText(record, "MiniMessage", "Online (UMTS)");
  SetText(record, "NetworkName", "Nordwind Mobil");
  SetText(record, "Plmn", "26299");
  SetNumber(record, "NetworkModeCode", 2);
  SetNumber(record, "SignalPercent", 84);
  SetNumber(record, "SignalDbm", -61);
  SetNumber(record, "DownSpeed", 21116);
  SetNumber(record, "UpSpeed", 7718);
  SetNumber(record, "OnlineTimeCurrent", 3725);
  SetNumber(record, "OfflineTime", 11);
  SetNumber(record, "OnlineTimeTotal", 8734);
  SetNumber(record, "DataVolumeTotal", 2315855);
}

const unsigned char* Bytes(const char* record) {
  return reinterpret_cast<const unsigned char*>(record);
}

// Code points in a row of UTF-8: the columns it takes.
std::size_t Columns(std::string_view row) {
  std::size_t n = 0;
  for (const char c : row)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

struct Screen {
  std::unique_ptr<LiveFrame> Frame = std::make_unique<LiveFrame>();
  std::vector<std::string> Rows;
};

Screen Build(const LiveHistory& history, const char* record,
             std::size_t columns, std::size_t rows, bool blocks = false,
             OutputTarget target = OutputTarget::AsciiTerminal,
             std::string_view absence = "") {
  LiveLook look;
  look.Columns = columns;
  look.Rows = rows;
  look.Blocks = blocks;
  look.Target = target;
  look.IntervalMilliseconds = 1000;
  Screen screen;
  BuildLiveFrame(history, record == nullptr ? nullptr : Bytes(record), absence,
                 look, *screen.Frame);
  for (std::size_t i = 0; i < screen.Frame->RowCount; ++i)
    screen.Rows.emplace_back(screen.Frame->Row(i));
  return screen;
}

// The row that begins with `label`; empty when there is none.
std::string RowOf(const Screen& screen, const std::string& label) {
  for (const std::string& row : screen.Rows)
    if (row.rfind(label, 0) == 0) return row;
  return {};
}

std::string Trimmed(std::string row) {
  row.erase(row.find_last_not_of(' ') + 1);
  return row;
}

TEST(LiveFrameTest, RowsSayWhatTheRecordHolds) {
  char record[IoAreaSize];
  FillRecord(record);
  LiveHistory history(1);
  history.Add(Bytes(record));
  const Screen screen = Build(history, record, 80, 24);
  ASSERT_EQ(screen.Rows.size(), 24u);
  for (const std::string& row : screen.Rows) EXPECT_EQ(row.size(), 80u) << row;
  EXPECT_EQ(Trimmed(screen.Rows[0]), "Quillo live view - every 1 s - q quits");
  EXPECT_EQ(Trimmed(RowOf(screen, "Status")), "Status   Connected");
  EXPECT_EQ(Trimmed(RowOf(screen, "Network")),
            "Network  Nordwind Mobil  UMTS  PLMN 26299");
  EXPECT_EQ(Trimmed(RowOf(screen, "Message")), "Message  Online (UMTS)");
  // 84 % of a 40-cell bar: 34 cells (33.6 rounded).
  EXPECT_EQ(Trimmed(RowOf(screen, "Signal")),
            "Signal   [" + std::string(34, '#') + std::string(6, '-') +
                "]  -61 dBm  84%");
  EXPECT_EQ(Trimmed(RowOf(screen, "Down")),
            "Down     21.116 kB/s       (line's top 21.116 kB/s)");
  EXPECT_EQ(Trimmed(RowOf(screen, "Up ")),
            "Up       7.718 kB/s        (line's top 7.718 kB/s)");
  EXPECT_EQ(Trimmed(RowOf(screen, "Online")),
            "Online   1:02:05   offline 0:00:11   in all 8734 min");
  EXPECT_EQ(Trimmed(RowOf(screen, "Data")), "Data     2315855 kB in all");
  EXPECT_EQ(Trimmed(RowOf(screen, "Lines")),
            "Lines    the last 0:01:11, a column per 1 s");

  // The error message follows the mini message when there is one; an empty
  // PLMN is left out.
  SetText(record, "ErrorMessage", "PIN falsch");
  SetText(record, "Plmn", "");
  const Screen again = Build(history, record, 80, 24);
  EXPECT_EQ(Trimmed(RowOf(again, "Message")),
            "Message  Online (UMTS)  error: PIN falsch");
  EXPECT_EQ(Trimmed(RowOf(again, "Network")), "Network  Nordwind Mobil  UMTS");
}

TEST(LiveFrameTest, WithoutAManagerSaysSoAndLeavesAGap) {
  char record[IoAreaSize];
  FillRecord(record);
  LiveHistory history(1);
  history.Add(Bytes(record));
  history.Add(nullptr);
  const Screen screen =
      Build(history, nullptr, 80, 24, false, OutputTarget::AsciiTerminal,
            "(Global\\QUILLO_IO: not there; QUILLO_IO: not there)");
  EXPECT_EQ(Trimmed(RowOf(screen, "Status")),
            "Status   No connection manager; waiting for one to start");
  EXPECT_EQ(Trimmed(RowOf(screen, "Message")),
            "Message  (Global\\QUILLO_IO: not there; QUILLO_IO: not there)");
  EXPECT_EQ(Trimmed(RowOf(screen, "Network")), "Network  -");
  EXPECT_EQ(Trimmed(RowOf(screen, "Signal")), "Signal   -");
  EXPECT_EQ(Trimmed(RowOf(screen, "Down")).substr(0, 11), "Down     - ");
  // The signal line: the sample with a manager (84 %: level 6), then a gap
  // (a space) at the right edge.
  const std::string line = screen.Rows[6];
  EXPECT_EQ(line.substr(line.size() - 2), "* ");
}

TEST(LiveSparklineTest, SignalOnAFixedScaleSpeedsToTheirTop) {
  char record[IoAreaSize];
  FillRecord(record);
  LiveHistory history(1);
  const struct {
    int Percent;
    int Down;
  } samples[] = {{0, 0}, {50, 1}, {100, 500}, {14, 1000}};
  for (const auto& s : samples) {
    SetNumber(record, "SignalPercent", s.Percent);
    SetNumber(record, "DownSpeed", s.Down);
    history.Add(Bytes(record));
  }
  history.Add(nullptr);
  char out[4 * LiveColumnsMax];
  std::uint64_t top = 0;
  // Newest on the right, the gap as a space, unfilled columns blank.
  std::string line(
      out, LiveSparkline(history, LiveQuantity::Signal, 8, false, out, top));
  EXPECT_EQ(line, "   _=#. ");
  EXPECT_EQ(top, 100u);
  line.assign(out,
              LiveSparkline(history, LiveQuantity::Down, 8, false, out, top));
  // 1 byte/s of 1000 is the second level, not zero's.
  EXPECT_EQ(line, "   _.=# ");
  EXPECT_EQ(top, 1000u);
  // Only the columns shown set the scale: the gap alone has none.
  line.assign(out,
              LiveSparkline(history, LiveQuantity::Down, 1, false, out, top));
  EXPECT_EQ(line, " ");
  EXPECT_EQ(top, 0u);
  // Block characters, one per column.
  line.assign(out,
              LiveSparkline(history, LiveQuantity::Signal, 5, true, out, top));
  EXPECT_EQ(line, "\u2581\u2585\u2588\u2582 ");
}

TEST(LiveSparklineTest, AColumnAveragesItsSamples) {
  EXPECT_EQ(LiveSamplesPerColumn(250), 8u);
  EXPECT_EQ(LiveSamplesPerColumn(1000), 2u);
  EXPECT_EQ(LiveSamplesPerColumn(3000), 1u);
  char record[IoAreaSize];
  FillRecord(record);
  LiveHistory history(2);
  for (const int percent : {0, 100, 100}) {
    SetNumber(record, "SignalPercent", percent);
    history.Add(Bytes(record));
  }
  ASSERT_EQ(history.Count(), 2u);
  char out[16];
  std::uint64_t top = 0;
  // (0 + 100) / 2 = 50: level 4; the newest column holds one sample so far.
  EXPECT_EQ(std::string(out, LiveSparkline(history, LiveQuantity::Signal, 2,
                                           false, out, top)),
            "=#");
  // A column of a gap and a sample shows the sample.
  history.Add(nullptr);
  history.Add(nullptr);
  EXPECT_EQ(std::string(out, LiveSparkline(history, LiveQuantity::Signal, 3,
                                           false, out, top)),
            "=# ");
}

TEST(LiveHistoryTest, KeepsTheNewestColumnsAcrossAResize) {
  char record[IoAreaSize];
  FillRecord(record);
  LiveHistory history(1);
  for (int i = 0; i < 600; ++i) {  // past LiveColumnsMax: the oldest go
    SetNumber(record, "SignalPercent", i * 37 % 101);
    history.Add(Bytes(record));
  }
  EXPECT_EQ(history.Count(), LiveColumnsMax);
  const std::string wide = Build(history, record, 80, 24).Rows[6];
  const std::string narrow = Build(history, record, 40, 24).Rows[6];
  const std::string wide_again = Build(history, record, 80, 24).Rows[6];
  EXPECT_EQ(wide, wide_again);
  // The narrow line is the wide one's newest columns.
  EXPECT_EQ(narrow.substr(9), wide.substr(wide.size() - 31));
  // The sparkline's columns are the samples, newest last.
  std::string expected;
  for (int i = 600 - 71; i < 600; ++i)
    expected += "_.:-=+*#"[(i * 37 % 101 * 7 + 50) / 100];
  EXPECT_EQ(wide.substr(9), expected);
  // 500 columns are drawn as LiveColumnsMax, with history in all of them.
  const Screen widest = Build(history, record, 500, 30);
  EXPECT_EQ(widest.Rows[6].size(), LiveColumnsMax);
  EXPECT_NE(widest.Rows[6][9], ' ');
}

TEST(LiveFrameTest, SmallWindowsLoseBlankRowsThenTheBottom) {
  char record[IoAreaSize];
  FillRecord(record);
  LiveHistory history(1);
  history.Add(Bytes(record));
  const struct {
    std::size_t Columns, Rows;
    std::vector<std::string> Starts;  // each row's first characters
  } cases[] = {
      {80,
       13,
       {"Quillo", "Status", "Network", "Message", "Signal", " ", "Down", " ",
        "Up ", " ", "Online", "Data", "Lines"}},
      {80, 5, {"Quillo", "Status", "Network", "Message", "Signal"}},
      {12, 3, {"Quillo live ", "Status   Con", "Network  Nor"}},
      {1, 1, {"Q"}},
  };
  for (const auto& c : cases) {
    const Screen screen = Build(history, record, c.Columns, c.Rows);
    ASSERT_EQ(screen.Rows.size(), c.Rows);
    for (std::size_t i = 0; i < c.Rows; ++i) {
      EXPECT_EQ(screen.Rows[i].size(), c.Columns) << screen.Rows[i];
      EXPECT_EQ(screen.Rows[i].rfind(c.Starts[i], 0), 0u)
          << c.Columns << "x" << c.Rows << " row " << i << ": "
          << screen.Rows[i];
    }
  }
  // A tall window gets every row, blank ones too, then blank rows.
  const Screen tall = Build(history, record, 80, 40);
  EXPECT_EQ(tall.Rows.size(), 40u);
  EXPECT_EQ(Trimmed(tall.Rows[4]), "");
  EXPECT_EQ(RowOf(tall, "Lines").empty(), false);
  EXPECT_EQ(Trimmed(tall.Rows[39]), "");
}

// A network name comes from the mobile network: a fake base station could
// choose one that drives the terminal. No row may carry a control.
TEST(LiveFrameTest, HostileTextsCannotDriveTheTerminal) {
  char record[IoAreaSize];
  FillRecord(record);
  // ESC ] title BEL, CSI as the 1252 byte 0x9D (C1 OSC), a line feed.
  SetText(record, "NetworkName", "\x1b]0;owned\x07\x9d\n\xe4");
  SetText(record, "StatusMessage", "\x1b[2J\x1b[31mred\r");
  LiveHistory history(1);
  history.Add(Bytes(record));
  const struct {
    OutputTarget Target;
    bool Blocks;
    std::string Network;
  } cases[] = {
      {OutputTarget::Utf8Terminal, true,
       "Network  \\x1b]0;owned\\x07\\x9d\\n\u00e4  UMTS  PLMN 26299"},
      {OutputTarget::AsciiTerminal, false,
       "Network  \\x1b]0;owned\\x07\\x9d\\n\\xe4  UMTS  PLMN 26299"},
  };
  for (const auto& c : cases) {
    const Screen screen = Build(history, record, 80, 24, c.Blocks, c.Target);
    EXPECT_EQ(Trimmed(RowOf(screen, "Network")), c.Network);
    EXPECT_EQ(Trimmed(RowOf(screen, "Status")),
              "Status   \\x1b[2J\\x1b[31mred\\r");
    for (const std::string& row : screen.Rows) {
      EXPECT_EQ(Columns(row), 80u) << row;
      for (std::size_t i = 0; i < row.size(); ++i) {
        const auto b = static_cast<unsigned char>(row[i]);
        EXPECT_FALSE(b < 0x20 || b == 0x7F) << row;
        // C1 controls in UTF-8: C2 80 to C2 9F.
        if (b == 0xC2 && i + 1 < row.size()) {
          EXPECT_FALSE(static_cast<unsigned char>(row[i + 1]) <= 0x9F) << row;
        }
        if (c.Target == OutputTarget::AsciiTerminal) {
          EXPECT_LT(b, 0x80) << row;
        }
      }
    }
  }
  // A text cut at the window's edge is cut between characters, never inside
  // a UTF-8 sequence.
  SetText(record, "NetworkName", "\xe4\xe4\xe4\xe4");
  const Screen narrow =
      Build(history, record, 11, 3, true, OutputTarget::Utf8Terminal);
  EXPECT_EQ(narrow.Rows[2], "Network  \u00e4\u00e4");
}

}  // namespace
