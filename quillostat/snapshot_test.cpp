#include "quillostat/snapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/fake_system.h"

namespace {

// A manager seen through a scripted view: read N gives version N of the
// record (the last one repeats), or fails when its entry is empty.
struct Script {
  std::vector<std::string> Versions;
  std::size_t Reads = 0;
};
Script script;

bool ScriptedRead(void* destination, const void* /*view*/, std::size_t size) {
  const std::size_t index = script.Reads < script.Versions.size()
                                ? script.Reads
                                : script.Versions.size() - 1;
  ++script.Reads;
  const std::string& version = script.Versions[index];
  if (version.empty()) return false;
  std::memcpy(destination, version.data(), size);
  return true;
}

std::string Filled(char c) { return std::string(IoAreaSize, c); }

// One byte apart: a torn read shows up anywhere in the record.
std::string With(char c, std::size_t offset, char changed) {
  std::string record = Filled(c);
  record[offset] = changed;
  return record;
}

TEST(SnapshotTest, KeepsTheFirstVersionTwoSuccessiveReadsAgreeOn) {
  struct Case {
    const char* Title;
    std::vector<std::string> Versions;
    SnapshotResult Expected;
    std::string Record;  // what the snapshot must hold
    std::size_t Reads;
  };
  const std::string a = Filled('a'), b = With('a', 983, 'b'),
                    c = With('a', 0, 'c');
  std::vector<std::string> alternating;
  for (std::size_t i = 0; i < SnapshotTries; ++i)
    alternating.push_back(i % 2 ? b : a);
  const std::string last = alternating.back();
  const std::vector<Case> cases = {
      {"StillRecord", {a}, SnapshotResult::Consistent, a, 2},
      {"ChangedOnceThenStill", {a, b, b}, SnapshotResult::Consistent, b, 3},
      // a, b, a: no two successive reads agree although a came twice.
      {"BackAndForthThenStill",
       {a, b, a, c, c},
       SnapshotResult::Consistent,
       c,
       5},
      {"NeverStill", alternating, SnapshotResult::Unsettled, last,
       SnapshotTries},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Title);
    script = Script{test.Versions, 0};
    FakeSystem system;
    Os.ReadView = ScriptedRead;
    unsigned char record[IoAreaSize];
    unsigned char scratch[IoAreaSize];
    EXPECT_EQ(TakeSnapshot(nullptr, record, scratch), test.Expected);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record), IoAreaSize),
              test.Record);
    EXPECT_EQ(script.Reads, test.Reads);
  }
}

TEST(SnapshotTest, AFailedReadFailsTheSnapshotAtOnce) {
  for (const std::vector<std::string>& versions :
       {std::vector<std::string>{""},
        {Filled('a'), ""},
        {Filled('a'), With('a', 5, 'x'), ""}}) {
    script = Script{versions, 0};
    FakeSystem system;
    Os.ReadView = ScriptedRead;
    unsigned char record[IoAreaSize];
    unsigned char scratch[IoAreaSize];
    EXPECT_EQ(TakeSnapshot(nullptr, record, scratch), SnapshotResult::Failed);
    EXPECT_EQ(script.Reads, versions.size());
  }
}

// The real guarded copy: a record whose last page the manager took away.
TEST(SnapshotTest, AViewThatFaultsFailsInsteadOfCrashing) {
  InitPlatform();
  TestPages pages(2);
  char* view = pages.Page(1) - 100;  // the record's end lies on page 1
  std::memset(view, 'r', IoAreaSize);
  unsigned char record[IoAreaSize];
  unsigned char scratch[IoAreaSize];
  ASSERT_EQ(TakeSnapshot(view, record, scratch), SnapshotResult::Consistent);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record), IoAreaSize),
            Filled('r'));
  pages.Protect(1, false, false);
  EXPECT_EQ(TakeSnapshot(view, record, scratch), SnapshotResult::Failed);
  pages.Protect(1, true, true);
}

}  // namespace
