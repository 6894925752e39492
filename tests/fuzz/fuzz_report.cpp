// STAT on arbitrary records: the report must be exactly the 25 lines a plain
// model builds from the record, each starting with its label, every text
// value cut at its first zero byte and never running past its field.
//
// Input: the record's bytes (missing ones are zero); byte 985, if present,
// picks ',' as the decimal separator when odd.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "console/console.h"
#include "console/output.h"
#include "ioarea/io_area.h"
#include "tests/fake_system.h"
#include "tests/fuzz/record_input.h"
#include "tests/fuzz/report_model.h"

namespace {

using ReportModel::Row;
using ReportModel::Rows;
using ReportModel::Value;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::unique_ptr<unsigned char[]> record = RecordFromInput(data, size);
  const char separator =
      size > IoAreaSize && (data[IoAreaSize] & 1) ? ',' : '.';

  FakeSystem system;
  InitOutput();
  PrintStatistics(AccessMode::Read, record.get(), separator);
  FlushOutput();

  // Walk the output line by line; a text value may itself hold CR or LF, so
  // each line's length comes from the model, not from searching.
  const std::string& out = system.Out;
  std::size_t at = 0;
  for (const Row& row : Rows) {
    const std::string label = row.Label;
    Check(out.compare(at, label.size(), label) == 0);
    at += label.size();
    const std::string value = Value(row, record.get(), separator);
    Check(out.compare(at, value.size(), value) == 0);
    at += value.size();
    const std::string tail = std::string(row.Unit) + "\r\n";
    Check(out.compare(at, tail.size(), tail) == 0);
    at += tail.size();
  }
  Check(at == out.size());
  return 0;
}
