/*
 * Reads the IO area whole into two buffers whose roles swap after each read, and stops when two
 * successive reads match (Consistent), after SnapshotTries reads (Unsettled), or on any failed
 * read (Failed).
 */
#include "quillostat/snapshot.h"

#include <cstring>
#include <utility>

#include "ioarea/platform.h"

SnapshotResult TakeSnapshot(const void* view, unsigned char* record,
                            unsigned char* scratch) {
  unsigned char* previous = scratch;
  unsigned char* current = record;
  if (!CopyFromView(previous, view, IoAreaSize)) return SnapshotResult::Failed;
  // Counting from 1 includes the read above, so SnapshotTries 16 means at most 16 reads in all.
  for (std::size_t tries = 1; tries < SnapshotTries; ++tries) {
    if (!CopyFromView(current, view, IoAreaSize)) return SnapshotResult::Failed;
    if (std::memcmp(current, previous, IoAreaSize) == 0) {
      // After an odd number of swaps, the matching read sits in scratch.
      if (current != record) std::memcpy(record, current, IoAreaSize);
      return SnapshotResult::Consistent;
    }
    std::swap(previous, current);
  }
  // The last read is in `previous` after the final swap.
  if (previous != record) std::memcpy(record, previous, IoAreaSize);
  return SnapshotResult::Unsettled;
}
