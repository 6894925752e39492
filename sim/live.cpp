#include "sim/live.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "ioarea/io_area.h"

namespace sim {
namespace {

constexpr std::uint16_t StructVersion = 2;
constexpr std::uint16_t ProgramVersion = 0x0104;  // 1.4

// Where the counters stood when this stand-in "was installed".
constexpr std::uint32_t BaseOnlineMinutes = 8734;
constexpr std::uint32_t BaseVolumeKBytes = 2315742;

const char NetworkName[] = "Nordwind Mobil";
const char Plmn[] = "26299";

// The cells in reach: a location area per network mode, a few cells in each.
struct Area {
  const char* Lac;
  const char* Cells[3];
};
const Area GprsArea = {"4E1F", {"0D21", "0D22", "11E9"}};
const Area UmtsArea = {"4E2A", {"2B7F", "2B80", "3A14"}};

// Bytes per second at full signal; a second's speed lies between the bounds.
struct SpeedRange {
  int DownLow, DownHigh, UpLow, UpHigh;
};
const SpeedRange GprsSpeeds = {1500, 7000, 600, 3000};
const SpeedRange UmtsSpeeds = {12000, 48000, 3000, 16000};

constexpr int SignalRawLow = 6;
constexpr int SignalRawHigh = 31;

void PutNumber(volatile unsigned char* view, IoField field,
               std::uint64_t value) {
  for (std::size_t i = 0; i < field.Size; ++i) {
    view[field.Offset + i] =
        static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
  }
}

// The text, cut to leave room for the zero byte, then zeros to the field's
// end, so no tail of a longer earlier text stays behind.
void PutText(volatile unsigned char* view, IoField field,
             const std::string& text) {
  const std::size_t size = std::min(text.size(), field.Size - 1);
  for (std::size_t i = 0; i < field.Size; ++i) {
    view[field.Offset + i] = i < size ? static_cast<unsigned char>(text[i]) : 0;
  }
}

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string LowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string Duration(std::uint32_t seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", seconds / 3600,
                seconds / 60 % 60, seconds % 60);
  return text;
}

std::string KBytesPerSecond(std::uint32_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u", bytes / 1000, bytes % 1000 / 100);
  return text;
}

const char HelpAnswer[] =
    "quillosim --live understands:\r\n"
    "  connect        dial in (the state shows in the next STAT)\r\n"
    "  disconnect     hang up\r\n"
    "  :connect       the same, with an answer\r\n"
    "  :disconnect    the same, with an answer\r\n"
    "  :status        the connection in one line\r\n"
    "  :version       the manager's version\r\n"
    "  :help          this list\r\n"
    "Commands are not case-sensitive.";

}  // namespace

LiveConnection::LiveConnection(volatile unsigned char* view,
                               std::uint64_t now_ms, std::uint32_t seed)
    : view_(view), random_(seed == 0 ? 1 : seed), next_step_ms_(now_ms + 1000) {
  seconds_to_mode_switch_ = Random(20, 60);
  cell_index_ = static_cast<unsigned>(Random(0, 2));
  signal_raw_ = Random(14, 24);
  // A little history, so the first report does not look freshly reset.
  offline_seconds_ = static_cast<std::uint32_t>(Random(3, 40));
  Connect();
}

int LiveConnection::Random(int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(random_);
}

void LiveConnection::Connect() {
  if (connected_) {
    error_ = "already connected";
    return;
  }
  connected_ = true;
  online_seconds_ = 0;
  error_.clear();
  NewSpeeds();  // data flows from the first second on
}

void LiveConnection::Disconnect(const char* reason) {
  if (!connected_) {
    error_ = "not connected";
    return;
  }
  connected_ = false;
  offline_seconds_ = 0;
  up_speed_ = 0;
  down_speed_ = 0;
  error_ = reason;
}

void LiveConnection::SwitchMode() {
  mode_ = mode_ == 2 ? 1 : 2;
  cell_index_ = static_cast<unsigned>(Random(0, 2));
  seconds_to_mode_switch_ = Random(20, 60);
}

void LiveConnection::Step() {
  ++process_counter_;
  signal_raw_ =
      std::clamp(signal_raw_ + Random(-1, 1), SignalRawLow, SignalRawHigh);
  if (--seconds_to_mode_switch_ <= 0) SwitchMode();
  if (Random(1, 40) == 1) {  // now and then a hand-over to a neighbour cell
    cell_index_ = (cell_index_ + static_cast<unsigned>(Random(1, 2))) % 3;
  }
  if (!connected_) {
    ++offline_seconds_;
    return;
  }
  ++online_seconds_;
  ++online_seconds_total_;
  NewSpeeds();
  bytes_total_ += down_speed_ + up_speed_;
}

// Each second the speeds go half-way towards a new random target for the
// network mode, scaled by the signal.
void LiveConnection::NewSpeeds() {
  const SpeedRange& range = mode_ == 2 ? UmtsSpeeds : GprsSpeeds;
  const int scale = signal_raw_ + 10;  // of 41
  auto wander = [&](std::uint32_t now, int low, int high) {
    const int target = Random(low, high) * scale / 41;
    return static_cast<std::uint32_t>((static_cast<int>(now) + target) / 2);
  };
  down_speed_ = wander(down_speed_, range.DownLow, range.DownHigh);
  up_speed_ = wander(up_speed_, range.UpLow, range.UpHigh);
}

void LiveConnection::Advance(std::uint64_t now_ms) {
  if (now_ms < next_step_ms_) return;
  // After a long stall (a stopped process, a suspended machine) catch up a
  // few seconds only, as a manager that was not running would.
  if (now_ms - next_step_ms_ > 5000) next_step_ms_ = now_ms - 5000;
  while (now_ms >= next_step_ms_) {
    Step();
    next_step_ms_ += 1000;
  }
  WriteAll();
}

void LiveConnection::WriteAll() {
  volatile unsigned char* v = view_;
  const Area& area = mode_ == 2 ? UmtsArea : GprsArea;
  PutNumber(v, QUILLOU_IO_FIELD(StructLength), IoAreaSize);
  PutNumber(v, QUILLOU_IO_FIELD(StructVersion), StructVersion);
  PutNumber(v, QUILLOU_IO_FIELD(ProgramVersion), ProgramVersion);
  PutNumber(v, QUILLOU_IO_FIELD(ProcessCounter), process_counter_);
  PutNumber(v, QUILLOU_IO_FIELD(DataVolumeTotal),
            BaseVolumeKBytes + bytes_total_ / 1024);
  PutNumber(v, QUILLOU_IO_FIELD(OnlineTimeTotal),
            BaseOnlineMinutes + online_seconds_total_ / 60);
  PutNumber(v, QUILLOU_IO_FIELD(OnlineTimeCurrent),
            connected_ ? online_seconds_ : 0);
  PutNumber(v, QUILLOU_IO_FIELD(OfflineTime), offline_seconds_);
  PutNumber(v, QUILLOU_IO_FIELD(UpSpeed), up_speed_);
  PutNumber(v, QUILLOU_IO_FIELD(DownSpeed), down_speed_);
  PutNumber(v, QUILLOU_IO_FIELD(NetworkModeCode), mode_);
  PutNumber(v, QUILLOU_IO_FIELD(SignalRaw),
            static_cast<std::uint64_t>(signal_raw_));
  PutNumber(v, QUILLOU_IO_FIELD(SignalPercent),
            static_cast<std::uint64_t>((signal_raw_ * 100 + 15) / 31));
  const std::int16_t dbm = static_cast<std::int16_t>(-113 + 2 * signal_raw_);
  PutNumber(v, QUILLOU_IO_FIELD(SignalDbm), static_cast<std::uint16_t>(dbm));
  PutText(v, QUILLOU_IO_FIELD(NetworkName), NetworkName);
  PutText(v, QUILLOU_IO_FIELD(Plmn), Plmn);
  PutText(v, QUILLOU_IO_FIELD(Lac), area.Lac);
  PutText(v, QUILLOU_IO_FIELD(CellId), area.Cells[cell_index_]);
  PutText(v, QUILLOU_IO_FIELD(StatusMessage),
          connected_ ? "Connected" : "Disconnected");
  PutText(v, QUILLOU_IO_FIELD(MiniMessage),
          connected_
              ? std::string("Online (") + (mode_ == 2 ? "UMTS" : "GPRS") + ")"
              : std::string("Offline"));
  PutText(v, QUILLOU_IO_FIELD(ErrorMessage), error_);
}

void LiveConnection::Reject(const std::string& text) {
  error_ = std::string("unknown command: ").append(text);
}

void LiveConnection::Command(const std::string& text) {
  const std::string command = LowerCase(Trimmed(text));
  if (command == "connect") {
    Connect();
  } else if (command == "disconnect") {
    Disconnect("");
  } else {
    Reject(Trimmed(text));
  }
  WriteAll();
}

std::string LiveConnection::StatusLine() const {
  if (!connected_) {
    return std::string("Disconnected, offline for ")
        .append(Duration(offline_seconds_));
  }
  return std::string("Connected via ") + (mode_ == 2 ? "UMTS" : "GPRS") +
         " to " + NetworkName + " (" + Plmn + "), signal " +
         std::to_string(-113 + 2 * signal_raw_) + " dBm, online for " +
         Duration(online_seconds_) + ", down " + KBytesPerSecond(down_speed_) +
         " kB/s, up " + KBytesPerSecond(up_speed_) + " kB/s";
}

std::string LiveConnection::Answer(const std::string& text) {
  const std::string command = LowerCase(Trimmed(text));
  std::string answer;
  if (command == ":help") {
    answer = HelpAnswer;
  } else if (command == ":status") {
    answer = StatusLine();
  } else if (command == ":version") {
    answer = "quillosim 1.4 (stand-in connection manager), IO area version " +
             std::to_string(StructVersion) + ", " + std::to_string(IoAreaSize) +
             " bytes";
  } else if (command == ":connect" || command == ":disconnect") {
    const bool was_connected = connected_;
    if (command == ":connect") {
      Connect();
    } else {
      Disconnect("");
    }
    WriteAll();
    answer = connected_ == was_connected
                 ? std::string("Nothing to do: ").append(error_)
                 : (connected_ ? "Connected" : "Disconnected");
  } else {
    answer = std::string("unknown command: ").append(Trimmed(text));
  }
  // The record's rules: never empty, at most what AnswerText holds.
  if (answer.empty()) answer.push_back('?');
  if (answer.size() > sizeof(IoArea::AnswerText)) {
    answer.resize(sizeof(IoArea::AnswerText));
  }
  return answer;
}

}  // namespace sim
