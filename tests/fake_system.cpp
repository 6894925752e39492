/*
 * Replaces the operating system layer with in-memory fakes that record what the code under test
 * does. Constructing a FakeSystem installs static hooks in the global Os table and points current_
 * at itself; each hook reaches the instance through current_, so one FakeSystem at a time must
 * outlive the code under test, and destruction restores DefaultOsCalls. Sections are looked up by
 * name in Sections, their handles are index + 1, and failures are scripted per entry name by call
 * number. TestPages gives page-aligned memory whose protection a test can change page by page.
 */
#include "tests/fake_system.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

// Allocates count whole pages of the system page size, read-write, and throws if the allocation
// fails.
TestPages::TestPages(std::size_t page_count) : count(page_count) {
#ifdef _WIN32
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  size = info.dwPageSize;
  base = static_cast<char*>(VirtualAlloc(
      nullptr, size * count, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (base == nullptr) throw std::runtime_error("VirtualAlloc failed");
#else
  size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* memory = mmap(nullptr, size * count, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::runtime_error("mmap failed");
  base = static_cast<char*>(memory);
#endif
}

// The Windows release frees the whole region at once, while munmap needs the same length that was
// mapped.
TestPages::~TestPages() {
#ifdef _WIN32
  VirtualFree(base, 0, MEM_RELEASE);
#else
  munmap(base, size * count);
#endif
}

// Writable gives read-write on both platforms; read-only and no-access follow the flags, and any
// failure throws.
void TestPages::Protect(std::size_t index, bool readable, bool writable) {
#ifdef _WIN32
  DWORD old = 0;
  const DWORD protection = writable   ? PAGE_READWRITE
                           : readable ? PAGE_READONLY
                                      : PAGE_NOACCESS;
  if (!VirtualProtect(Page(index), size, protection, &old))
    throw std::runtime_error("VirtualProtect failed");
#else
  const int protection =
      (readable ? PROT_READ : 0) | (writable ? PROT_WRITE : 0);
  if (mprotect(Page(index), size, protection) != 0)
    throw std::runtime_error("mprotect failed");
#endif
}

// Only one FakeSystem may be current at a time.
FakeSystem* FakeSystem::current_ = nullptr;

// CheckAttachment always reports Current; ReadView, the module queries and the two failure-text
// entries keep their real implementations.
FakeSystem::FakeSystem() {
  current_ = this;
  Os = OsCalls{
      .OpenSection = OpenSection,
      .DescribeSection = DescribeSection,
      .MapSection = MapSection,
      .UnmapSection = UnmapSection,
      .CloseSection = CloseSection,
      .CheckAttachment = [](SectionHandle,
                            const char*) { return Attachment::Current; },
      .ReadInput = ReadInput,
      .WriteOutput = WriteOutput,
      .WriteErrorOutput = WriteErrorOutput,
      .SleepMilliseconds = SleepMilliseconds,
      .InputIsConsole = InputIsConsole,
      .OutputIsConsole = OutputIsConsole,
      .ReadView = DefaultOsCalls.ReadView,
      .WriteView = WriteView,
      .LowerCaseBytes = LowerCaseBytes,
      .ReadDecimalSeparator = ReadDecimalSeparator,
      .ModuleFileName = DefaultOsCalls.ModuleFileName,
      .ModuleBase = DefaultOsCalls.ModuleBase,
      .ConsoleErrorMessage = DefaultOsCalls.ConsoleErrorMessage,
      .ConvertFailureReport = DefaultOsCalls.ConvertFailureReport,
  };
}

FakeSystem::~FakeSystem() {
  Os = DefaultOsCalls;
  current_ = nullptr;
}

// Counts calls per entry name, 1-based, even when no failure is scheduled; a call fails only when
// its number equals FailSectionCall[entry], e.g. FailSectionCall["map"] = 2 fails just the second
// map.
bool FakeSystem::Fails(const char* entry) {
  const std::size_t call = ++SectionCalls[entry];
  const auto fail = FailSectionCall.find(entry);
  return fail != FailSectionCall.end() && fail->second == call;
}

// The first section with a matching name decides: a mode it does not grant gives Denied with
// status 5, and no match gives NotThere with status 2. Success returns index + 1, so 0 is left to
// mean failure.
SectionHandle FakeSystem::OpenSection(AccessMode mode, const char* name,
                                      SectionError& error) {
  FakeSystem& self = *current_;
  self.Calls.push_back("open " + std::string(name) + " " +
                       AccessModeName(mode));
  if (self.Fails("open")) {
    error = SectionError{SectionErrorKind::Other, self.FailStatus};
    return 0;
  }
  for (std::size_t i = 0; i < self.Sections.size(); ++i) {
    const FakeSection& section = self.Sections[i];
    if (section.Name != name) continue;
    if (std::find(section.Granted.begin(), section.Granted.end(), mode) ==
        section.Granted.end()) {
      error = SectionError{SectionErrorKind::Denied, 5};
      return 0;
    }
    ++self.OpenHandles;
    return i + 1;
  }
  error = SectionError{SectionErrorKind::NotThere, 2};
  return 0;
}

bool FakeSystem::DescribeSection(SectionHandle handle, SectionFacts& facts) {
  FakeSystem& self = *current_;
  if (self.Fails("describe")) return false;
  // at() throws on a handle that was never returned by OpenSection.
  facts = self.Sections.at(handle - 1).Facts;
  return true;
}

void* FakeSystem::MapSection(SectionHandle handle, AccessMode mode,
                             std::size_t length) {
  FakeSystem& self = *current_;
  // The call is logged before the failure check, so failed maps also appear in Calls; the length
  // is only logged, and the section's own Memory is returned.
  self.Calls.push_back("map " + std::to_string(handle) + " " +
                       AccessModeName(mode) + " " + std::to_string(length));
  const FakeSection& section = self.Sections.at(handle - 1);
  if (self.Fails("map") || section.MapFails) return nullptr;
  ++self.MappedViews;
  return section.Memory;
}

bool FakeSystem::UnmapSection(void* /*view*/, std::size_t length) {
  FakeSystem& self = *current_;
  self.Calls.push_back("unmap " + std::to_string(length));
  // The count drops even when a failure is scripted, since the view is taken as gone.
  --self.MappedViews;
  return !self.Fails("unmap");
}

bool FakeSystem::CloseSection(SectionHandle handle) {
  FakeSystem& self = *current_;
  self.Calls.push_back("close " + std::to_string(handle));
  // As with unmapping, OpenHandles drops even on a scripted failure.
  --self.OpenHandles;
  return !self.Fails("close");
}

ConsoleStatus FakeSystem::ReadInput(char* buffer, std::size_t size,
                                    std::size_t& got) {
  FakeSystem& self = *current_;
  got = 0;
  // Recording the output before each read lets tests check that the prompt was written before the
  // tool waited for input.
  self.OutBeforeRead.push_back(self.Out);
  self.ReadSizes.push_back(size);
  // Reads are counted 1-based; FailRead and NothingAt pick a read by that number and return with
  // got left at 0.
  if (++self.Reads == self.FailRead) return self.FailStatus;
  if (std::find(self.NothingAt.begin(), self.NothingAt.end(), self.Reads) !=
      self.NothingAt.end())
    return NothingRead;
  const std::size_t left = self.Input.size() - self.input_position_;
  // Hands out at most ChunkSize bytes, e.g. "stat\n" with ChunkSize 2 arrives as "st", "at", "\n";
  // at the end of Input it returns 0 with got 0.
  got = std::min({size, left, self.ChunkSize});
  std::memcpy(buffer, self.Input.data() + self.input_position_, got);
  self.input_position_ += got;
  return 0;
}

ConsoleStatus FakeSystem::WriteOutput(const char* bytes, std::size_t size) {
  FakeSystem& self = *current_;
  // A failed write appends nothing to Out or OutWrites.
  if (++self.Writes == self.FailWrite) return self.FailStatus;
  self.Out.append(bytes, size);
  self.OutWrites.emplace_back(bytes, size);
  return 0;
}

ConsoleStatus FakeSystem::WriteErrorOutput(const char* bytes,
                                           std::size_t size) {
  // Never fails; error output is only collected.
  current_->Err.append(bytes, size);
  return 0;
}

void FakeSystem::SleepMilliseconds(std::uint32_t milliseconds) {
  FakeSystem& self = *current_;
  self.Calls.push_back("sleep " + std::to_string(milliseconds));
  ++self.Sleeps;
  // OnSleep receives the running count, so a test can change state partway through a wait.
  if (self.OnSleep) self.OnSleep(self.Sleeps);
}

bool FakeSystem::InputIsConsole() { return current_->InputConsole; }

bool FakeSystem::OutputIsConsole() { return current_->OutputConsole; }

bool FakeSystem::WriteView(void* view_destination, const void* source,
                           std::size_t size) {
  // The hook runs only after the real write succeeds, and it sees the destination inside the view.
  if (!DefaultOsCalls.WriteView(view_destination, source, size)) return false;
  FakeSystem& self = *current_;
  if (self.OnViewWrite)
    self.OnViewWrite(static_cast<char*>(view_destination), size);
  return true;
}

void FakeSystem::LowerCaseBytes(char* bytes, std::size_t size) {
  const FakeSystem& self = *current_;
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // ASCII capitals are always lowered; any other byte is changed only if LocaleLowerCase maps
    // it.
    if (c >= 'A' && c <= 'Z') {
      bytes[i] = static_cast<char>(c - 'A' + 'a');
      continue;
    }
    const auto mapped = self.LocaleLowerCase.find(c);
    if (mapped != self.LocaleLowerCase.end()) bytes[i] = mapped->second;
  }
}

char FakeSystem::ReadDecimalSeparator() { return current_->DecimalSeparator; }

// Grants All, Write and Read, maps successfully and has default facts.
FakeSection FullSection(const std::string& name, char* memory) {
  return FakeSection{name,
                     {AccessMode::All, AccessMode::Write, AccessMode::Read},
                     memory,
                     false,
                     {}};
}
