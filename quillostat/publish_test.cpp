// Publishing a file in place, over a folder that the test plays: each raw
// call made to fail in turn, and what another user may have put in the
// folder beforehand.
#include "quillostat/publish.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ioarea/platform.h"
#include "quillostat/file_platform.h"

namespace {

// What the folder holds under a name.
enum class Planted { File, Folder, Link, Fifo };

struct Entry {
  Planted Kind = Planted::File;
  std::string Bytes;
  bool Shared = false;  // readable by all
  bool Flushed = false;
};

// The folder "/d" as the fake calls see it, and the calls made, in order.
struct FakeFolder {
  std::map<std::string, Entry> Entries;
  std::map<FileHandle, std::string> Open;
  std::vector<std::string> Calls;
  FileHandle Next = 3;
  // The call (1: the first) that fails with Other, and the kind it fails
  // with; 0: none.
  std::size_t FailAt = 0;
  FileErrorKind FailKind = FileErrorKind::Other;
  // How many Replace calls answer Busy before one succeeds.
  int BusyReplaces = 0;
  int Sleeps = 0;

  bool Fails(const std::string& call, FileError& error) {
    Calls.push_back(call);
    if (Calls.size() != FailAt) return false;
    error = FileError{FailKind, 28};
    return true;
  }
};

FakeFolder* folder = nullptr;

bool FakeCreateNew(const char* path, FileHandle& file, FileError& error) {
  if (folder->Fails("create " + std::string(path), error)) return false;
  if (folder->Entries.count(path) != 0) {
    error = FileError{FileErrorKind::Exists, 17};
    return false;
  }
  folder->Entries[path] = Entry{};
  file = folder->Next++;
  folder->Open[file] = path;
  return true;
}

bool FakeWriteAll(FileHandle file, const char* bytes, std::size_t size,
                  FileError& error) {
  if (folder->Fails("write", error)) {
    // A failed write may have written part.
    folder->Entries[folder->Open.at(file)].Bytes.append(bytes, size / 2);
    return false;
  }
  folder->Entries[folder->Open.at(file)].Bytes.append(bytes, size);
  return true;
}

bool FakeFlush(FileHandle file, FileError& error) {
  if (folder->Fails("flush", error)) return false;
  folder->Entries[folder->Open.at(file)].Flushed = true;
  return true;
}

bool FakeShare(FileHandle file, FileError& error) {
  if (folder->Fails("share", error)) return false;
  folder->Entries[folder->Open.at(file)].Shared = true;
  return true;
}

bool FakeClose(FileHandle file, FileError& error) {
  // A failed close still closes, as close() does.
  const bool failed = folder->Fails("close", error);
  folder->Open.erase(file);
  return !failed;
}

bool FakeReplace(const char* from, const char* to, FileError& error) {
  if (folder->Fails("replace " + std::string(from) + " " + to, error))
    return false;
  if (folder->BusyReplaces > 0) {
    --folder->BusyReplaces;
    error = FileError{FileErrorKind::Busy, 32};
    return false;
  }
  const auto there = folder->Entries.find(to);
  if (there != folder->Entries.end() && there->second.Kind == Planted::Folder) {
    error = FileError{FileErrorKind::Other, 21};
    return false;
  }
  folder->Entries[to] = folder->Entries.at(from);
  folder->Entries.erase(from);
  return true;
}

bool FakeRemove(const char* path, FileError& error) {
  if (folder->Fails("remove " + std::string(path), error)) return false;
  const auto there = folder->Entries.find(path);
  if (there == folder->Entries.end()) {
    error = FileError{FileErrorKind::Missing, 2};
    return false;
  }
  if (there->second.Kind == Planted::Folder) {
    error = FileError{FileErrorKind::Other, 21};
    return false;
  }
  folder->Entries.erase(there);
  return true;
}

FileKind FakeLook(const char* path, std::uint64_t& size) {
  folder->Calls.push_back("look " + std::string(path));
  const auto there = folder->Entries.find(path);
  if (there == folder->Entries.end()) return FileKind::Missing;
  if (there->second.Kind != Planted::File) return FileKind::Other;
  size = there->second.Bytes.size();
  return FileKind::Regular;
}

void FakeDescribe(std::uint32_t code, char* text, std::size_t size) {
  std::snprintf(text, size, "error %lu", static_cast<unsigned long>(code));
}

const char Published[] = "/d/quillo.prom";
const char Temporary[] = "/d/.quillo.prom.4242-0.tmp";
const std::string Metrics = "quillo_up 1\nquillo_signal_dbm -61\n";

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = &fake;
    FileOs = FileOsCalls{
        .CreateNew = FakeCreateNew,
        .WriteAll = FakeWriteAll,
        .Flush = FakeFlush,
        .ShareForReading = FakeShare,
        .Close = FakeClose,
        .Replace = FakeReplace,
        .Remove = FakeRemove,
        .OpenToRead = nullptr,
        .Read = nullptr,
        .Look = FakeLook,
        .HoldStops = [] { folder->Calls.push_back("hold"); },
        .ReleaseStops = [] { folder->Calls.push_back("release"); },
        .ProcessId = [] { return std::uint32_t{4242}; },
        .DescribeError = FakeDescribe,
        .Separators = "/",
        .UserDatabase = nullptr,
    };
    Os.SleepMilliseconds = [](std::uint32_t) { ++folder->Sleeps; };
  }
  void TearDown() override {
    FileOs = DefaultFileOsCalls;
    Os = DefaultOsCalls;
  }

  bool Publish() { return PublishFile(Published, Metrics, message); }
  std::string Message() const { return message; }
  // The names in the folder but those the test planted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& [name, entry] : fake.Entries) names.push_back(name);
    return names;
  }

  FakeFolder fake;
  char message[PublishMessageMax] = {};
};

TEST_F(PublishTest, WritesFlushesSharesAndRenamesItsOwnTemporaryFile) {
  fake.Entries[Published] = Entry{Planted::File, "quillo_up 1\nold\n"};
  ASSERT_TRUE(Publish()) << Message();
  EXPECT_EQ(
      fake.Calls,
      (std::vector<std::string>{
          "hold", std::string("create ") + Temporary, "write", "flush", "share",
          "close", std::string("replace ") + Temporary + " " + Published,
          "release"}));
  EXPECT_EQ(Names(), std::vector<std::string>{Published});
  const Entry& entry = fake.Entries[Published];
  EXPECT_EQ(entry.Bytes, Metrics);
  EXPECT_TRUE(entry.Flushed);
  EXPECT_TRUE(entry.Shared);
  EXPECT_TRUE(fake.Open.empty());
}

// Every call of a publish that succeeds, made to fail in turn: no temporary
// file stays, no part of the new text is ever under the published name, and
// the old file is gone so that its values do not look current.
TEST_F(PublishTest, EachCallFailingLeavesNoTemporaryAndNoStaleFile) {
  std::vector<std::string> calls;
  {
    FakeFolder good;
    folder = &good;
    ASSERT_TRUE(PublishFile(Published, Metrics, message));
    calls = good.Calls;
    folder = &fake;
  }
  // All but the hold and release of stop requests, which cannot fail.
  ASSERT_EQ(calls.size(), 8u);
  for (std::size_t n = 2; n < calls.size(); ++n) {
    SCOPED_TRACE("failing: " + calls[n - 1]);
    fake = FakeFolder{};
    fake.Entries[Published] = Entry{Planted::File, "quillo_up 1\nold\n"};
    fake.FailAt = n;
    EXPECT_FALSE(Publish());
    EXPECT_TRUE(Names().empty()) << Names().front();
    EXPECT_TRUE(fake.Open.empty());
    // Stop requests wait until the temporary file is gone.
    EXPECT_EQ(fake.Calls.front(), "hold");
    EXPECT_EQ(fake.Calls.back(), "release");
    // One line, naming what failed and why, and that the old file went.
    const std::string said = Message();
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
    EXPECT_NE(said.find("(error 28)"), std::string::npos) << said;
    EXPECT_NE(said.find("; /d/quillo.prom removed\n"), std::string::npos)
        << said;
    EXPECT_EQ(said.rfind("quillostat: cannot ", 0), 0u) << said;
  }
}

// Another user's names in a folder they may write: what sits at a
// temporary name is passed over untouched; a link or FIFO at the published
// name is replaced as a name (never opened or followed); a folder there
// refuses the rename and stays, and the message says so.
TEST_F(PublishTest, WhatOthersPutInTheFolderIsNeverOpenedNorRemoved) {
  fake.Entries[Temporary] = Entry{Planted::Folder, ""};
  fake.Entries["/d/.quillo.prom.4242-1.tmp"] = Entry{Planted::Link, ""};
  fake.Entries[Published] = Entry{Planted::Fifo, ""};
  ASSERT_TRUE(Publish()) << Message();
  EXPECT_EQ(fake.Entries[Temporary].Kind, Planted::Folder);
  EXPECT_EQ(fake.Entries["/d/.quillo.prom.4242-1.tmp"].Kind, Planted::Link);
  EXPECT_EQ(fake.Entries[Published].Kind, Planted::File);
  EXPECT_EQ(fake.Entries[Published].Bytes, Metrics);
  EXPECT_EQ(fake.Entries.count("/d/.quillo.prom.4242-2.tmp"), 0u);

  fake = FakeFolder{};
  fake.Entries[Published] = Entry{Planted::Folder, ""};
  EXPECT_FALSE(Publish());
  EXPECT_EQ(Names(), std::vector<std::string>{Published});
  EXPECT_EQ(Message(),
            std::string("quillostat: cannot rename ") + Temporary +
                " over /d/quillo.prom (error 21); /d/quillo.prom could not be "
                "removed (error 21)\n");

  // Every temporary name taken: given up, nothing of theirs touched.
  fake = FakeFolder{};
  for (int n = 0; n < 100; ++n)
    fake.Entries["/d/.quillo.prom.4242-" + std::to_string(n) + ".tmp"] =
        Entry{Planted::Link, ""};
  EXPECT_FALSE(Publish());
  EXPECT_EQ(fake.Entries.size(), 100u);
  EXPECT_EQ(Message(),
            "quillostat: cannot make a temporary file beside /d/quillo.prom "
            "(100 names were taken by files that are not ours)\n");
}

TEST_F(PublishTest, RenameThatAReaderBarsIsTriedTwiceMoreThenGivenUp) {
  fake.BusyReplaces = 2;
  ASSERT_TRUE(Publish()) << Message();
  EXPECT_EQ(fake.Sleeps, 2);
  EXPECT_EQ(fake.Entries[Published].Bytes, Metrics);

  fake = FakeFolder{};
  fake.Entries[Published] = Entry{Planted::File, "old"};
  fake.BusyReplaces = 3;
  EXPECT_FALSE(Publish());
  EXPECT_EQ(fake.Sleeps, 2);
  EXPECT_TRUE(Names().empty());
}

TEST_F(PublishTest, TemporaryNameSitsInTheFilesFolder) {
  FileOs.Separators = "\\/";
  fake.Entries.clear();
  ASSERT_TRUE(PublishFile("C:\\metrics\\quillo.prom", "x\n", message));
  EXPECT_EQ(fake.Calls[1], "create C:\\metrics\\.quillo.prom.4242-0.tmp");
  fake = FakeFolder{};
  ASSERT_TRUE(PublishFile("quillo.prom", "x\n", message));
  EXPECT_EQ(fake.Calls[1], "create .quillo.prom.4242-0.tmp");
}

TEST_F(PublishTest, SizeIsToldOnlyForARegularFileWithoutOpeningIt) {
  fake.Entries[Published] = Entry{Planted::Fifo, ""};
  EXPECT_FALSE(PublishedSizeIs(Published, 0));
  fake.Entries[Published] = Entry{Planted::File, "quillo_up 0\n"};
  EXPECT_TRUE(PublishedSizeIs(Published, 12));
  EXPECT_FALSE(PublishedSizeIs(Published, 13));
  EXPECT_FALSE(PublishedSizeIs("/d/missing", 0));
  // Looked at, never opened.
  for (const std::string& call : fake.Calls)
    EXPECT_EQ(call.rfind("look ", 0), 0u) << call;
  EXPECT_EQ(fake.Calls.size(), 4u);
}

}  // namespace
