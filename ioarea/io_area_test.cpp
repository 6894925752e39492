#include "ioarea/io_area.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ioarea/platform.h"
#include "tests/fake_system.h"

namespace {

const std::string Global = "Global\\QUILLO_IO";
const std::string Local = "QUILLO_IO";
const std::string All = std::to_string(FileMapAllAccess);
const std::string Write = std::to_string(FileMapWrite);
const std::string Read = std::to_string(FileMapRead);

struct AttachCase {
  const char* Title;
  std::vector<FakeSection> Sections;
  AccessMode Expected;
  std::vector<std::string> Calls;
};

char record[IoAreaSize];

FakeSection Granting(const std::string& name,
                     std::vector<std::uint32_t> granted,
                     bool map_fails = false) {
  return FakeSection{name, std::move(granted), record, map_fails};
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
        AttachCase{
            "FullAccessOnGlobalStopsAtOnce",
            {Granting(Global, {FileMapAllAccess, FileMapWrite, FileMapRead})},
            AccessMode::All,
            {"open " + Global + " " + All, "map 1 " + All + " 984"}},
        AttachCase{"WriteOnly",
                   {Granting(Global, {FileMapWrite})},
                   AccessMode::Write,
                   {"open " + Global + " " + All,
                    "open " + Global + " " + Write, "map 1 " + Write + " 984"}},
        AttachCase{
            "ReadOnlyAfterTwoFailedAttempts",
            {Granting(Global, {FileMapRead})},
            AccessMode::Read,
            {"open " + Global + " " + All, "open " + Global + " " + Write,
             "open " + Global + " " + Read, "map 1 " + Read + " 984"}},
        AttachCase{
            "ReadOnlyGlobalWinsOverWritableLocal",
            {Granting(Global, {FileMapRead}),
             Granting(Local, {FileMapAllAccess, FileMapWrite, FileMapRead})},
            AccessMode::Read,
            {"open " + Global + " " + All, "open " + Global + " " + Write,
             "open " + Global + " " + Read, "map 1 " + Read + " 984"}},
        AttachCase{
            "LocalNameWhenNoGlobal",
            {Granting(Local, {FileMapAllAccess, FileMapWrite, FileMapRead})},
            AccessMode::All,
            {"open " + Global + " " + All, "open " + Global + " " + Write,
             "open " + Global + " " + Read, "open " + Local + " " + All,
             "map 1 " + All + " 984"}},
        AttachCase{
            "FailedMapClosesItsHandleAndGoesOn",
            {Granting(Global, {FileMapAllAccess, FileMapWrite, FileMapRead},
                      true),
             Granting(Local, {FileMapWrite})},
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

// The single-right attach asks for exactly the right it is given, on each
// name in turn, never for a stronger one.
TEST(OpenIoAreaWithTest, AsksForTheOneRightOnlyOnBothNamesInOrder) {
  struct Case {
    std::vector<FakeSection> Sections;
    std::uint32_t Access;
    bool Expected;
    std::vector<std::string> Calls;
  };
  const std::vector<Case> cases = {
      {{},
       FileMapRead,
       false,
       {"open " + Global + " " + Read, "open " + Local + " " + Read}},
      {{Granting(Global, {FileMapAllAccess, FileMapWrite, FileMapRead})},
       FileMapRead,
       true,
       {"open " + Global + " " + Read, "map 1 " + Read + " 984"}},
      // Read only on the global name: a writer goes on to the local one.
      {{Granting(Global, {FileMapRead}), Granting(Local, {FileMapWrite})},
       FileMapWrite,
       true,
       {"open " + Global + " " + Write, "open " + Local + " " + Write,
        "map 2 " + Write + " 984"}},
      {{Granting(Global, {FileMapRead})},
       FileMapWrite,
       false,
       {"open " + Global + " " + Write, "open " + Local + " " + Write}},
      {{Granting(Global, {FileMapRead}, true)},
       FileMapRead,
       false,
       {"open " + Global + " " + Read, "map 1 " + Read + " 984", "close 1",
        "open " + Local + " " + Read}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    FakeSystem system;
    system.Sections = cases[i].Sections;
    SectionHandle handle = 0;
    void* view = nullptr;
    EXPECT_EQ(OpenIoAreaWith(cases[i].Access, handle, view), cases[i].Expected);
    EXPECT_EQ(system.Calls, cases[i].Calls);
    EXPECT_EQ(system.OpenHandles, cases[i].Expected ? 1u : 0u);
    EXPECT_EQ(view != nullptr, cases[i].Expected);
    EXPECT_EQ(handle != 0, cases[i].Expected);
    CloseIoArea(handle, view);
    EXPECT_EQ(system.OpenHandles, 0u);
  }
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

TEST(AccessModeNameTest, NamesEveryValue) {
  EXPECT_STREQ(AccessModeName(AccessMode::None), "NONE");
  EXPECT_STREQ(AccessModeName(AccessMode::Read), "READ");
  EXPECT_STREQ(AccessModeName(AccessMode::Write), "WRITE");
  EXPECT_STREQ(AccessModeName(AccessMode::All), "ALL");
  EXPECT_STREQ(AccessModeName(static_cast<AccessMode>(7)), "NONE");
}

}  // namespace
