// The fuzzer's input as an IO area record, for the harnesses that check what
// is made of one.
#ifndef QUILLOU_TESTS_FUZZ_RECORD_INPUT_H_
#define QUILLOU_TESTS_FUZZ_RECORD_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ioarea/io_area.h"

// The input's first IoAreaSize bytes, zeros for any it lacks, in exactly
// IoAreaSize bytes on the heap: a read past a field at the record's end is an
// AddressSanitizer report.
inline std::unique_ptr<unsigned char[]> RecordFromInput(
    const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<unsigned char[]> record(new unsigned char[IoAreaSize]);
  std::memset(record.get(), 0, IoAreaSize);
  if (size > 0)
    std::memcpy(record.get(), data, size < IoAreaSize ? size : IoAreaSize);
  return record;
}

#endif  // QUILLOU_TESTS_FUZZ_RECORD_INPUT_H_
