#include "quillostat/console_output.h"

namespace {

constexpr char32_t Replacement = 0xFFFD;

// Decodes the sequence at `bytes[0]` (`size` > 0 bytes left) into
// `code_point` and returns its length; an ill-formed one gives U+FFFD and
// the length of its longest well-formed beginning, at least 1.
std::size_t DecodeOne(const unsigned char* bytes, std::size_t size,
                      char32_t& code_point) {
  const unsigned char lead = bytes[0];
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t value = 0;
  // The second byte's range depends on the lead: it rules out overlong
  // forms, surrogates and code points above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    code_point = Replacement;
    return 1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= size || bytes[i] < low || bytes[i] > high) {
      code_point = Replacement;
      return i;
    }
    value = (value << 6) | (bytes[i] & 0x3Fu);
    low = 0x80;
    high = 0xBF;
  }
  code_point = value;
  return length;
}

}  // namespace

ConsoleStatus WriteUtf8ToConsole(const char* bytes, std::size_t size,
                                 ConsoleUnitWriter write) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  char16_t piece[ConsolePieceUnits];
  std::size_t units = 0;
  std::size_t at = 0;
  while (at < size) {
    char32_t code_point = 0;
    at += DecodeOne(in + at, size - at, code_point);
    const std::size_t needed = code_point >= 0x10000 ? 2 : 1;
    if (units + needed > ConsolePieceUnits) {
      if (const ConsoleStatus status = write(piece, units); status != 0)
        return status;
      units = 0;
    }
    if (needed == 2) {
      const char32_t offset = code_point - 0x10000;
      piece[units++] = static_cast<char16_t>(0xD800 + (offset >> 10));
      piece[units++] = static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
    } else {
      piece[units++] = static_cast<char16_t>(code_point);
    }
  }
  if (units == 0) return 0;
  return write(piece, units);
}
