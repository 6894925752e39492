// An in-memory stand-in for the OS calls in Os: scripted standard input,
// captured output, sections backed by pages of this process, a locale of the
// test's choosing, and a record of every call. Tests install it, run the
// product's code in-process, and read back what happened, including calls
// made to fail on purpose. The failure report's module name, load address,
// messages and conversion stay the real back end's.
#ifndef QUILLOU_TESTS_FAKE_SYSTEM_H_
#define QUILLOU_TESTS_FAKE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ioarea/io_area.h"
#include "ioarea/platform.h"

// Pages of this process that a test can make inaccessible, to stand for a
// view whose owner shrank or protected it.
struct TestPages {
  explicit TestPages(std::size_t page_count);
  ~TestPages();
  TestPages(const TestPages&) = delete;
  TestPages& operator=(const TestPages&) = delete;
  // Makes page `index` readable and writable, read-only, or inaccessible.
  void Protect(std::size_t index, bool readable, bool writable);
  char* Page(std::size_t index) const { return base + index * size; }
  char* base;
  std::size_t size;  // of one page
  std::size_t count;
};

struct FakeSection {
  std::string Name;
  std::vector<AccessMode> Granted;  // rights that open; others are denied
  char* Memory = nullptr;           // what a map returns
  bool MapFails = false;            // e.g. shorter than the record
  // What DescribeSection tells; empty, as on Windows, unless a test sets it.
  SectionFacts Facts{};
};

struct FakeSystem {
  FakeSystem();   // installs itself into Os
  ~FakeSystem();  // restores DefaultOsCalls

  // Standard input, delivered in chunks of at most ChunkSize bytes.
  std::string Input;
  std::size_t ChunkSize = 1 << 20;
  // Reads (counting from 1) that give NothingRead: a read of no bytes that
  // is not the end (Windows: a pipe writer's 0-byte write, Ctrl+C or Ctrl+Z
  // at a console).
  std::vector<std::size_t> NothingAt;
  // What InputIsConsole / OutputIsConsole answer.
  bool InputConsole = false;
  bool OutputConsole = false;
  // The locale: what ReadDecimalSeparator answers, and what LowerCaseBytes
  // makes of bytes other than ASCII A-Z (which always become a-z), as the
  // locale's table maps them; bytes not listed stay as they are. The
  // defaults are the C locale's.
  char DecimalSeparator = '.';
  std::map<unsigned char, char> LocaleLowerCase;
  // Make read / write number N (counting from 1) fail with this status.
  std::size_t FailRead = 0;
  std::size_t FailWrite = 0;
  ConsoleStatus FailStatus = 5;

  std::vector<FakeSection> Sections;
  // Make call number N (counting from 1) of a section entry fail: keyed by
  // "open", "describe", "map", "unmap", "close". A failed open reports
  // SectionErrorKind::Other with FailStatus; a failed unmap or close still
  // releases, as POSIX munmap and close do.
  std::map<std::string, std::size_t> FailSectionCall;
  // How often each section entry was called, by the same keys.
  std::map<std::string, std::size_t> SectionCalls;
  // Called on each sleep, with the number of sleeps so far.
  std::function<void(std::size_t)> OnSleep;
  // Called after each successful write into a view, with where it went and
  // how many bytes: a manager that acts the moment something lands.
  std::function<void(char* view_destination, std::size_t size)> OnViewWrite;

  // What happened.
  std::string Out;
  std::string Err;
  std::vector<std::string> OutWrites;      // each successful write
  std::vector<std::string> OutBeforeRead;  // Out as it was at each read
  std::vector<std::size_t> ReadSizes;      // bytes asked for, at each read
  // "open NAME RIGHT", "map HANDLE RIGHT LENGTH", "unmap LENGTH", "close
  // HANDLE", ...: the calls that take or give back something, which on
  // Windows are the system calls made (DescribeSection makes none there).
  std::vector<std::string> Calls;
  std::size_t Reads = 0;
  std::size_t Writes = 0;
  std::size_t Sleeps = 0;
  std::size_t OpenHandles = 0;
  std::size_t MappedViews = 0;

 private:
  std::size_t input_position_ = 0;
  static FakeSystem* current_;
  // True when this call of `entry` is the one to fail.
  bool Fails(const char* entry);
  static SectionHandle OpenSection(AccessMode mode, const char* name,
                                   SectionError& error);
  static bool DescribeSection(SectionHandle handle, SectionFacts& facts);
  static void* MapSection(SectionHandle handle, AccessMode mode,
                          std::size_t length);
  static bool UnmapSection(void* view, std::size_t length);
  static bool CloseSection(SectionHandle handle);
  static ConsoleStatus ReadInput(char* buffer, std::size_t size,
                                 std::size_t& got);
  static ConsoleStatus WriteOutput(const char* bytes, std::size_t size);
  static ConsoleStatus WriteErrorOutput(const char* bytes, std::size_t size);
  static void SleepMilliseconds(std::uint32_t milliseconds);
  static bool InputIsConsole();
  static bool OutputIsConsole();
  static bool WriteView(void* view_destination, const void* source,
                        std::size_t size);
  static void LowerCaseBytes(char* bytes, std::size_t size);
  static char ReadDecimalSeparator();
};

// A section granting every access, backed by `memory`.
FakeSection FullSection(const std::string& name, char* memory);

#endif  // QUILLOU_TESTS_FAKE_SYSTEM_H_
