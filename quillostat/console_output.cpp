#include "quillostat/console_output.h"

#include "quillostat/format.h"

ConsoleStatus WriteUtf8ToConsole(const char* bytes, std::size_t size,
                                 ConsoleUnitWriter write) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  char16_t piece[ConsolePieceUnits];
  std::size_t units = 0;
  std::size_t at = 0;
  while (at < size) {
    char32_t code_point = 0;
    at += DecodeUtf8(in + at, size - at, code_point);
    // Every form escapes the C1 controls for a console already; one that
    // slipped through must not reach a console that acts on it (0x9B CSI,
    // 0x9D OSC) once it takes VT sequences.
    if (code_point >= 0x80 && code_point <= 0x9F) code_point = 0xFFFD;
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
