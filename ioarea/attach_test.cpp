#include "ioarea/attach.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/fake_system.h"

namespace {

const char Global[] = "Global\\QUILLO_IO";
const char Local[] = "QUILLO_IO";

char record[IoAreaSize];

// What a POSIX system says of a good object of the caller's own; cases
// change one fact.
SectionFacts OwnObject() {
  SectionFacts facts;
  facts.RegularFile = true;
  facts.Names = 1;
  facts.Owner = 1000;
  facts.OwnedByCaller = true;
  facts.OwnedByRoot = false;
  facts.CallerIsRoot = false;
  facts.Size = IoAreaSize;
  return facts;
}

SectionFacts RootsObject(bool caller_is_root) {
  SectionFacts facts = OwnObject();
  facts.Owner = 0;
  facts.OwnedByCaller = caller_is_root;
  facts.OwnedByRoot = true;
  facts.CallerIsRoot = caller_is_root;
  return facts;
}

struct JudgeCase {
  const char* Title;
  SectionFacts Facts;
  // The verdict for All, Write, Read.
  AttachReason Expected[3];
  std::uint64_t Detail;
};

void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.Title; }

class JudgeTest : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(JudgeTest, EveryRuleForEveryRight) {
  const JudgeCase& c = GetParam();
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(AccessModeName(AccessOrder[i]));
    const AttachVerdict verdict = JudgeSection(c.Facts, AccessOrder[i]);
    EXPECT_EQ(verdict.Reason, c.Expected[i]);
    EXPECT_EQ(verdict.Mode, AccessOrder[i]);
    if (verdict.Reason != AttachReason::Attached) {
      EXPECT_EQ(verdict.Detail, c.Detail);
    }
  }
}

constexpr AttachReason Yes = AttachReason::Attached;

SectionFacts With(SectionFacts facts, void (*change)(SectionFacts&)) {
  change(facts);
  return facts;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JudgeTest,
    ::testing::Values(
        JudgeCase{
            "NothingKnownAsOnWindows", SectionFacts{}, {Yes, Yes, Yes}, 0},
        JudgeCase{"OwnObject", OwnObject(), {Yes, Yes, Yes}, 0},
        JudgeCase{"RootsObjectForAUser",
                  RootsObject(false),
                  {AttachReason::AllNotOwn, Yes, Yes},
                  0},
        JudgeCase{"RootsObjectForRoot", RootsObject(true), {Yes, Yes, Yes}, 0},
        JudgeCase{"AnotherUsersObject",
                  With(OwnObject(),
                       [](SectionFacts& f) {
                         f.Owner = 1001;
                         f.OwnedByCaller = false;
                       }),
                  {AttachReason::OtherOwner, AttachReason::OtherOwner,
                   AttachReason::OtherOwner},
                  1001},
        JudgeCase{"AnotherUsersObjectForRoot",
                  With(RootsObject(true),
                       [](SectionFacts& f) {
                         f.Owner = 1001;
                         f.OwnedByCaller = false;
                         f.OwnedByRoot = false;
                       }),
                  {AttachReason::OtherOwner, AttachReason::OtherOwner,
                   AttachReason::OtherOwner},
                  1001},
        JudgeCase{"TwoNames",
                  With(OwnObject(), [](SectionFacts& f) { f.Names = 2; }),
                  {AttachReason::MoreThanOneName, AttachReason::MoreThanOneName,
                   AttachReason::MoreThanOneName},
                  2},
        JudgeCase{
            "NotARegularFile",
            With(OwnObject(), [](SectionFacts& f) { f.RegularFile = false; }),
            {AttachReason::NotRegularFile, AttachReason::NotRegularFile,
             AttachReason::NotRegularFile},
            0},
        JudgeCase{
            "OneByteShort",
            With(OwnObject(), [](SectionFacts& f) { f.Size = IoAreaSize - 1; }),
            {AttachReason::TooShort, AttachReason::TooShort,
             AttachReason::TooShort},
            IoAreaSize - 1},
        JudgeCase{"Longer",
                  With(OwnObject(),
                       [](SectionFacts& f) { f.Size = IoAreaSize + 4096; }),
                  {Yes, Yes, Yes},
                  0}),
    [](const ::testing::TestParamInfo<JudgeCase>& param_info) {
      return std::string(param_info.param.Title);
    });

SectionFacts UsersObject(std::uint64_t owner) {
  SectionFacts facts = OwnObject();
  facts.Owner = owner;
  facts.OwnedByCaller = false;
  return facts;
}

// A trusted owner (quillostat --owner) lets that one user's objects pass the
// owner rule, for Write and Read; every other rule still holds, and nobody
// else's objects come in with it.
TEST(TrustedOwnerTest, WidensTheOwnerRuleForThatUserAlone) {
  const struct {
    const char* Title;
    SectionFacts Facts;
    TrustedOwner Trusted;
    AttachReason Expected[3];  // All, Write, Read
    std::uint64_t Detail;      // of a refusal, and of an attach through trust
    bool ThroughTrust;         // of Write and Read when they attach
  } cases[] = {
      {"TrustedUsersObject",
       UsersObject(1001),
       1001,
       {AttachReason::AllNotOwn, Yes, Yes},
       1001,
       true},
      {"AnotherUserStillRefused",
       UsersObject(1002),
       1001,
       {AttachReason::OtherOwner, AttachReason::OtherOwner,
        AttachReason::OtherOwner},
       1002,
       false},
      {"TrustedButTwoNames",
       With(UsersObject(1001), [](SectionFacts& f) { f.Names = 2; }),
       1001,
       {AttachReason::MoreThanOneName, AttachReason::MoreThanOneName,
        AttachReason::MoreThanOneName},
       2,
       false},
      {"TrustedButShort",
       With(UsersObject(1001), [](SectionFacts& f) { f.Size = 100; }),
       1001,
       {AttachReason::AllNotOwn, AttachReason::TooShort,
        AttachReason::TooShort},
       100,
       false},
      {"TrustedButNotARegularFile",
       With(UsersObject(1001), [](SectionFacts& f) { f.RegularFile = false; }),
       1001,
       {AttachReason::NotRegularFile, AttachReason::NotRegularFile,
        AttachReason::NotRegularFile},
       0,
       false},
      // An owner the system does not name cannot be the trusted one.
      {"OwnerUnknown",
       With(UsersObject(1001), [](SectionFacts& f) { f.Owner.reset(); }),
       1001,
       {AttachReason::OtherOwner, AttachReason::OtherOwner,
        AttachReason::OtherOwner},
       0,
       false},
      {"OwnObjectNotThroughTrust",
       OwnObject(),
       1001,
       {Yes, Yes, Yes},
       0,
       false},
      {"RootsObjectNotThroughTrust",
       RootsObject(false),
       1001,
       {AttachReason::AllNotOwn, Yes, Yes},
       0,
       false},
      {"RootAsCallerTrustingAUser",
       With(RootsObject(true),
            [](SectionFacts& f) {
              f.Owner = 998;
              f.OwnedByCaller = false;
              f.OwnedByRoot = false;
            }),
       998,
       {AttachReason::AllNotOwn, Yes, Yes},
       998,
       true},
      {"NothingKnownAsOnWindows",
       SectionFacts{},
       1001,
       {Yes, Yes, Yes},
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Title);
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(AccessModeName(AccessOrder[i]));
      const AttachVerdict verdict =
          JudgeSection(c.Facts, AccessOrder[i], c.Trusted);
      EXPECT_EQ(verdict.Reason, c.Expected[i]);
      EXPECT_EQ(verdict.Trusted, c.Trusted);
      const bool attached = verdict.Reason == Yes;
      EXPECT_EQ(verdict.ThroughTrust, attached && c.ThroughTrust);
      if (!attached && verdict.Reason != AttachReason::AllNotOwn) {
        EXPECT_EQ(verdict.Detail, c.Detail);
      }
      if (attached && c.ThroughTrust) {
        EXPECT_EQ(verdict.Detail, c.Detail);
      }
    }
    // Without the trust, the same object is judged by QuilloU's own rule.
    if (c.ThroughTrust) {
      EXPECT_EQ(JudgeSection(c.Facts, AccessMode::Read).Reason,
                AttachReason::OtherOwner);
    }
  }
}

FakeSection Section(const char* name, std::vector<AccessMode> granted,
                    SectionFacts facts) {
  return FakeSection{name, std::move(granted), record, false, facts};
}

const std::vector<AccessMode> AllRights = {AccessMode::All, AccessMode::Write,
                                           AccessMode::Read};

// An object under the global name that the caller may not even read, and a
// good one under the local name: the search goes on, and the global name's
// verdict says why it was passed over.
TEST(AttachNameTest, PassedOverNameSaysWhyAndTheNextIsAttached) {
  FakeSystem system;
  SectionFacts others = OwnObject();
  others.Owner = 1001;
  others.OwnedByCaller = false;
  system.Sections = {Section(Global, AllRights, others),
                     Section(Local, AllRights, OwnObject())};
  SectionHandle handle = 0;
  void* view = nullptr;
  const AttachVerdict global =
      AttachNameFor(ConsolePolicy, Global, handle, view);
  EXPECT_EQ(global.Reason, AttachReason::OtherOwner);
  EXPECT_EQ(global.Mode, AccessMode::Read);
  EXPECT_EQ(global.Detail, 1001u);
  EXPECT_EQ(system.OpenHandles, 0u);
  EXPECT_EQ(OpenIoArea(handle, view), AccessMode::All);
  EXPECT_EQ(system.Calls.back(), "map 2 ALL 984");
  CloseIoArea(handle, view);
  EXPECT_EQ(system.OpenHandles, 0u);
}

// Through the raw calls: with the trust, the trusted user's object is
// attached with WRITE (ALL stays the owner's); QuilloU's own search, which
// trusts nobody, still passes it over.
TEST(AttachNameTest, TrustedOwnersObjectForQuillostatButNotForQuilloU) {
  FakeSystem system;
  system.Sections = {Section(Global, AllRights, UsersObject(1001))};
  SectionHandle handle = 0;
  void* view = nullptr;
  const AttachVerdict trusted =
      AttachNameFor(ConsolePolicy, Global, handle, view, 1001);
  EXPECT_EQ(trusted.Reason, AttachReason::Attached);
  EXPECT_EQ(trusted.Mode, AccessMode::Write);
  EXPECT_TRUE(trusted.ThroughTrust);
  EXPECT_EQ(system.OpenHandles, 1u);
  CloseIoArea(handle, view);
  const AttachVerdict other =
      AttachNameFor(ConsolePolicy, Global, handle, view, 1002);
  EXPECT_EQ(other.Reason, AttachReason::OtherOwner);
  EXPECT_EQ(OpenIoArea(handle, view), AccessMode::None);
  EXPECT_EQ(system.OpenHandles, 0u);
}

// Each program's order over both names, from one table: what is granted
// under each name, and what each policy makes of it. Writing never passes
// over a first name that grants reading only; Reading takes the first name
// that may be read; Console takes the strongest right of the first name.
TEST(AttachForTest, EachPolicyAttachesTheNameAndRightItsProgramNeeds) {
  using Rights = std::vector<AccessMode>;
  const Rights none;
  const Rights read = {AccessMode::Read};
  const Rights write = {AccessMode::Write, AccessMode::Read};
  struct Case {
    const char* Title;
    const AttachPolicy& Policy;
    Rights GlobalRights;  // empty: nothing under the name
    Rights LocalRights;
    bool Attached;
    bool TooWeak;
    std::size_t Name;
    AccessMode Mode;  // held when attached
    AttachReason GlobalVerdict;
  };
  const std::vector<Case> cases = {
      {"console: first name, strongest right", ConsolePolicy, AllRights,
       AllRights, true, false, 0, AccessMode::All, AttachReason::Attached},
      {"console: a read-only first name is still the one", ConsolePolicy, read,
       AllRights, true, false, 0, AccessMode::Read, AttachReason::Attached},
      {"console: nothing under the first name", ConsolePolicy, none, write,
       true, false, 1, AccessMode::Write, AttachReason::NotThere},
      {"reading: Read alone, even where All is granted", ReadingPolicy,
       AllRights, none, true, false, 0, AccessMode::Read,
       AttachReason::Attached},
      {"reading: the next name when the first refuses", ReadingPolicy,
       Rights{AccessMode::Write}, read, true, false, 1, AccessMode::Read,
       AttachReason::AccessDenied},
      {"writing: Write, never All", WritingPolicy, AllRights, none, true, false,
       0, AccessMode::Write, AttachReason::Attached},
      {"writing: a read-only first name ends the search", WritingPolicy, read,
       AllRights, false, true, 0, AccessMode::None, AttachReason::Attached},
      {"writing: nothing under the first name", WritingPolicy, none, write,
       true, false, 1, AccessMode::Write, AttachReason::NotThere},
      {"writing: nothing anywhere", WritingPolicy, none, none, false, false, 1,
       AccessMode::None, AttachReason::NotThere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Title);
    FakeSystem system;
    if (!c.GlobalRights.empty())
      system.Sections.push_back(Section(Global, c.GlobalRights, OwnObject()));
    if (!c.LocalRights.empty())
      system.Sections.push_back(Section(Local, c.LocalRights, OwnObject()));
    SectionHandle handle = 0;
    void* view = nullptr;
    const AttachOutcome outcome = AttachFor(c.Policy, handle, view);
    EXPECT_EQ(outcome.Attached, c.Attached);
    EXPECT_EQ(outcome.TooWeak, c.TooWeak);
    EXPECT_EQ(outcome.Name, c.Name);
    EXPECT_EQ(outcome.Verdicts[0].Reason, c.GlobalVerdict);
    if (c.Attached) {
      EXPECT_EQ(outcome.Verdicts[c.Name].Mode, c.Mode);
      EXPECT_NE(view, nullptr);
      EXPECT_EQ(system.OpenHandles, 1u);
      CloseIoArea(handle, view);
    } else {
      EXPECT_EQ(handle, 0u);
      EXPECT_EQ(view, nullptr);
    }
    EXPECT_EQ(system.OpenHandles, 0u);
    EXPECT_EQ(system.MappedViews, 0u);
  }
}

// Each raw call made to fail, one at a time, call number N of its entry,
// while QuilloU attaches a root-owned object as a user (All is refused by
// the owner rule, Write is granted) and lets it go. Whatever fails, the
// search goes on to the next right, and no handle or view outlives it.
struct FaultCase {
  const char* Entry;
  std::size_t Call;
  AccessMode Attached;      // what OpenIoArea ends with
  AttachReason AllVerdict;  // the first attempt's
};

TEST(AttachFaultTest, EveryRawCallFailingInTurn) {
  const FaultCase cases[] = {
      {"none", 0, AccessMode::Write, AttachReason::AllNotOwn},
      {"open", 1, AccessMode::Write, AttachReason::OpenFailed},
      {"open", 2, AccessMode::Read, AttachReason::AllNotOwn},
      {"describe", 1, AccessMode::Write, AttachReason::NotDescribed},
      {"describe", 2, AccessMode::Read, AttachReason::AllNotOwn},
      {"map", 1, AccessMode::Read, AttachReason::AllNotOwn},
      {"close", 1, AccessMode::Write, AttachReason::AllNotOwn},
      {"close", 2, AccessMode::Write, AttachReason::AllNotOwn},
      {"unmap", 1, AccessMode::Write, AttachReason::AllNotOwn},
  };
  // Every call the run makes, by entry, when nothing fails: each one is
  // made to fail by some case above.
  std::map<std::string, std::size_t> covered;
  for (const FaultCase& c : cases)
    if (c.Call > covered[c.Entry]) covered[c.Entry] = c.Call;
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(std::string(c.Entry) + " #" + std::to_string(c.Call));
    FakeSystem system;
    system.Sections = {Section(Global, AllRights, RootsObject(false))};
    system.FailSectionCall[c.Entry] = c.Call;
    SectionHandle handle = 0;
    void* view = nullptr;
    // The first attempt alone, for its verdict, then the whole search.
    const AttachVerdict first =
        AttachWith(Global, AccessMode::All, handle, view);
    EXPECT_EQ(first.Reason, c.AllVerdict);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(system.OpenHandles, 0u);
    system.SectionCalls.clear();
    system.FailSectionCall[c.Entry] = c.Call;
    EXPECT_EQ(OpenIoArea(handle, view), c.Attached);
    EXPECT_EQ(system.OpenHandles, 1u);
    EXPECT_EQ(system.MappedViews, 1u);
    CloseIoArea(handle, view);
    EXPECT_EQ(system.OpenHandles, 0u);
    EXPECT_EQ(system.MappedViews, 0u);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(view, nullptr);
    if (std::string(c.Entry) == "none") {
      EXPECT_EQ(system.SectionCalls,
                (std::map<std::string, std::size_t>{{"open", 2},
                                                    {"describe", 2},
                                                    {"map", 1},
                                                    {"close", 2},
                                                    {"unmap", 1}}));
      for (const auto& [entry, calls] : system.SectionCalls)
        EXPECT_GE(covered[entry], calls) << entry << " is never failed";
    }
  }
}

// A single attempt whose only object fails at each raw step: the verdict
// names the step, and nothing stays open.
TEST(AttachFaultTest, EachFailingStepIsTheVerdictOfItsAttempt) {
  const struct {
    const char* Entry;
    AttachReason Expected;
    std::uint64_t Detail;
  } cases[] = {
      {"open", AttachReason::OpenFailed, 24},
      {"describe", AttachReason::NotDescribed, 0},
      {"map", AttachReason::MapFailed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Entry);
    FakeSystem system;
    system.FailStatus = 24;
    system.Sections = {Section(Local, AllRights, OwnObject())};
    system.FailSectionCall[c.Entry] = 1;
    SectionHandle handle = 7;
    void* view = &handle;
    const AttachVerdict verdict =
        AttachWith(Local, AccessMode::Read, handle, view);
    EXPECT_EQ(verdict.Reason, c.Expected);
    EXPECT_EQ(verdict.Detail, c.Detail);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(system.OpenHandles, 0u);
    EXPECT_EQ(system.MappedViews, 0u);
  }
}

// The words --explain and quillostat's messages show; scripts read them.
TEST(DescribeVerdictTest, PlainWords) {
  const struct {
    AttachVerdict Verdict;
    const char* Text;
  } cases[] = {
      {{AttachReason::Attached, AccessMode::Write, 0}, "attached with WRITE"},
      {{AttachReason::NotThere, AccessMode::Read, 2}, "not there"},
      {{AttachReason::AccessDenied, AccessMode::Read, 13}, "access denied"},
      {{AttachReason::NotRegularFile, AccessMode::Read, 0},
       "not a regular file"},
      {{AttachReason::MoreThanOneName, AccessMode::Read, 2},
       "has 2 names (hard links)"},
      {{AttachReason::OtherOwner, AccessMode::Read, 1001},
       "belongs to user 1001, neither you nor root"},
      {{AttachReason::OtherOwner, AccessMode::Read, 1001, 998},
       "belongs to user 1001, neither you, root nor the trusted user 998"},
      {{AttachReason::OtherOwner, AccessMode::Read, 4294967295u, 4294967294u},
       "belongs to user 4294967295, neither you, root nor the trusted user "
       "4294967294"},
      {{AttachReason::Attached, AccessMode::Read, 998, 998, true},
       "attached with READ (trusted user's)"},
      {{AttachReason::AllNotOwn, AccessMode::All, 0},
       "belongs to user 0; ALL only for your own"},
      {{AttachReason::TooShort, AccessMode::Read, 983},
       "too short (983 bytes, 984 needed)"},
      {{AttachReason::NotDescribed, AccessMode::Read, 0}, "cannot be examined"},
      {{AttachReason::OpenFailed, AccessMode::Read, 24},
       "cannot be opened (error 24)"},
      {{AttachReason::MapFailed, AccessMode::Read, 0}, "cannot be mapped"},
  };
  for (const auto& c : cases) {
    char text[VerdictTextMax];
    const std::size_t length = DescribeVerdict(c.Verdict, text, sizeof(text));
    EXPECT_EQ(std::string(text, length), c.Text);
  }
  // Cut to the room given, with its zero byte.
  char small[5];
  EXPECT_EQ(DescribeVerdict({AttachReason::NotThere, AccessMode::Read, 0},
                            small, sizeof(small)),
            4u);
  EXPECT_STREQ(small, "not ");
}

}  // namespace
