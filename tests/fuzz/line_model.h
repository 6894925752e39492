// The line rules of standard input, written as plainly as possible, for the
// harnesses to check the product's reader against: LF ends a line; CR is
// dropped; byte 26 ends the text and the rest of the line is skipped; a last
// line without LF counts if any byte of it was read.
#ifndef QUILLOU_TESTS_FUZZ_LINE_MODEL_H_
#define QUILLOU_TESTS_FUZZ_LINE_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ModelLine {
  std::string Text;  // the whole text, not cut
  bool Blank = true;
  std::size_t End = 0;  // offset of its LF in the stream, or the stream's size
};

inline std::vector<ModelLine> ModelLines(const std::uint8_t* bytes,
                                         std::size_t size) {
  std::vector<ModelLine> lines;
  ModelLine current;
  bool text_ended = false;
  bool any_byte = false;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t c = bytes[i];
    any_byte = true;
    if (c == '\n') {
      current.End = i;
      lines.push_back(current);
      current = ModelLine{};
      text_ended = false;
      any_byte = false;
      continue;
    }
    if (text_ended || c == '\r') continue;
    if (c == 26) {
      text_ended = true;
      continue;
    }
    current.Text.push_back(static_cast<char>(c));
    if (c > 32) current.Blank = false;
  }
  if (any_byte) {
    current.End = size;
    lines.push_back(current);
  }
  return lines;
}

#endif  // QUILLOU_TESTS_FUZZ_LINE_MODEL_H_
