/*
 * Writes numbers as ASCII digits into a caller's buffer, with no terminator, and returns the count
 * written: unsigned, signed 16-bit, a version as high byte, dot, low byte, and a speed in
 * thousandths with trailing zeros dropped.
 */
#include "console/number_forms.h"

std::size_t FormatUnsigned(std::uint32_t value, char* out) {
  char reversed[10];
  std::size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  return n;
}

std::size_t FormatSigned(std::int16_t value, char* out) {
  if (value >= 0) return FormatUnsigned(static_cast<std::uint32_t>(value), out);
  out[0] = '-';
  // Widened to 32 bits before negating, so -32768 yields 32768.
  const auto magnitude = static_cast<std::uint32_t>(-static_cast<std::int32_t>(value));
  return 1 + FormatUnsigned(magnitude, out + 1);
}

std::size_t FormatVersion(std::uint16_t value, char* out) {
  std::size_t n = FormatUnsigned(static_cast<std::uint32_t>(value >> 8), out);
  out[n++] = '.';
  return n + FormatUnsigned(static_cast<std::uint32_t>(value & 0xFFu), out + n);
}

std::size_t FormatSpeed(std::uint32_t value, char separator, char* out) {
  std::size_t n = FormatUnsigned(value / 1000, out);
  std::uint32_t remainder = value % 1000;
  if (remainder == 0) return n;
  out[n++] = separator;
  const char digits[3] = {static_cast<char>('0' + remainder / 100),
                          static_cast<char>('0' + remainder / 10 % 10),
                          static_cast<char>('0' + remainder % 10)};
  std::size_t kept = 3;
  while (digits[kept - 1] == '0') --kept;
  for (std::size_t i = 0; i < kept; ++i) out[n++] = digits[i];
  return n;
}
