// Prints RecordFields as JSON, one member per field in record order:
// "Name": [offset, size, "kind"], and the areas a client may write
// (WritableFields) as [offset, size] pairs. tests/record_table_check.py holds
// the Python tests' record (tests/e2e/record.py) against it.
#include <cstdio>
#include <string_view>

#include "ioarea/io_area.h"

namespace {

const char* KindName(FieldKind kind) {
  switch (kind) {
    case FieldKind::U8:
      return "u8";
    case FieldKind::U16:
      return "u16";
    case FieldKind::U32:
      return "u32";
    case FieldKind::I16:
      return "i16";
    case FieldKind::Version:
      return "version";
    case FieldKind::Text:
      break;
  }
  return "text";
}

}  // namespace

int main() {
  std::printf("{\"size\": %zu, \"fields\": {", IoAreaSize);
  const char* separator = "\n";
  for (const RecordField& field : RecordFields) {
    std::printf("%s  \"%.*s\": [%zu, %zu, \"%s\"]", separator,
                static_cast<int>(field.Name.size()), field.Name.data(),
                field.Where.Offset, field.Where.Size, KindName(field.Kind));
    separator = ",\n";
  }
  std::printf("\n}, \"writable\": [");
  separator = "";
  for (const IoField& area : WritableFields) {
    std::printf("%s[%zu, %zu]", separator, area.Offset, area.Size);
    separator = ", ";
  }
  std::printf("]}\n");
  return std::fflush(stdout) == 0 ? 0 : 1;
}
