// Builds IO area contents for tests, field by field, at the real offsets, and
// the console text QuilloU must print for them.
#ifndef QUILLOU_TESTS_RECORD_H_
#define QUILLOU_TESTS_RECORD_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ioarea/io_area.h"

template <typename T>
void SetNumber(char* record, IoField field, T value) {
  static_assert(sizeof(T) <= 4);
  std::memcpy(record + field.Offset, &value, field.Size);
}

// Copies `text` into the field; a zero byte follows when there is room.
inline void SetText(char* record, IoField field, const std::string& text) {
  std::memcpy(record + field.Offset, text.data(), text.size());
  if (text.size() < field.Size) record[field.Offset + text.size()] = '\0';
}

// The same, naming the field as IoArea does; its place and width come from
// RecordFields. A name the table does not hold, a text field, or a value
// its width cannot hold ends the test program.
void SetNumber(char* record, std::string_view name, std::int64_t value);

// The same for a text field.
void SetText(char* record, std::string_view name, const std::string& text);

// What QuilloU prints before its first prompt, for a given access mode.
std::string StartupText(AccessMode mode);

// The expected console bytes: each line followed by CR LF.
std::string Lines(const std::vector<std::string>& lines);

// The edge report as console bytes.
std::string EdgeReportText();

// A record with an edge value in every field, and the report it must give
// (with '.' as the decimal separator).
void FillEdgeRecord(char* record);
extern const char* const EdgeReport[25];

#endif  // QUILLOU_TESTS_RECORD_H_
