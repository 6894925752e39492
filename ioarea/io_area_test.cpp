#include "ioarea/io_area.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ioarea/platform.h"
#include "tests/fake_system.h"

namespace {

const std::string Global = "Global\\QUILLO_IO";
const std::string Local = "QUILLO_IO";
const std::string All = "ALL";
const std::string Write = "WRITE";
const std::string Read = "READ";

struct AttachCase {
  const char* Title;
  std::vector<FakeSection> Sections;
  AccessMode Expected;
  std::vector<std::string> Calls;
};

char record[IoAreaSize];

FakeSection Granting(const std::string& name, std::vector<AccessMode> granted,
                     bool map_fails = false) {
  return FakeSection{name, std::move(granted), record, map_fails, {}};
}

// Names the case instead of dumping its bytes in test listings.
void PrintTo(const AttachCase& c, std::ostream* os) { *os << c.Title; }

class AttachTest : public ::testing::TestWithParam<AttachCase> {};

TEST_P(AttachTest, TriesNamesAndRightsInOrderAndKeepsOnlyTheWinner) {
  const AttachCase& c = GetParam();
  FakeSystem system;
  system.Sections = c.Sections;
  SectionHandle handle = 0;
  void* view = nullptr;
  EXPECT_EQ(OpenIoArea(handle, view), c.Expected);
  EXPECT_EQ(system.Calls, c.Calls);
  const bool attached = c.Expected != AccessMode::None;
  EXPECT_EQ(system.OpenHandles, attached ? 1u : 0u);
  EXPECT_EQ(system.MappedViews, attached ? 1u : 0u);
  EXPECT_EQ(handle != 0, attached);
  EXPECT_EQ(view, attached ? static_cast<void*>(record) : nullptr);

  if (!attached) return;
  system.Calls.clear();
  const std::string held = std::to_string(handle);
  CloseIoArea(handle, view);
  EXPECT_EQ(system.Calls,
            (std::vector<std::string>{"unmap 984", "close " + held}));
  EXPECT_EQ(system.OpenHandles, 0u);
  EXPECT_EQ(system.MappedViews, 0u);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(view, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttachTest,
    ::testing::Values(
        AttachCase{
            "NoSectionMakesSixAttempts",
            {},
            AccessMode::None,
            {"open " + Global + " " + All, "open " + Global + " " + Write,
             "open " + Global + " " + Read, "open " + Local + " " + All,
             "open " + Local + " " + Write, "open " + Local + " " + Read}},
        AttachCase{"FullAccessOnGlobalStopsAtOnce",
                   {Granting(Global, {AccessMode::All, AccessMode::Write,
                                      AccessMode::Read})},
                   AccessMode::All,
                   {"open " + Global + " " + All, "map 1 " + All + " 984"}},
        AttachCase{"WriteOnly",
                   {Granting(Global, {AccessMode::Write})},
                   AccessMode::Write,
                   {"open " + Global + " " + All,
                    "open " + Global + " " + Write, "map 1 " + Write + " 984"}},
        AttachCase{
            "ReadOnlyAfterTwoFailedAttempts",
            {Granting(Global, {AccessMode::Read})},
            AccessMode::Read,
            {"open " + Global + " " + All, "open " + Global + " " + Write,
             "open " + Global + " " + Read, "map 1 " + Read + " 984"}},
        AttachCase{
            "ReadOnlyGlobalWinsOverWritableLocal",
            {Granting(Global, {AccessMode::Read}),
             Granting(Local,
                      {AccessMode::All, AccessMode::Write, AccessMode::Read})},
            AccessMode::Read,
            {"open " + Global + " " + All, "open " + Global + " " + Write,
             "open " + Global + " " + Read, "map 1 " + Read + " 984"}},
        AttachCase{
            "LocalNameWhenNoGlobal",
            {Granting(Local,
                      {AccessMode::All, AccessMode::Write, AccessMode::Read})},
            AccessMode::All,
            {"open " + Global + " " + All, "open " + Global + " " + Write,
             "open " + Global + " " + Read, "open " + Local + " " + All,
             "map 1 " + All + " 984"}},
        AttachCase{
            "FailedMapClosesItsHandleAndGoesOn",
            {Granting(Global,
                      {AccessMode::All, AccessMode::Write, AccessMode::Read},
                      true),
             Granting(Local, {AccessMode::Write})},
            AccessMode::Write,
            {"open " + Global + " " + All, "map 1 " + All + " 984", "close 1",
             "open " + Global + " " + Write, "map 1 " + Write + " 984",
             "close 1", "open " + Global + " " + Read, "map 1 " + Read + " 984",
             "close 1", "open " + Local + " " + All,
             "open " + Local + " " + Write, "map 2 " + Write + " 984"}}),
    [](const ::testing::TestParamInfo<AttachCase>& param_info) {
      return std::string(param_info.param.Title);
    });

TEST(AttachTest, CloseWithNothingHeldCallsNothing) {
  FakeSystem system;
  SectionHandle handle = 0;
  void* view = nullptr;
  CloseIoArea(handle, view);
  EXPECT_TRUE(system.Calls.empty());
}

// A manager writing its answer into the record while ReadSettledAnswer reads
// it: at every sleep it adds the next `PerSleep` bytes, front to back, of
// `Answer` (the zero byte after it is there already: the tool cleared the
// area). `Restless` makes it also change the answer's last byte at every
// sleep, for ever; `Behind` changes a byte behind the answer's zero byte.
struct SettleCase {
  const char* Title;
  std::string Answer;
  std::size_t AtStart;  // bytes already written when the reading begins
  std::size_t PerSleep;
  bool Restless;
  bool Behind;
  std::size_t Sleeps;  // re-reads made
  std::string Read;    // what the reading returns, up to the first zero byte
};

TEST(ReadSettledAnswerTest, RereadsUntilTwoReadsAgreeWithinTheBound) {
  const std::string full(600, 'f');
  const std::string restless_end = std::string(9, 'r') + '\x58';  // 600 % 256
  const SettleCase cases[] = {
      // Written at once: one re-read, which agrees.
      {"whole answer at once", "at once", 7, 0, false, false, 1, "at once"},
      {"one byte per re-read", "slowly", 1, 1, false, false, 6, "slowly"},
      {"three bytes per re-read", "a longer answer", 1, 3, false, false, 6,
       "a longer answer"},
      // A whole area written a byte per re-read needs every re-read the
      // bound allows, the last one being the one that agrees.
      {"600 bytes, one per re-read", full, 1, 1, false, false, MaxAnswerRereads,
       full},
      // Changes behind the zero byte are not part of the answer.
      {"changes behind the answer", "short", 5, 0, false, true, 1, "short"},
      // Never settles: the bound ends it with the last read.
      {"never settles", std::string(10, 'r'), 10, 0, true, false,
       MaxAnswerRereads, restless_end},
  };
  for (const SettleCase& c : cases) {
    SCOPED_TRACE(c.Title);
    FakeSystem system;
    char area[IoAreaSize] = {};
    char* const answer_area = area + 384;
    std::memcpy(answer_area, c.Answer.data(), c.AtStart);
    std::size_t written = c.AtStart;
    system.OnSleep = [&](std::size_t sleeps) {
      const std::size_t more = std::min(c.PerSleep, c.Answer.size() - written);
      std::memcpy(answer_area + written, c.Answer.data() + written, more);
      written += more;
      if (c.Restless)
        answer_area[c.Answer.size() - 1] = static_cast<char>(sleeps);
      if (c.Behind)
        answer_area[c.Answer.size() + 1] = static_cast<char>(sleeps);
    };
    char answer[600];
    std::memset(answer, '?', sizeof(answer));
    ASSERT_TRUE(ReadSettledAnswer(area, answer));
    const std::string read(answer, sizeof(answer));
    EXPECT_EQ(read.substr(0, read.find('\0')), c.Read);
    EXPECT_EQ(system.Sleeps, c.Sleeps);
    EXPECT_EQ(std::count(system.Calls.begin(), system.Calls.end(),
                         "sleep " + std::to_string(AnswerSettleMilliseconds)),
              static_cast<std::ptrdiff_t>(system.Calls.size()))
        << "every sleep is a settling one";
  }
}

TEST(ReadSettledAnswerTest, FaultWhileRereadingFails) {
  InitPlatform();
  TestPages pages(2);
  char* const paged_record =
      pages.Page(1) - 384;  // AnswerText is the second page
  std::memcpy(paged_record + 384, "partial", 7);
  FakeSystem system;
  system.OnSleep = [&](std::size_t sleeps) {
    paged_record[384 + 6 + sleeps] = 'x';  // still being written
    if (sleeps == 2) pages.Protect(1, false, false);
  };
  char answer[600];
  EXPECT_FALSE(ReadSettledAnswer(paged_record, answer));
  EXPECT_EQ(system.Sleeps, 2u);
  pages.Protect(1, true, true);
}

// A manager that answers after `AnswerAfter` sleeps of the tool (never for
// npos) and a view that faults from sleep `FaultAfter` on (from the start for
// 0, never for npos), timed by a clock that moves only by what the tool
// sleeps and wraps during the wait.
struct AwaitCase {
  const char* Title;
  std::optional<std::uint32_t> TimeOut;  // milliseconds; none: for ever
  std::size_t AnswerAfter;
  std::size_t FaultAfter;
  AnswerResult Expected;
  std::vector<std::string> Sleeps;
};

std::uint32_t await_now = 0;
std::uint32_t AwaitClock() { return await_now; }

TEST(AwaitAnswerTest, PollsUntilTheAnswerTheTimeOutOrAFault) {
  constexpr std::size_t Never = std::numeric_limits<std::size_t>::max();
  const std::string Poll = "sleep 100";
  const std::string Settle = "sleep 20";
  const AwaitCase cases[] = {
      {"answer at once",
       std::nullopt,
       0,
       Never,
       AnswerResult::Answered,
       {Settle}},
      {"answer after three polls",
       std::nullopt,
       3,
       Never,
       AnswerResult::Answered,
       {Poll, Poll, Poll, Settle}},
      {"answer after three polls within a time-out",
       1000,
       3,
       Never,
       AnswerResult::Answered,
       {Poll, Poll, Poll, Settle}},
      // Looks at 0, 100, 200 and 300 ms; the last finds the limit reached.
      {"no answer within the time-out",
       300,
       Never,
       Never,
       AnswerResult::TimedOut,
       {Poll, Poll, Poll}},
      {"last sleep cut to what is left",
       250,
       Never,
       Never,
       AnswerResult::TimedOut,
       {Poll, Poll, "sleep 50"}},
      // The look at the limit still counts, and the settling that follows is
      // not cut by the time-out.
      {"answer on the look at the limit",
       250,
       3,
       Never,
       AnswerResult::Answered,
       {Poll, Poll, "sleep 50", Settle}},
      {"zero time-out looks once", 0, Never, Never, AnswerResult::TimedOut, {}},
      {"zero time-out takes an answer already there",
       0,
       0,
       Never,
       AnswerResult::Answered,
       {Settle}},
      {"fault on the first look",
       std::nullopt,
       Never,
       0,
       AnswerResult::ViewFailed,
       {}},
      {"fault on a later look",
       1000,
       Never,
       2,
       AnswerResult::ViewFailed,
       {Poll, Poll}},
      {"fault while the answer settles",
       std::nullopt,
       1,
       2,
       AnswerResult::ViewFailed,
       {Poll, Settle}},
  };
  InitPlatform();
  for (const AwaitCase& c : cases) {
    SCOPED_TRACE(c.Title);
    TestPages pages(2);
    char* const paged_record =
        pages.Page(1) - 384;  // AnswerText is the second page
    const auto answer_now = [&] {
      std::memcpy(paged_record + 384, "ready", 6);
    };
    if (c.AnswerAfter == 0) answer_now();
    if (c.FaultAfter == 0) pages.Protect(1, false, false);
    FakeSystem system;
    await_now = 0xFFFFFF00u;
    system.OnSleep = [&](std::size_t sleeps) {
      const std::string& call = system.Calls.back();
      await_now += static_cast<std::uint32_t>(std::stoul(call.substr(6)));
      if (sleeps == c.AnswerAfter) answer_now();
      if (sleeps == c.FaultAfter) pages.Protect(1, false, false);
    };
    char answer[600];
    std::memset(answer, '?', sizeof(answer));
    const std::optional<AnswerTimeOut> time_out =
        c.TimeOut ? std::optional(AnswerTimeOut{*c.TimeOut, AwaitClock})
                  : std::nullopt;
    EXPECT_EQ(AwaitAnswer(paged_record, answer, time_out), c.Expected);
    EXPECT_EQ(system.Calls, c.Sleeps);
    if (c.Expected == AnswerResult::Answered) {
      EXPECT_STREQ(answer, "ready");
    }
    pages.Protect(1, true, true);
  }
}

// The whole exchange on the tool's side, as the manager sees it land: each
// write's place and bytes. A manager may take the command the moment its zero
// byte lands and answer at once, so every write to the answer area comes
// before any to the command area, the zero byte comes last, right after the
// command, and nothing lands outside the two areas (the counter at offset 120
// follows the command area).
TEST(PlaceCommandTest, ClearsTheAnswerThenWritesTheCommandThenItsZeroByte) {
  constexpr std::size_t CommandStart = 20;
  constexpr std::size_t CommandEnd = 120;
  constexpr std::size_t AnswerStart = 384;
  struct Landed {
    std::size_t Offset;
    std::string Bytes;
  };
  const std::string commands[] = {"",
                                  "x",
                                  ":status",
                                  std::string(98, 'c'),
                                  ":" + std::string(98, 'q'),
                                  std::string("a\0b", 3)};
  for (const std::string& command : commands) {
    SCOPED_TRACE("command of " + std::to_string(command.size()) + " bytes");
    FakeSystem system;
    std::vector<char> area(IoAreaSize, '\xA5');
    std::vector<Landed> writes;
    system.OnViewWrite = [&](char* destination, std::size_t size) {
      writes.push_back({static_cast<std::size_t>(destination - area.data()),
                        std::string(destination, size)});
    };
    ASSERT_TRUE(PlaceCommand(area.data(), command.data(), command.size()));
    ASSERT_FALSE(writes.empty());
    // The answer area first, all of it zero, and nothing else meanwhile.
    std::size_t at = 0;
    std::string answer;
    for (; at < writes.size() && writes[at].Offset >= AnswerStart; ++at) {
      EXPECT_EQ(writes[at].Offset, AnswerStart + answer.size());
      answer += writes[at].Bytes;
    }
    EXPECT_EQ(answer, std::string(IoAreaSize - AnswerStart, '\0'));
    // Then the command's bytes in order, ending with one zero byte, and
    // nothing after it.
    std::string placed;
    for (; at < writes.size(); ++at) {
      EXPECT_EQ(writes[at].Offset, CommandStart + placed.size());
      EXPECT_LE(writes[at].Offset + writes[at].Bytes.size(), CommandEnd);
      placed += writes[at].Bytes;
    }
    EXPECT_EQ(placed, command + std::string(1, '\0'));
    EXPECT_EQ(writes.back().Offset, CommandStart + command.size());
    EXPECT_EQ(writes.back().Bytes, std::string(1, '\0'));
    // Every other byte is as it was.
    for (std::size_t offset = 0; offset < AnswerStart; ++offset) {
      if (offset < CommandStart || offset > CommandStart + command.size()) {
        EXPECT_EQ(area[offset], '\xA5') << "at offset " << offset;
      }
    }
  }
}

// A command whose zero byte would land on the counter is not placed at all.
TEST(PlaceCommandTest, LongerThanTheCommandAreaWritesNothing) {
  for (const std::size_t size : {MaxCommandLength + 1, std::size_t{1000}}) {
    FakeSystem system;
    std::vector<char> area(IoAreaSize, '\xA5');
    const std::string command(size, 'c');
    EXPECT_FALSE(PlaceCommand(area.data(), command.data(), size));
    EXPECT_EQ(std::string(area.begin(), area.end()),
              std::string(IoAreaSize, '\xA5'));
  }
}

// A text field's bytes up to the first zero byte, never past the field.
TEST(TextFieldTest, TextEndsAtTheFirstZeroByteOrTheFieldsEnd) {
  struct Case {
    std::string Bytes;  // the whole field
    std::size_t Length;
  };
  const Case cases[] = {
      {std::string(5, '\0'), 0},
      {std::string("ab\0cd", 5), 2},
      {std::string("abcd\0", 5), 4},
      {"abcde", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Bytes);
    EXPECT_EQ(FieldTextLength(c.Bytes.data(), c.Bytes.size()), c.Length);
    // From the view: the Lac field (5 bytes), with the byte after it set, so
    // reading past the field would show.
    char area[IoAreaSize] = {};
    std::memcpy(area + offsetof(IoArea, Lac), c.Bytes.data(), 5);
    area[offsetof(IoArea, Lac) + 5] = 'X';
    char out[6];
    std::memset(out, '?', sizeof(out));
    std::size_t length = 99;
    ASSERT_TRUE(ReadTextField(area, QUILLOU_IO_FIELD(Lac), out, length));
    EXPECT_EQ(length, c.Length);
    EXPECT_EQ(std::string(out, 5), c.Bytes);
    EXPECT_EQ(out[5], '?') << "wrote past the field";
  }
}

TEST(TextFieldTest, FaultWhileReadingFails) {
  InitPlatform();
  TestPages pages(2);
  char* const paged_record = pages.Page(1) - 384;
  pages.Protect(1, false, false);
  char out[600];
  std::size_t length = 0;
  EXPECT_FALSE(ReadTextField(paged_record, AnswerField, out, length));
  pages.Protect(1, true, true);
}

TEST(AccessModeNameTest, NamesEveryValue) {
  EXPECT_STREQ(AccessModeName(AccessMode::None), "NONE");
  EXPECT_STREQ(AccessModeName(AccessMode::Read), "READ");
  EXPECT_STREQ(AccessModeName(AccessMode::Write), "WRITE");
  EXPECT_STREQ(AccessModeName(AccessMode::All), "ALL");
  EXPECT_STREQ(AccessModeName(static_cast<AccessMode>(7)), "NONE");
}

TEST(NetworkModeNameTest, NamesEveryCode) {
  EXPECT_EQ(NetworkModeName(1), "GPRS");
  EXPECT_EQ(NetworkModeName(2), "UMTS");
  for (const std::uint32_t code : {0u, 3u, 255u, 257u, 0xFFFFFFFFu})
    EXPECT_EQ(NetworkModeName(code), "unknown") << code;
}

}  // namespace
