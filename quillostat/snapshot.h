// A consistent copy of the IO area. The record has no lock: the manager may
// be halfway through an update while it is read, so it is read whole, again
// and again, until two reads in a row agree.
#ifndef QUILLOU_QUILLOSTAT_SNAPSHOT_H_
#define QUILLOU_QUILLOSTAT_SNAPSHOT_H_

#include <cstddef>

#include "ioarea/io_area.h"

enum class SnapshotResult {
  Consistent,  // two successive reads agreed
  Unsettled,   // every try differed from the one before; the last is kept
  Failed,      // the view could not be read (the manager shrank the object)
};

// How many whole reads a snapshot makes at most.
constexpr std::size_t SnapshotTries = 16;

// Copies the record behind `view` into `record` (IoAreaSize bytes), reading
// it whole with CopyFromView at most SnapshotTries times; `scratch`
// (IoAreaSize bytes) holds the read before. After Failed, `record` holds
// nothing useful.
SnapshotResult TakeSnapshot(const void* view, unsigned char* record,
                            unsigned char* scratch);

#endif  // QUILLOU_QUILLOSTAT_SNAPSHOT_H_
