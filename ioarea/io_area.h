// The IO area: the 984-byte record the connection manager shares with this
// tool, the attach and release procedures around it, and the exchange of a
// command and its answer with the manager.
//
// The record belongs to the manager's process. Nothing here dereferences the
// view directly: every byte goes through CopyFromView / CopyToView
// (platform.h), which read or write the shared memory at that moment and
// report a fault instead of crashing.
#ifndef QUILLOU_IOAREA_IO_AREA_H_
#define QUILLOU_IOAREA_IO_AREA_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <type_traits>

static_assert(std::endian::native == std::endian::little,
              "the IO area is little-endian and is read field by field");

constexpr std::size_t IoAreaSize = 984;

// Byte-exact layout. Only offsets and sizes are taken from it; no object of
// this type is ever read or written as a whole.
struct IoArea {
  std::uint32_t StructLength;
  std::uint16_t StructVersion;
  std::uint16_t ProgramVersion;  // high byte major, low byte minor
  std::uint8_t Reserved1[12];
  char CommandText[100];
  std::uint32_t ProcessCounter;
  std::uint32_t DataVolumeTotal;    // kBytes
  std::uint32_t OnlineTimeTotal;    // minutes
  std::uint32_t OnlineTimeCurrent;  // seconds
  std::uint32_t OfflineTime;        // seconds
  std::uint32_t UpSpeed;            // bytes per second
  std::uint32_t DownSpeed;          // bytes per second
  std::uint8_t NetworkModeCode;
  std::uint8_t SignalRaw;
  std::uint8_t SignalPercent;
  std::uint8_t Reserved2;
  std::int16_t SignalDbm;
  char NetworkName[32];
  char Plmn[7];
  char Lac[5];
  char CellId[5];
  char StatusMessage[65];
  char MiniMessage[49];
  char ErrorMessage[33];
  std::uint8_t Reserved3[34];
  char AnswerText[600];
};

static_assert(sizeof(IoArea) == IoAreaSize);
static_assert(offsetof(IoArea, StructLength) == 0);
static_assert(offsetof(IoArea, StructVersion) == 4);
static_assert(offsetof(IoArea, ProgramVersion) == 6);
static_assert(offsetof(IoArea, Reserved1) == 8);
static_assert(offsetof(IoArea, CommandText) == 20);
static_assert(offsetof(IoArea, ProcessCounter) == 120);
static_assert(offsetof(IoArea, DataVolumeTotal) == 124);
static_assert(offsetof(IoArea, OnlineTimeTotal) == 128);
static_assert(offsetof(IoArea, OnlineTimeCurrent) == 132);
static_assert(offsetof(IoArea, OfflineTime) == 136);
static_assert(offsetof(IoArea, UpSpeed) == 140);
static_assert(offsetof(IoArea, DownSpeed) == 144);
static_assert(offsetof(IoArea, NetworkModeCode) == 148);
static_assert(offsetof(IoArea, SignalRaw) == 149);
static_assert(offsetof(IoArea, SignalPercent) == 150);
static_assert(offsetof(IoArea, Reserved2) == 151);
static_assert(offsetof(IoArea, SignalDbm) == 152);
static_assert(offsetof(IoArea, NetworkName) == 154);
static_assert(offsetof(IoArea, Plmn) == 186);
static_assert(offsetof(IoArea, Lac) == 193);
static_assert(offsetof(IoArea, CellId) == 198);
static_assert(offsetof(IoArea, StatusMessage) == 203);
static_assert(offsetof(IoArea, MiniMessage) == 268);
static_assert(offsetof(IoArea, ErrorMessage) == 317);
static_assert(offsetof(IoArea, Reserved3) == 350);
static_assert(offsetof(IoArea, AnswerText) == 384);

// Where a field lies in the view.
struct IoField {
  std::size_t Offset;
  std::size_t Size;
};

#define QUILLOU_IO_FIELD(name) \
  IoField { offsetof(IoArea, name), sizeof(IoArea::name) }

// The record's fields, one table for every place that lists them: quillostat's
// output forms, quillosim's --set, the tests' record builders. A field added to
// IoArea without an entry here fails the build (RecordFieldsCoverIoArea).

// What a field holds, as the manager stores it (numbers little-endian).
enum class FieldKind : std::uint8_t {
  U8,
  U16,
  U32,
  I16,
  Version,  // 16 bits: high byte major, low byte minor
  Text,     // bytes up to the first zero byte, or the whole field
};

// What a number counts, as stored.
enum class FieldUnit : std::uint8_t {
  None,
  Bytes,
  Kibibytes,  // the manager's "kBytes"
  Minutes,
  Seconds,
  BytesPerSecond,
  Percent,
  Dbm,
};

struct RecordField {
  std::string_view Name;  // the IoArea member
  std::string_view Key;   // snake_case, as quillostat names it
  IoField Where;
  FieldKind Kind;
  FieldUnit Unit;
};

// Whether a member of type Member can hold a field of `kind`.
template <typename Member>
constexpr bool MemberHoldsKind(FieldKind kind) {
  switch (kind) {
    case FieldKind::U8:
      return std::is_same_v<Member, std::uint8_t>;
    case FieldKind::U16:
    case FieldKind::Version:
      return std::is_same_v<Member, std::uint16_t>;
    case FieldKind::U32:
      return std::is_same_v<Member, std::uint32_t>;
    case FieldKind::I16:
      return std::is_same_v<Member, std::int16_t>;
    case FieldKind::Text:
      return std::is_array_v<Member> &&
             std::is_same_v<std::remove_extent_t<Member>, char>;
  }
  return false;
}

// Not constexpr: reaching it while the table is built stops the build.
inline void FieldKindDoesNotFitItsMember() {}

template <typename Member>
constexpr FieldKind CheckedKind(FieldKind kind) {
  if (!MemberHoldsKind<Member>(kind)) FieldKindDoesNotFitItsMember();
  return kind;
}

#define QUILLOU_RECORD_FIELD(name, key, kind, unit)             \
  RecordField {                                                 \
#name, key, QUILLOU_IO_FIELD(name),                         \
        CheckedKind < decltype(IoArea::name)>(FieldKind::kind), \
        FieldUnit::unit                                         \
  }

// In record order.
inline constexpr RecordField RecordFields[] = {
    QUILLOU_RECORD_FIELD(StructLength, "struct_length", U32, Bytes),
    QUILLOU_RECORD_FIELD(StructVersion, "struct_version", U16, None),
    QUILLOU_RECORD_FIELD(ProgramVersion, "program_version", Version, None),
    QUILLOU_RECORD_FIELD(CommandText, "command_text", Text, None),
    QUILLOU_RECORD_FIELD(ProcessCounter, "process_counter", U32, None),
    QUILLOU_RECORD_FIELD(DataVolumeTotal, "data_volume_kbytes", U32, Kibibytes),
    QUILLOU_RECORD_FIELD(OnlineTimeTotal, "online_time_total_minutes", U32,
                         Minutes),
    QUILLOU_RECORD_FIELD(OnlineTimeCurrent, "online_time_seconds", U32,
                         Seconds),
    QUILLOU_RECORD_FIELD(OfflineTime, "offline_time_seconds", U32, Seconds),
    QUILLOU_RECORD_FIELD(UpSpeed, "up_speed_bytes_per_second", U32,
                         BytesPerSecond),
    QUILLOU_RECORD_FIELD(DownSpeed, "down_speed_bytes_per_second", U32,
                         BytesPerSecond),
    QUILLOU_RECORD_FIELD(NetworkModeCode, "network_mode_code", U8, None),
    QUILLOU_RECORD_FIELD(SignalRaw, "signal_raw", U8, None),
    QUILLOU_RECORD_FIELD(SignalPercent, "signal_percent", U8, Percent),
    QUILLOU_RECORD_FIELD(SignalDbm, "signal_dbm", I16, Dbm),
    QUILLOU_RECORD_FIELD(NetworkName, "network_name", Text, None),
    QUILLOU_RECORD_FIELD(Plmn, "plmn", Text, None),
    QUILLOU_RECORD_FIELD(Lac, "lac", Text, None),
    QUILLOU_RECORD_FIELD(CellId, "cell_id", Text, None),
    QUILLOU_RECORD_FIELD(StatusMessage, "status_message", Text, None),
    QUILLOU_RECORD_FIELD(MiniMessage, "mini_message", Text, None),
    QUILLOU_RECORD_FIELD(ErrorMessage, "error_message", Text, None),
    QUILLOU_RECORD_FIELD(AnswerText, "answer_text", Text, None),
};

#undef QUILLOU_RECORD_FIELD

// The bytes no field covers, in record order.
inline constexpr IoField ReservedAreas[] = {
    QUILLOU_IO_FIELD(Reserved1),
    QUILLOU_IO_FIELD(Reserved2),
    QUILLOU_IO_FIELD(Reserved3),
};

// The fields and the reserved areas, walked in order, cover all IoAreaSize
// bytes, each byte once.
constexpr bool RecordFieldsCoverIoArea() {
  std::size_t next = 0;
  std::size_t field = 0;
  std::size_t reserved = 0;
  while (next < IoAreaSize) {
    if (field < std::size(RecordFields) &&
        RecordFields[field].Where.Offset == next) {
      next += RecordFields[field++].Where.Size;
    } else if (reserved < std::size(ReservedAreas) &&
               ReservedAreas[reserved].Offset == next) {
      next += ReservedAreas[reserved++].Size;
    } else {
      return false;
    }
  }
  return next == IoAreaSize && field == std::size(RecordFields) &&
         reserved == std::size(ReservedAreas);
}
static_assert(RecordFieldsCoverIoArea(),
              "RecordFields and ReservedAreas must cover IoArea in order");

// No two fields share a name or a key.
constexpr bool RecordFieldNamesDiffer() {
  for (std::size_t i = 0; i < std::size(RecordFields); ++i) {
    for (std::size_t j = i + 1; j < std::size(RecordFields); ++j) {
      if (RecordFields[i].Name == RecordFields[j].Name ||
          RecordFields[i].Key == RecordFields[j].Key)
        return false;
    }
  }
  return true;
}
static_assert(RecordFieldNamesDiffer());

// The entry of the member called `name`; nullptr when there is none.
constexpr const RecordField* FindRecordField(std::string_view name) {
  for (const RecordField& field : RecordFields) {
    if (field.Name == name) return &field;
  }
  return nullptr;
}

// The entry of the member called `name`, at compile time: a name the table
// does not hold stops the build.
consteval const RecordField& RecordFieldNamed(std::string_view name) {
  return *FindRecordField(name);
}

// The length of the text in a char field's bytes (a private copy, `width`
// bytes): up to its first zero byte, or all of them when none is zero.
std::size_t FieldTextLength(const void* bytes, std::size_t width);

// Copies `field` out of the view into `out` (field.Size bytes) and sets
// `length` to the length of its text (FieldTextLength). False when the view
// faulted; `out` and `length` then hold nothing useful.
bool ReadTextField(const void* view, IoField field, void* out,
                   std::size_t& length);

// "GPRS" for NetworkModeCode 1, "UMTS" for 2, "unknown" for any other value.
constexpr std::string_view NetworkModeName(std::uint32_t code) {
  switch (code) {
    case 1:
      return "GPRS";
    case 2:
      return "UMTS";
    default:
      return "unknown";
  }
}

// The longest command CommandText can hold before its terminating zero byte.
constexpr std::size_t MaxCommandLength = sizeof(IoArea::CommandText) - 1;

enum class AccessMode : std::uint8_t { None = 0, Read = 1, Write = 2, All = 3 };

// "READ", "WRITE", "ALL"; "NONE" for None and for any other value.
const char* AccessModeName(AccessMode mode);

// An open section: a Windows HANDLE, or on POSIX the descriptor plus one.
// Zero means none is held.
using SectionHandle = std::uintptr_t;

// The IO area's names, tried in this order: the global name first.
extern const char* const IoAreaNames[2];
// The rights QuilloU tries for each name, strongest first (ConsolePolicy in
// ioarea/attach.h). What each one means on
// each system is said in platform.h (OsCalls); which objects may be
// attached with which right, in ioarea/attach.h.
extern const AccessMode AccessOrder[3];

// Tries every name with every right in order; the first success wins. Returns
// None, with nothing held, when all six attempts fail.
AccessMode OpenIoArea(SectionHandle& handle, void*& view);

// Places a command for the manager, in the exchange's fixed order: all of
// AnswerText cleared, then the `size` command bytes at CommandText, then one
// zero byte after them. False, with nothing written, when `size` is over
// MaxCommandLength (the zero byte would land on the counter behind
// CommandText); false also when the view faulted, and the steps before the
// fault stay done.
bool PlaceCommand(void* view, const char* command, std::size_t size);

// Where the manager's answer to a command lies, and where a command goes.
constexpr IoField AnswerField = QUILLOU_IO_FIELD(AnswerText);
constexpr IoField CommandField = QUILLOU_IO_FIELD(CommandText);

// The only bytes a client ever writes (PlaceCommand): the command, and the
// answer area it clears first.
constexpr IoField WritableFields[] = {CommandField, AnswerField};

// A manager may write its answer front to back rather than at once, so the
// first byte seen does not mean the rest is there. Once it is, the answer is
// read again, AnswerSettleMilliseconds apart, until two reads in a row agree
// on the text up to its first zero byte (or on all of AnswerText when it
// holds none), at most MaxAnswerRereads times.
constexpr std::uint32_t AnswerSettleMilliseconds = 20;
constexpr std::size_t MaxAnswerRereads = sizeof(IoArea::AnswerText);

// Call once AnswerText's first byte is not zero. Copies AnswerText into
// `answer` (sizeof(IoArea::AnswerText) bytes): the last read, once two in a
// row agreed or MaxAnswerRereads re-reads were made, sleeping through Os in
// between. False when the view faulted; `answer` then holds nothing useful.
bool ReadSettledAnswer(const void* view, void* answer);

// How long AwaitAnswer sleeps between two looks at AnswerText's first byte.
constexpr std::uint32_t AnswerPollMilliseconds = 100;

// A limit on AwaitAnswer's wait: `Milliseconds` as measured by `Clock`, a
// millisecond clock that never goes back but wraps, so that only differences
// between its readings count.
struct AnswerTimeOut {
  std::uint32_t Milliseconds;
  std::uint32_t (*Clock)();
};

enum class AnswerResult : std::uint8_t { Answered, TimedOut, ViewFailed };

// Call after PlaceCommand, for a command the manager answers. Looks at
// AnswerText's first byte until it is not zero, sleeping through Os
// AnswerPollMilliseconds between two looks, then copies the answer into
// `answer` (sizeof(IoArea::AnswerText) bytes) as ReadSettledAnswer does.
// Without `time_out` it waits for ever. With one, the clock is read once
// before the first look and again after every look that found no answer:
// once the limit has passed the wait ends with TimedOut, and no sleep goes
// past it (the last one is cut to what is left). The limit covers only the
// wait for the first byte; the settling is bounded on its own. ViewFailed
// when the view faulted; `answer` then holds nothing useful.
AnswerResult AwaitAnswer(const void* view, void* answer,
                         std::optional<AnswerTimeOut> time_out = std::nullopt);

// Unmaps the view if one is mapped, then closes the handle if one is held;
// resets both.
void CloseIoArea(SectionHandle& handle, void*& view);

#endif  // QUILLOU_IOAREA_IO_AREA_H_
