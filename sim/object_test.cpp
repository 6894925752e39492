// The object's and the output file's rules, above a fake system that can make
// any raw call fail: on both systems' paths (POSIX: a name to remove, a size
// set apart; Windows: an owner lock, a section that may be left over), every
// failure is reported and leaves no handle, view, name or lock behind.
#include "sim/object.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/left_over.h"
#include "sim/process.h"
#include "sim/sim_platform.h"

namespace sim {
namespace {

enum class System : std::uint8_t { Posix, Windows };

// One fake system at a time; the tables' entries are plain functions.
struct FakeSim;
FakeSim* g_fake = nullptr;

struct FakeSim {
  explicit FakeSim(System system) : Kind(system) {
    g_fake = this;
    Os.MapSection = Map;
    Os.UnmapSection = Unmap;
    Os.CloseSection = Close;
    Os.SleepMilliseconds = Sleep;
    SimOs.CreateSection = CreateSection;
    SimOs.SetSectionAccess = SetSectionAccess;
    SimOs.MonotonicMilliseconds = Clock;
    SimOs.MapCall = "map";
    SimOs.LastError = [] { return ConsoleStatus{5}; };
    SimOs.DescribeFailure = [](const std::string& what, ConsoleStatus code) {
      return what + " failed (" + std::to_string(code) + ")";
    };
    const bool posix = system == System::Posix;
    SimOs.ResizeSection = posix ? Resize : nullptr;
    SimOs.RemoveSectionName = posix ? RemoveName : nullptr;
    SimOs.RemoveNameOnFault = posix ? OnFault : nullptr;
    SimOs.CreateOwnerLock = posix ? nullptr : CreateLock;
    SimOs.MayCreateGlobalObjects = posix ? nullptr : MayCreateGlobal;
  }
  ~FakeSim() {
    RemoveObject();
    Os = DefaultOsCalls;
    SimOs = DefaultSimOsCalls;
    g_fake = nullptr;
  }
  FakeSim(const FakeSim&) = delete;
  FakeSim& operator=(const FakeSim&) = delete;

  // Counts a call that can fail; true when it is the one to fail.
  bool Fails(const char* call) {
    Calls.emplace_back(call);
    return ++Counted == FailAt;
  }

  static SectionHandle NewHandle(const std::string& what) {
    const SectionHandle handle = ++g_fake->LastHandle;
    g_fake->Open[handle] = what;
    return handle;
  }

  static SectionHandle CreateLock(const char* name, CreateResult& result,
                                  std::string& error) {
    if (g_fake->Fails("CreateOwnerLock") || g_fake->LockHeld) {
      result = g_fake->LockHeld ? CreateResult::Existing : CreateResult::Failed;
      error = "CreateMutexA failed";
      return 0;
    }
    result = CreateResult::Made;
    return NewHandle(std::string("lock ") + name);
  }
  static bool MayCreateGlobal() { return g_fake->Privileged; }
  static SectionHandle CreateSection(const char* name, std::uint64_t,
                                     CreateResult& result, std::string& error) {
    if (g_fake->Fails("CreateSection")) {
      result =
          g_fake->FailureIsDenial ? CreateResult::Denied : CreateResult::Failed;
      error = "CreateSection failed";
      return 0;
    }
    if (g_fake->LeftOver) {
      result = CreateResult::Existing;
      if (g_fake->Kind == System::Posix) {
        error = "exists: remove it";
        return 0;
      }
      return NewHandle("section");
    }
    // A Windows section goes with its last handle; a POSIX name stays.
    if (g_fake->Kind == System::Posix) g_fake->Names.insert(name);
    result = CreateResult::Made;
    return NewHandle("section");
  }
  static bool SetSectionAccess(SectionHandle handle, OthersAccess access,
                               std::string& error) {
    EXPECT_EQ(g_fake->Open.count(handle), 1u);
    if (g_fake->Fails("SetSectionAccess")) {
      error = "SetSectionAccess failed";
      return false;
    }
    g_fake->Granted = access;
    return true;
  }
  static bool Resize(SectionHandle handle, std::uint64_t size,
                     std::string& error) {
    EXPECT_EQ(g_fake->Open.count(handle), 1u);
    if (g_fake->Fails("ResizeSection")) {
      error = "ResizeSection failed";
      return false;
    }
    g_fake->Sizes.push_back(size);
    return true;
  }
  static void RemoveName(const char* name) { g_fake->Names.erase(name); }
  static void OnFault(const char* name) { g_fake->FaultName = name; }
  static void* Map(SectionHandle handle, AccessMode mode, std::size_t length) {
    EXPECT_EQ(g_fake->Open.count(handle), 1u);
    EXPECT_EQ(mode, AccessMode::All);
    if (g_fake->Fails("MapSection")) return nullptr;
    g_fake->Memory.resize(length, 0x5A);
    g_fake->Views.insert(g_fake->Memory.data());
    return g_fake->Memory.data();
  }
  static bool Unmap(void* view, std::size_t) {
    EXPECT_EQ(g_fake->Views.erase(view), 1u);
    return true;
  }
  static bool Close(SectionHandle handle) {
    const auto found = g_fake->Open.find(handle);
    EXPECT_NE(found, g_fake->Open.end());
    if (found == g_fake->Open.end()) return false;
    g_fake->ClosedInOrder.push_back(found->second);
    g_fake->Open.erase(found);
    return true;
  }
  static void Sleep(std::uint32_t milliseconds) {
    g_fake->Now += milliseconds;
    if (g_fake->WhileSleeping) g_fake->WhileSleeping();
  }
  static std::uint64_t Clock() { return g_fake->Now; }

  // Nothing of the object is left.
  void ExpectNothingLeft() const {
    EXPECT_TRUE(Open.empty()) << Open.begin()->second << " still open";
    EXPECT_TRUE(Views.empty());
    EXPECT_TRUE(Names.empty());
    EXPECT_TRUE(FaultName.empty());
    EXPECT_EQ(ObjectBytes(), nullptr);
  }

  System Kind;
  int FailAt = 0;  // the counted call that fails, from 1; 0: none
  int Counted = 0;
  std::vector<std::string> Calls;
  bool LockHeld = false;  // another quillosim runs (Windows)
  bool LeftOver = false;  // an object is there already
  bool FailureIsDenial = false;
  bool Privileged = true;
  SectionHandle LastHandle = 0;
  std::map<SectionHandle, std::string> Open;
  std::vector<std::string> ClosedInOrder;
  std::set<void*> Views;
  std::set<std::string> Names;
  std::string FaultName;
  OthersAccess Granted = OthersAccess::Owner;
  std::vector<std::uint64_t> Sizes;
  std::vector<unsigned char> Memory;
  std::uint64_t Now = 1000;
  std::function<void()> WhileSleeping;
};

struct PathCase {
  System Kind;
  bool LeftOver;
  std::vector<std::string> Calls;  // the counted calls of a success
};

const PathCase PathCases[] = {
    {System::Posix,
     false,
     {"CreateSection", "SetSectionAccess", "ResizeSection", "MapSection"}},
    {System::Windows,
     false,
     {"CreateOwnerLock", "CreateSection", "SetSectionAccess", "MapSection"}},
    // Taken over: mapped, watched, then opened to others.
    {System::Windows,
     true,
     {"CreateOwnerLock", "CreateSection", "MapSection", "SetSectionAccess"}},
};

TEST(CreateObjectTest, EachCallFailingInTurnIsReportedAndLeavesNothing) {
  for (const PathCase& path : PathCases) {
    const std::string label =
        std::string(path.Kind == System::Posix ? "POSIX" : "Windows") +
        (path.LeftOver ? ", left over" : ", new");
    {
      FakeSim fake(path.Kind);
      fake.LeftOver = path.LeftOver;
      Creation how = Creation::New;
      std::string error;
      ASSERT_TRUE(
          CreateObject("QUILLO_IO", 984, OthersAccess::Read, how, error))
          << label << ": " << error;
      EXPECT_EQ(fake.Calls, path.Calls) << label;
      EXPECT_EQ(how, path.LeftOver ? Creation::TakenOver : Creation::New);
      EXPECT_EQ(fake.Granted, OthersAccess::Read) << label;
      EXPECT_EQ(ObjectBytes(), fake.Memory.data()) << label;
      if (path.Kind == System::Posix) {
        EXPECT_EQ(fake.Sizes, std::vector<std::uint64_t>{984});
        EXPECT_EQ(fake.FaultName, "QUILLO_IO");
      }
      // A second object is refused while one is held.
      EXPECT_FALSE(CreateObject("OTHER", 984, OthersAccess::Read, how, error));
      RemoveObject();
      fake.ExpectNothingLeft();
      // The lock goes last: until then no other stand-in takes over.
      if (path.Kind == System::Windows) {
        EXPECT_EQ(fake.ClosedInOrder.back(), "lock quillosim-owner-QUILLO_IO");
      }
      RemoveObject();  // again: nothing to do
    }
    for (int fail = 1; fail <= static_cast<int>(path.Calls.size()); ++fail) {
      FakeSim fake(path.Kind);
      fake.LeftOver = path.LeftOver;
      fake.FailAt = fail;
      Creation how = Creation::New;
      std::string error;
      EXPECT_FALSE(
          CreateObject("QUILLO_IO", 984, OthersAccess::Read, how, error))
          << label << ", " << path.Calls[fail - 1] << " failing";
      EXPECT_FALSE(error.empty()) << label << ", call " << fail;
      EXPECT_EQ(fake.Calls.back(), path.Calls[fail - 1]) << label;
      fake.ExpectNothingLeft();
    }
  }
}

TEST(CreateObjectTest, AnExistingObjectIsRefusedWhereNothingIsLeftOver) {
  FakeSim fake(System::Posix);
  fake.LeftOver = true;
  Creation how = Creation::New;
  std::string error;
  EXPECT_FALSE(CreateObject("QUILLO_IO", 984, OthersAccess::Owner, how, error));
  EXPECT_EQ(error, "exists: remove it");
  fake.ExpectNothingLeft();
}

TEST(CreateObjectTest, AnotherRunningStandInIsNamed) {
  FakeSim fake(System::Windows);
  fake.LockHeld = true;
  Creation how = Creation::New;
  std::string error;
  EXPECT_FALSE(CreateObject("QUILLO_IO", 984, OthersAccess::Owner, how, error));
  EXPECT_EQ(error,
            "another quillosim is running on the section QUILLO_IO (it "
            "holds quillosim-owner-QUILLO_IO)");
  EXPECT_EQ(fake.Calls, std::vector<std::string>{"CreateOwnerLock"});
  fake.ExpectNothingLeft();
}

TEST(CreateObjectTest, ALeftOverRecordThatChangesIsNotTakenOver) {
  FakeSim fake(System::Windows);
  fake.LeftOver = true;
  int looks = 0;
  // A manager still counts its times: the record changes on the 5th look.
  fake.WhileSleeping = [&] {
    if (++looks == 5) fake.Memory[0] ^= 1;
  };
  Creation how = Creation::New;
  std::string error;
  EXPECT_FALSE(CreateObject("QUILLO_IO", 984, OthersAccess::Owner, how, error));
  EXPECT_NE(error.find("its record changes"), std::string::npos) << error;
  EXPECT_EQ(looks, 5);
  fake.ExpectNothingLeft();
}

TEST(CreateObjectTest, ALeftOverRecordIsWatchedForTheWholeQuietTime) {
  FakeSim fake(System::Windows);
  fake.LeftOver = true;
  const std::uint64_t start = fake.Now;
  Creation how = Creation::New;
  std::string error;
  ASSERT_TRUE(CreateObject("QUILLO_IO", 984, OthersAccess::Owner, how, error));
  EXPECT_GE(fake.Now - start, LeftOverQuietMs);
  EXPECT_LT(fake.Now - start, LeftOverQuietMs + LeftOverLookMs);
}

TEST(CreateObjectTest, ADeniedSectionSaysWhy) {
  struct Case {
    const char* Name;
    bool Privileged;
    const char* Hint;
  };
  const Case cases[] = {
      {"Global\\QUILLO_IO", false, "needs the privilege"},
      {"Global\\QUILLO_IO", true, "is not taken over"},
      {"QUILLO_IO", false, "is not taken over"},
  };
  for (const Case& c : cases) {
    FakeSim fake(System::Windows);
    fake.FailAt = 2;  // CreateSection
    fake.FailureIsDenial = true;
    fake.Privileged = c.Privileged;
    Creation how = Creation::New;
    std::string error;
    EXPECT_FALSE(CreateObject(c.Name, 984, OthersAccess::Owner, how, error));
    EXPECT_EQ(error.rfind("CreateSection failed; ", 0), 0u) << error;
    EXPECT_NE(error.find(c.Hint), std::string::npos) << c.Name << ": " << error;
    fake.ExpectNothingLeft();
  }
}

TEST(CreateObjectTest, ShrinkAndRestoreResizeWhereTheSystemCan) {
  {
    FakeSim fake(System::Posix);
    Creation how = Creation::New;
    std::string error;
    ASSERT_TRUE(
        CreateObject("QUILLO_IO", 984, OthersAccess::Owner, how, error));
    EXPECT_TRUE(ShrinkObject(error));
    EXPECT_TRUE(RestoreObjectSize(error));
    EXPECT_EQ(fake.Sizes, (std::vector<std::uint64_t>{984, 0, 984}));
    fake.FailAt = fake.Counted + 1;
    EXPECT_FALSE(ShrinkObject(error));
    EXPECT_EQ(error, "ResizeSection failed");
  }
  FakeSim fake(System::Windows);
  Creation how = Creation::New;
  std::string error;
  ASSERT_TRUE(CreateObject("QUILLO_IO", 984, OthersAccess::Owner, how, error));
  EXPECT_FALSE(ShrinkObject(error));
  EXPECT_FALSE(RestoreObjectSize(error));
  EXPECT_NE(error.find("not supported"), std::string::npos);
}

// The output file's checks, over a real temporary file that the fake system
// hands out and describes as the case says.
struct OutputFake {
  OutputFake() {
    g_output = this;
    SimOs.OpenOutput = [](const char*, bool) -> std::FILE* {
      if (g_output->OpenFails) return nullptr;
      g_output->File = std::tmpfile();
      return g_output->File;
    };
    SimOs.DescribeFile = [](std::FILE*, SectionFacts& facts) {
      facts = g_output->Facts;
      return !g_output->DescribeFails;
    };
    SimOs.DescribePath = [](const char*, PathKind& kind) {
      kind = g_output->There;
      return g_output->Exists;
    };
    SimOs.MakeBlocking = [](std::FILE*) { return !g_output->BlockingFails; };
    SimOs.EmptyFile = [](std::FILE*) {
      ++g_output->Emptied;
      return true;
    };
    SimOs.LastError = [] { return ConsoleStatus{5}; };
    SimOs.DescribeFailure = [](const std::string& what, ConsoleStatus) {
      return what + " failed";
    };
  }
  ~OutputFake() {
    SimOs = DefaultSimOsCalls;
    g_output = nullptr;
  }
  OutputFake(const OutputFake&) = delete;
  OutputFake& operator=(const OutputFake&) = delete;

  static OutputFake* g_output;
  bool OpenFails = false;
  bool Exists = false;
  PathKind There = PathKind::RegularFile;
  bool DescribeFails = false;
  bool BlockingFails = false;
  SectionFacts Facts = PlainFileOfOnesOwn();

  static SectionFacts PlainFileOfOnesOwn() {
    SectionFacts facts;
    facts.RegularFile = true;
    facts.Names = 1;
    facts.OwnedByCaller = true;
    return facts;
  }
  int Emptied = 0;
  std::FILE* File = nullptr;
};
OutputFake* OutputFake::g_output = nullptr;

TEST(OpenOutputFileTest, RefusesWhatIsNotAPlainFileOfOnesOwnAndEmptiesNothing) {
  struct Case {
    const char* What;
    std::function<void(OutputFake&)> Set;
    const char* Error;
  };
  const Case cases[] = {
      {"link",
       [](OutputFake& f) {
         f.OpenFails = true;
         f.Exists = true;
         f.There = PathKind::Link;
       },
       "'log' is a symbolic link, which is not followed"},
      {"fifo",
       [](OutputFake& f) {
         f.OpenFails = true;
         f.Exists = true;
         f.There = PathKind::Other;
       },
       "'log' is not a regular file"},
      {"missing directory", [](OutputFake& f) { f.OpenFails = true; },
       "cannot open 'log': "},
      {"fstat", [](OutputFake& f) { f.DescribeFails = true; },
       "fstat('log') failed"},
      {"device", [](OutputFake& f) { f.Facts.RegularFile = false; },
       "'log' is not a regular file"},
      {"another user's", [](OutputFake& f) { f.Facts.OwnedByCaller = false; },
       "'log' belongs to another user"},
      {"two names", [](OutputFake& f) { f.Facts.Names = 2; },
       "'log' has more than one name (hard links)"},
      {"fcntl", [](OutputFake& f) { f.BlockingFails = true; },
       "fcntl('log') failed"},
  };
  for (const Case& c : cases) {
    OutputFake fake;
    c.Set(fake);
    std::string error;
    EXPECT_EQ(OpenOutputFile("log", false, error), nullptr) << c.What;
    EXPECT_EQ(error.rfind(c.Error, 0), 0u) << c.What << ": " << error;
    EXPECT_EQ(fake.Emptied, 0) << c.What;
  }
}

TEST(OpenOutputFileTest, EmptiesOnlyAFileToReplaceAndAsksNothingItCannot) {
  for (const bool append : {false, true}) {
    OutputFake fake;
    std::string error;
    std::FILE* file = OpenOutputFile("log", append, error);
    ASSERT_NE(file, nullptr) << error;
    EXPECT_EQ(fake.Emptied, append ? 0 : 1);
    std::fclose(file);
  }
  // Windows: no facts, no checks; fopen's own modes do the rest.
  OutputFake fake;
  fake.Facts = SectionFacts{};
  SimOs.DescribeFile = nullptr;
  SimOs.MakeBlocking = nullptr;
  SimOs.EmptyFile = nullptr;
  std::string error;
  std::FILE* file = OpenOutputFile("log", false, error);
  ASSERT_NE(file, nullptr) << error;
  std::fclose(file);
}

}  // namespace
}  // namespace sim
