#include "ioarea/file_trust.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A regular file of one name that the caller (1000) owns; cases change one
// fact.
SectionFacts Own() {
  SectionFacts facts;
  facts.RegularFile = true;
  facts.Names = 1;
  facts.Owner = 1000;
  facts.OwnedByCaller = true;
  facts.OwnedByRoot = false;
  facts.CallerIsRoot = false;
  return facts;
}

SectionFacts Owned(std::uint64_t owner) {
  SectionFacts facts = Own();
  facts.Owner = owner;
  facts.OwnedByCaller = false;
  facts.OwnedByRoot = owner == 0;
  return facts;
}

// The one rule as the IO area applies it (root trusted, maybe one user) and
// as the stand-in's output files do (the caller's own alone): the first
// part broken, and what it says.
TEST(FileTrustTest, OneRuleForEveryOwnerSet) {
  SectionFacts fifo = Own();
  fifo.RegularFile = false;
  SectionFacts linked = Own();
  linked.Names = 2;
  SectionFacts unknown;  // Windows: no facts at all
  SectionFacts roots_linked = Owned(0);
  roots_linked.Names = 3;
  const TrustedOwners io_area{true, {}};
  const TrustedOwners with_user{true, 998};
  const TrustedOwners own_only{false, {}};
  struct Case {
    const char* Title;
    SectionFacts Facts;
    TrustedOwners Owners;
    FileTrust Trust;
    std::uint64_t Detail;
    bool ThroughUser;
  };
  const std::vector<Case> cases = {
      {"own file", Own(), io_area, FileTrust::Trusted, 0, false},
      {"own file, own only", Own(), own_only, FileTrust::Trusted, 0, false},
      {"root's, root trusted", Owned(0), io_area, FileTrust::Trusted, 0, false},
      {"root's, own only", Owned(0), own_only, FileTrust::OtherOwner, 0, false},
      {"another user's", Owned(1001), io_area, FileTrust::OtherOwner, 1001,
       false},
      {"the trusted user's", Owned(998), with_user, FileTrust::Trusted, 998,
       true},
      {"another than the trusted user", Owned(999), with_user,
       FileTrust::OtherOwner, 999, false},
      {"not a regular file comes first", fifo, io_area,
       FileTrust::NotRegularFile, 0, false},
      {"a second name", linked, io_area, FileTrust::MoreThanOneName, 2, false},
      {"root's with three names", roots_linked, io_area,
       FileTrust::MoreThanOneName, 3, false},
      {"nothing known refuses nothing", unknown, own_only, FileTrust::Trusted,
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Title);
    const FileTrustVerdict verdict = JudgeFile(c.Facts, c.Owners);
    EXPECT_EQ(verdict.Trust, c.Trust);
    EXPECT_EQ(verdict.Detail, c.Detail);
    EXPECT_EQ(verdict.ThroughUser, c.ThroughUser);
  }
}

}  // namespace
