#include "sim/object.h"

#include <vector>

#include "sim/left_over.h"

namespace sim {
namespace {

struct HeldObject {
  SectionHandle Section = 0;
  SectionHandle OwnerLock = 0;
  unsigned char* Bytes = nullptr;
  std::size_t Size = 0;
  std::string Name;
};

HeldObject g_held;

void CloseOwnerLock(SectionHandle& lock) {
  if (lock != 0) Os.CloseSection(lock);
  lock = 0;
}

std::string DescribeLastFailure(const std::string& what) {
  return SimOs.DescribeFailure(what, SimOs.LastError());
}

// Watches the record for LeftOverQuietMs; false as soon as it changes beside
// the commands (sim/left_over.h).
bool StandsStill(const volatile unsigned char* view, std::size_t size) {
  std::vector<unsigned char> first(size);
  for (std::size_t i = 0; i < size; ++i) first[i] = view[i];
  const std::uint64_t start = SimOs.MonotonicMilliseconds();
  do {
    Os.SleepMilliseconds(LeftOverLookMs);
    if (ChangedBesideCommands(first.data(), view, size)) return false;
  } while (SimOs.MonotonicMilliseconds() - start < LeftOverQuietMs);
  return true;
}

// Takes over `section`, which exists with no quillosim holding its lock:
// maps `size` bytes of it, waits for its record to stand still, and grants
// `access`. Returns the view, or null with nothing mapped (the section stays
// the caller's to close).
void* TakeOver(SectionHandle section, const std::string& name, std::size_t size,
               OthersAccess access, std::string& error) {
  const std::string what = "the section " + name +
                           " exists, though no quillosim runs on it (it "
                           "holds " +
                           OwnerMutexName(name) + ")";
  void* view = Os.MapSection(section, AccessMode::All, size);
  if (view == nullptr) {
    // Smaller than asked for (made with a smaller --size, or by another
    // manager).
    error = what + ", and " +
            DescribeLastFailure(std::string(SimOs.MapCall) + "(" +
                                std::to_string(size) + " bytes)");
    return nullptr;
  }
  if (!StandsStill(static_cast<const volatile unsigned char*>(view), size)) {
    error = what +
            ", and its record changes: another manager is running on it (a "
            "section left over by a stopped manager and held by a client "
            "stands still, and only such a one is taken over)";
  } else if (!SimOs.SetSectionAccess(section, access, error)) {
    error = what + ", and " + error;
  } else {
    return view;
  }
  Os.UnmapSection(view, size);
  return nullptr;
}

// Why a section could not be made where sections outlive their maker.
std::string DeniedHint(const std::string& name) {
  // Opening a Global\ name needs nothing, creating one a privilege, which an
  // unelevated user lacks: say so rather than just "denied".
  if (name.rfind("Global\\", 0) == 0 && SimOs.MayCreateGlobalObjects &&
      !SimOs.MayCreateGlobalObjects()) {
    return "; creating a section under Global\\ needs the privilege "
           "SeCreateGlobalPrivilege (\"Create global objects\"), which this "
           "process lacks: only administrators and services hold it. Run "
           "quillosim elevated (\"Run as administrator\"), or without "
           "--global (the name QUILLO_IO, in this session)";
  }
  return "; a section of this name that this user may not use with every "
         "right (another user's, another manager's, or one made with "
         "--access write, read or none) is not taken over: end the programs "
         "that hold it";
}

}  // namespace

bool CreateObject(const std::string& name, std::size_t size,
                  OthersAccess access, Creation& how, std::string& error) {
  how = Creation::New;
  if (g_held.Section != 0) {
    error = "CreateObject: an object is already held";
    return false;
  }

  // First the lock: whoever creates it is the one quillosim on this name.
  SectionHandle lock = 0;
  if (SimOs.CreateOwnerLock != nullptr) {
    const std::string lock_name = OwnerMutexName(name);
    CreateResult result = CreateResult::Failed;
    lock = SimOs.CreateOwnerLock(lock_name.c_str(), result, error);
    if (lock == 0) {
      // Denied: it is another user's, and so is the quillosim holding it.
      if (result == CreateResult::Existing || result == CreateResult::Denied) {
        error = "another quillosim is running on the section " + name +
                " (it holds " + lock_name + ")";
      }
      return false;
    }
  }

  CreateResult result = CreateResult::Failed;
  const SectionHandle section =
      SimOs.CreateSection(name.c_str(), size, result, error);
  if (section == 0) {
    // Without a lock an existing object is refused, and the back end's
    // message says where it is.
    if (result == CreateResult::Denied && lock != 0) error += DeniedHint(name);
    CloseOwnerLock(lock);
    return false;
  }

  void* view = nullptr;
  if (result == CreateResult::Existing) {
    // Only a system with the lock hands out an existing section.
    view = lock != 0 ? TakeOver(section, name, size, access, error) : nullptr;
    if (lock == 0) error = "CreateObject: " + name + " exists already";
    if (view == nullptr) {
      Os.CloseSection(section);
      CloseOwnerLock(lock);
      return false;
    }
    how = Creation::TakenOver;
    g_held = {section, lock, static_cast<unsigned char*>(view), size, name};
    return true;
  }

  // Made afresh: from here on RemoveObject removes it, name and all.
  g_held = {section, lock, nullptr, 0, name};
  if (SimOs.RemoveNameOnFault != nullptr) SimOs.RemoveNameOnFault(name.c_str());
  if (!SimOs.SetSectionAccess(section, access, error) ||
      (SimOs.ResizeSection != nullptr &&
       !SimOs.ResizeSection(section, size, error))) {
    RemoveObject();
    return false;
  }
  view = Os.MapSection(section, AccessMode::All, size);
  if (view == nullptr) {
    error = DescribeLastFailure(std::string(SimOs.MapCall) + "(" + name + ", " +
                                std::to_string(size) + " bytes)");
    RemoveObject();
    return false;
  }
  g_held.Bytes = static_cast<unsigned char*>(view);
  g_held.Size = size;
  return true;
}

unsigned char* ObjectBytes() { return g_held.Bytes; }

void RemoveObject() {
  if (g_held.Bytes != nullptr) Os.UnmapSection(g_held.Bytes, g_held.Size);
  g_held.Bytes = nullptr;
  if (g_held.Section != 0) {
    if (SimOs.RemoveSectionName != nullptr)
      SimOs.RemoveSectionName(g_held.Name.c_str());
    if (SimOs.RemoveNameOnFault != nullptr) SimOs.RemoveNameOnFault("");
    Os.CloseSection(g_held.Section);
  }
  // Last: until the section is let go, no other quillosim may take it over.
  CloseOwnerLock(g_held.OwnerLock);
  g_held = HeldObject{};
}

bool ShrinkObject(std::string& error) {
  if (SimOs.ResizeSection == nullptr) {
    error = "shrinking the object is not supported on this system";
    return false;
  }
  return SimOs.ResizeSection(g_held.Section, 0, error);
}

bool RestoreObjectSize(std::string& error) {
  if (SimOs.ResizeSection == nullptr) {
    error = "restoring the object's size is not supported on this system";
    return false;
  }
  return SimOs.ResizeSection(g_held.Section, g_held.Size, error);
}

}  // namespace sim
