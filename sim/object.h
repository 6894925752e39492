// The one shared memory object quillosim serves: how it is made, taken over,
// sized and removed, above the raw calls of sim_platform.h. The stand-in
// holds at most one object, so this keeps it in file-level state.
#ifndef QUILLOU_SIM_OBJECT_H_
#define QUILLOU_SIM_OBJECT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/sim_platform.h"

namespace sim {

// How CreateObject came by its object.
enum class Creation : std::uint8_t {
  New,        // made afresh
  TakenOver,  // a section left over (sim/left_over.h)
};

// Creates the shared memory object `name` of `size` bytes, failing if it
// already exists, grants `access` to others and maps all of it readable and
// writable. It is made for its maker alone and opened to others only once it
// has its size. On failure nothing is left behind: no view, no handle, no
// name.
//
// Where a section outlives its maker while a client holds it (Windows:
// SimOs.CreateOwnerLock is there), quillosim also holds for its whole life a
// lock named after the section (OwnerMutexName in sim/left_over.h). A section
// that exists while nobody holds that lock was made by a quillosim that has
// stopped, and lives on because a client holds it, or by another manager. It
// is taken over when this user may map all of it with every right and its
// record stands still for LeftOverQuietMs; it then gets `access` as a new one
// would (handles already open keep the rights they were granted) and `how`
// says TakenOver. Elsewhere an existing object is refused. The caller writes
// its contents afresh either way.
bool CreateObject(const std::string& name, std::size_t size,
                  OthersAccess access, Creation& how, std::string& error);

// The mapped bytes; null when no object is held.
unsigned char* ObjectBytes();

// Unmaps and closes the object, removes its name where the system keeps one
// (POSIX), and lets go of the owner lock last. Does nothing when no object
// is held; safe to call more than once.
void RemoveObject();

// Cuts the object to 0 bytes (the mapping stays, but touching it faults
// until RestoreObjectSize), and gives it back its full size. False with a
// message where sections cannot be resized (Windows).
bool ShrinkObject(std::string& error);
bool RestoreObjectSize(std::string& error);

}  // namespace sim

#endif  // QUILLOU_SIM_OBJECT_H_
